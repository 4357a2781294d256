#include "platform/output_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "tests/test_support.h"

namespace zorvek {
namespace {

using testing::ScratchDir;

TEST(OutputStream, WritesPiecesOfEverySizeInOrder) {
  ScratchDir dir;
  for (size_t buffer_size : {1, 4, 1 << 20}) {
    SCOPED_TRACE(buffer_size);
    OutputStream out(testing::create_for_writing(dir.at("f").c_str()),
                     buffer_size);
    std::string expected;
    for (size_t n : {0, 1, 3, 4, 5, 100}) {
      std::string piece(n, static_cast<char>('a' + n % 26));
      ASSERT_EQ(out.write(piece.data(), piece.size()), 0);
      expected += piece;
    }
    ASSERT_EQ(out.write_line("line"), 0);
    expected += "line\r\n";
    ASSERT_EQ(out.sync(), 0);
    ASSERT_EQ(out.close(), 0);
    EXPECT_EQ(testing::read_file(dir.at("f")), expected);
  }
}

// Bytes filled in place go out in order with the written ones, whatever
// room the buffer has left.
TEST(OutputStream, RoomFilledInPlaceKeepsItsPlace) {
  ScratchDir dir;
  for (size_t buffer_size : {1, 4, 16, 1 << 20}) {
    SCOPED_TRACE(buffer_size);
    OutputStream out(testing::create_for_writing(dir.at("f").c_str()), buffer_size);
    std::string expected;
    for (size_t n : {1, 3, 9, 100}) {
      ASSERT_EQ(out.write("w", 1), 0);
      expected += "w";
      for (size_t left = n; left > 0;) {
        size_t room;
        unsigned char* into = out.reserve(left, &room);
        ASSERT_NE(into, nullptr);
        ASSERT_GE(room, 1u);
        ASSERT_LE(room, left);
        for (size_t i = 0; i < room; ++i) into[i] = static_cast<unsigned char>('a' + (n + i) % 26);
        expected.append(reinterpret_cast<char*>(into), room);
        out.commit(room);
        left -= room;
      }
    }
    ASSERT_EQ(out.close(), 0);
    EXPECT_EQ(testing::read_file(dir.at("f")), expected);
  }
  OutputStream failed(testing::open_unwritable_output(), 4);
  EXPECT_EQ(failed.write("12345", 5), -1);
  size_t room = 7;
  EXPECT_EQ(failed.reserve(3, &room), nullptr);
  EXPECT_EQ(room, 0u);
}

// Zeros come back as written, wherever they lie and however the buffer cuts
// them; whole aligned blocks of them take no room where the file system
// keeps holes, so a sparse listing stays sparse.
TEST(OutputStream, ZerosAreKeptAndWholeBlocksOfThemLeftAsHoles) {
  ScratchDir dir;
  for (const testing::ZeroShape& shape : testing::zero_shapes()) {
    for (size_t buffer_size : {size_t{1000}, size_t{1} << 16, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(shape.name) + ", buffer " + std::to_string(buffer_size));
      OutputStream out(testing::create_for_writing(dir.at("f").c_str()), buffer_size);
      // In pieces that cut the zeros anywhere.
      for (size_t at = 0; at < shape.bytes.size(); at += 3001) {
        ASSERT_EQ(out.write(shape.bytes.data() + at, std::min<size_t>(3001, shape.bytes.size() - at)), 0);
      }
      ASSERT_EQ(out.sync(), 0);
      ASSERT_EQ(out.bytes_written(), static_cast<int64_t>(shape.bytes.size()));
      ASSERT_EQ(out.close(), 0);
      EXPECT_EQ(testing::read_file(dir.at("f")), shape.bytes);
#ifndef _WIN32
      struct stat status;
      ASSERT_EQ(::stat(dir.at("f").c_str(), &status), 0);
      // (A buffer smaller than a block never holds a whole one.)
      if (shape.has_hole && buffer_size >= 8192) {
        EXPECT_LT(status.st_blocks * 512, static_cast<int64_t>(testing::ZERO_SHAPE_HOLE) / 2);
      }
#endif
    }
  }
}

TEST(OutputStream, AFailedWriteSticks) {
  OutputStream out(testing::open_unwritable_output(), 4);
  EXPECT_EQ(out.write("12345", 5), -1);
  EXPECT_TRUE(out.failed());
  EXPECT_EQ(out.error_number(), testing::unwritable_output_error());
  EXPECT_EQ(out.write("x", 1), -1);
  EXPECT_EQ(out.close(), -1);
}

TEST(OutputStream, BufferedBytesThatCannotBeWrittenFailTheClose) {
  OutputStream out(testing::open_unwritable_output(), 64);
  EXPECT_EQ(out.write("abc", 3), 0);
  EXPECT_EQ(out.close(), -1);
  EXPECT_EQ(out.error_number(), testing::unwritable_output_error());
}

}  // namespace
}  // namespace zorvek
