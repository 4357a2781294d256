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
