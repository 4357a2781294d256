/*
 * Checks read_listing_line against a table of inputs, each listing the stored text and consumed
 * count of every call up to the first that returns 0. Every case is read through windows from 1
 * byte to 1 MiB, so CRs and line feeds land on window edges. Further tests cover a one-byte
 * buffer, the bytes behind the NUL, and a read_at elsewhere in the file between two lines.
 */
#include "listing/line_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "listing/entry_table.h"
#include "tests/test_support.h"

namespace zorvek {
namespace {

using testing::ScratchDir;

struct Line {
  std::string stored;
  int64_t consumed;
};

struct ReaderCase {
  const char* name;
  std::string input;
  std::vector<Line> lines;  // every call up to and including the first 0
};

std::string bytes(size_t n, char c) { return std::string(n, c); }

const std::vector<ReaderCase>& reader_cases() {
  // The length cases assume a buffer of 1023 line bytes and a NUL: "3000 bytes then CR LF" stores
  // 1023 x's yet consumes 3000 + 2 = 3002, and "CR takes no room" stores 1000 + 23 bytes, drops
  // the z and consumes 1000 + 1 + 24 + 1 = 1026.
  static const std::vector<ReaderCase> cases = {
      {"empty file", "", {{"", 0}, {"", 0}}},
      {"line with LF", "abc\n", {{"abc", 4}, {"", 0}}},
      {"line without LF", "abc", {{"abc", 3}, {"", 0}}},
      {"lone LF", "\n", {{"", 1}, {"", 0}}},
      {"CR LF", "\r\n", {{"", 2}, {"", 0}}},
      {"two CRs before LF", "ab\r\r\n", {{"ab", 5}, {"", 0}}},
      {"CR inside the line", "a\rb\n", {{"ab", 4}, {"", 0}}},
      {"CR alone ends no line", "a\rb\r", {{"ab", 4}, {"", 0}}},
      {"CR at end of file", "ab\r", {{"ab", 3}, {"", 0}}},
      {"two lines", "a\nbc\r\n", {{"a", 2}, {"bc", 4}, {"", 0}}},
      {"empty lines", "\n\n", {{"", 1}, {"", 1}, {"", 0}}},
      {"1023 bytes fit", bytes(1023, 'x') + "\n", {{bytes(1023, 'x'), 1024}, {"", 0}}},
      {"1024th byte dropped", bytes(1023, 'x') + "y\nz\n",
       {{bytes(1023, 'x'), 1025}, {"z", 2}, {"", 0}}},
      {"3000 bytes then CR LF", bytes(3000, 'x') + "\r\nnext\n",
       {{bytes(1023, 'x'), 3002}, {"next", 5}, {"", 0}}},
      {"1023 bytes then CR LF", bytes(1023, 'x') + "\r\n", {{bytes(1023, 'x'), 1025}, {"", 0}}},
      {"CR takes no room", bytes(1000, 'x') + "\r" + bytes(23, 'y') + "z\n",
       {{bytes(1000, 'x') + bytes(23, 'y'), 1026}, {"", 0}}},
      {"NUL is a line byte", std::string("ab\0cd\n", 6), {{std::string("ab\0cd", 5), 6}, {"", 0}}},
      {"byte 255 is no end", "a\xff" "b\n", {{"a\xff" "b", 4}, {"", 0}}},
      {"byte 26 is no end", "a\x1a" "b\nc\n", {{"a\x1a" "b", 4}, {"c", 2}, {"", 0}}},
  };
  return cases;
}

class LineReaderTest : public ::testing::TestWithParam<size_t> {};

// Each case is read through windows of several sizes, so that lines, CRs
// and line ends fall on every kind of window edge.
TEST_P(LineReaderTest, ReadsEveryCaseAsALineSequence) {
  ScratchDir dir;
  for (const ReaderCase& c : reader_cases()) {
    SCOPED_TRACE(c.name);
    testing::write_file(dir.at("in"), c.input);
    InputStream input(GetParam());
    ASSERT_EQ(testing::open_input(input, dir.at("in")), 0);
    char line[LINE_BUFFER_SIZE];
    int64_t position = 0;
    for (const Line& expected : c.lines) {
      // Filling with '#' makes a missing NUL show up in the next check.
      std::memset(line, '#', sizeof line);
      const int64_t consumed = read_listing_line(input, line, sizeof line);
      EXPECT_EQ(consumed, expected.consumed);
      // Only the stored bytes and their NUL are compared; what lies behind them is not the
      // reader's concern.
      EXPECT_EQ(std::string(line, expected.stored.size() + 1), expected.stored + '\0');
      position += consumed;
      // The running sum of consumed counts must equal the stream's position, so each call leaves
      // it at the next line's start.
      EXPECT_EQ(input.position(), position);
    }
    EXPECT_FALSE(input.failed());
  }
}

// Windows of 1, 2, 3 and 7 bytes split lines, CR LF pairs and lines longer than the window; the
// larger sizes hold each input whole.
INSTANTIATE_TEST_SUITE_P(WindowSizes, LineReaderTest, ::testing::Values(1, 2, 3, 7, 4096, 1 << 20));

TEST(LineReader, CapacityOneStoresNothingButCountsEverything) {
  ScratchDir dir;
  testing::write_file(dir.at("in"), "abc\r\nd\n");
  InputStream input;
  ASSERT_EQ(testing::open_input(input, dir.at("in")), 0);
  char line[1] = {'#'};
  // "abc\r\n" is five bytes, all counted though none is stored.
  EXPECT_EQ(read_listing_line(input, line, 1), 5);
  EXPECT_EQ(line[0], '\0');
  EXPECT_EQ(read_listing_line(input, line, 1), 2);
  EXPECT_EQ(read_listing_line(input, line, 1), 0);
}

TEST(LineReader, LeavesBytesBehindTheNulAlone) {
  ScratchDir dir;
  testing::write_file(dir.at("in"), "long line\nab\n");
  InputStream input;
  ASSERT_EQ(testing::open_input(input, dir.at("in")), 0);
  char line[16];
  read_listing_line(input, line, sizeof line);
  read_listing_line(input, line, sizeof line);
  // The first call stores "long line" and its NUL in bytes 0 to 9; the second writes only "ab" and
  // a NUL, so bytes 3 to 9 still hold "g line" and its NUL.
  EXPECT_EQ(std::string(line, 10), std::string("ab\0g line\0", 10));
}

// A read elsewhere in the file (a block's range read by read_at) leaves the
// reading of lines where it was.
TEST(LineReader, ReadingGoesOnAfterAReadElsewhere) {
  ScratchDir dir;
  testing::write_file(dir.at("in"), "one\ntwo\nthree\n");
  for (size_t window : {size_t{1}, size_t{5}, InputStream::DEFAULT_WINDOW_SIZE}) {
    SCOPED_TRACE(window);
    InputStream input(window);
    ASSERT_EQ(testing::open_input(input, dir.at("in")), 0);
    char line[LINE_BUFFER_SIZE];
    EXPECT_EQ(read_listing_line(input, line, sizeof line), 4);
    char elsewhere[5];
    // Offset 8 is "three", past "one\n" and "two\n"; the next line read must still be "two".
    ASSERT_EQ(input.read_at(8, elsewhere, 5), 5u);
    EXPECT_EQ(std::string(elsewhere, 5), "three");
    EXPECT_EQ(read_listing_line(input, line, sizeof line), 4);
    EXPECT_STREQ(line, "two");
    EXPECT_EQ(read_listing_line(input, line, sizeof line), 6);
    EXPECT_STREQ(line, "three");
  }
}

}  // namespace
}  // namespace zorvek
