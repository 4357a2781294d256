#include "platform/output_stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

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
