#include "listing/scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "listing/entry_key.h"
#include "listing/line_class.h"
#include "platform/heap.h"
#include "tests/listing_model.h"
#include "tests/random_listing.h"
#include "tests/test_support.h"

namespace zorvek {
namespace {

using testing::ScratchDir;

struct SortResult {
  ScanResult result;
  std::string output;
  std::string messages;
};

// Runs the scanner over `input` in a scratch file, reading through a window
// of `window` bytes, and returns what it wrote and printed (nothing, ever:
// the caller turns results into messages).
SortResult sort_bytes(const std::string& input, size_t window = InputStream::DEFAULT_WINDOW_SIZE) {
  ScratchDir dir;
  testing::write_file(dir.at("in"), input);
  InputStream in(window);
  EXPECT_EQ(testing::open_input(in, dir.at("in")), 0);
  OutputStream out(testing::create_for_writing(dir.at("out").c_str()));
  auto table = std::make_unique<EntryTable>();
  testing::StdoutCapture capture;
  SortResult result;
  result.result = scan_listing(*table, in, out);
  EXPECT_EQ(out.close(), 0);
  result.messages = capture.take();
  result.output = testing::read_file(dir.at("out"));
  return result;
}

struct ScanCase {
  const char* name;
  std::string input;
  std::string output;
};

std::string s(const char* bytes, size_t n) { return std::string(bytes, n); }

std::string times(int n, const std::string& text) {
  std::string all;
  for (int i = 0; i < n; ++i) all += text;
  return all;
}

const std::vector<ScanCase>& scan_cases() {
  static const std::vector<ScanCase> cases = {
      {"empty input", "", ""},
      {"head only, rewritten with CR LF; spaces are no separator here", " a\n+b\r\n>c\n\n   \n\tx",
       " a\r\n+b\r\n>c\r\n\r\n   \r\n\tx\r\n"},
      {"one block of entries", "b 2\nA 1\na 3\n", "A 1\na 3\nb 2\n"},
      {"head and two blocks",
       "  Listing\n\nzeta z\r\nalpha a\r\n  more alpha\r\n\r\ngamma\nbeta\n",
       "  Listing\r\n\r\nalpha a\r\n  more alpha\r\nzeta z\r\n\r\nbeta\ngamma\n"},
      {"line of spaces separates", "b\n   \na\n", "b\n   \r\na\n"},
      {"line of tabs continues", "b\n\t\na\n", "a\nb\n\t\n"},
      {"spaces and a tab continue", "b\n  \t \na\n", "a\nb\n  \t \n"},
      {"separator with CR LF", "b\r\n \r\na\r\n", "b\r\n \r\na\r\n"},
      {"separator written from the line buffer", "b\n \r \n", "b\n  \r\n"},
      {"NUL-led line separates", s("b\n\0x\na\n", 7), "b\n\r\na\n"},
      {"NUL-led line in the head", s("\0x\nb\n", 5), "\r\nb\n"},
      {"head line cut at a NUL inside it", s(" a\0b\r\nz\n", 8), " a\r\nz\n"},
      {"marked lines continue", "b\n+more\n>x\na\n", "a\nb\n+more\n>x\n"},
      {"upper case before lower case", "b\nB\n", "B\nb\n"},
      {"a prefix sorts first", "ab\na\n", "a\nab\n"},
      {"high bytes after ASCII", "\x80x\nz\n~\n", "z\n~\n\x80x\n"},
      {"key ends at tab, space and control bytes; ties keep input order",
       "a\tz\na b\na\x01y\na\n", "a\tz\na b\na\x01y\na\n"},
      {"key is cut after 12 bytes; ties keep input order",
       "abcdefghijklX\nabcdefghijklA\nabcdefghijk\n",
       "abcdefghijk\nabcdefghijklX\nabcdefghijklA\n"},
      {"equal keys are all written, in input order", "k 1\nj\nk 2\nk 3\n", "j\nk 1\nk 2\nk 3\n"},
      {"0x1A line sorts first and gets a line end", "b\na\n\x1a", "\x1a\r\na\nb\n"},
      {"last line without line end moved up", "b\na", "a\r\nb\n"},
      {"last line without line end stays last", "a\nb", "a\nb"},
      {"last line without CR LF moved up keeps its CR", "b\r\na\r", "a\r\r\nb\r\n"},
      {"heading after a separator stays on top", "b\n\n  heading\nz\na\n",
       "b\n\r\n  heading\na\nz\n"},
      {"two separators in a row", "a\n\n\nb\n", "a\n\r\n\r\nb\n"},
      {"lines after the last separator", "a\n\n  tail\r\n+x", "a\n\r\n  tail\r\n+x"},
      {"entries keep long lines and inner CRs",
       "b" + std::string(3000, 'x') + "\n" + "a\rc\r\n",
       "a\rc\r\nb" + std::string(3000, 'x') + "\n"},
      {"separator of 1023 spaces and a CR", "a\n" + std::string(1023, ' ') + "\r\nb\n",
       "a\n" + std::string(1023, ' ') + "\r\nb\n"},
      {"separators in a row, bare and with spaces", "b\na\n\r\n\n  \nd\nc",
       "a\nb\n\r\n\r\n  \r\nc\r\nd\n"},
      {"runs of empty lines, LF and CR LF, then a heading",
       "b\na\n" + std::string(20, '\n') + times(5, "\r\n") + "\n  heading\nz\ny\n\n\n",
       "a\nb\n" + times(26, "\r\n") + "  heading\ny\nz\n\r\n\r\n"},
      {"separator cut at 1023 bytes", "a\n" + std::string(1500, ' ') + "\nb\n",
       "a\n" + std::string(1023, ' ') + "\r\nb\n"},
      {"head line cut at 1023 bytes", std::string(1100, '+') + "\na\n",
       std::string(1023, '+') + "\r\na\n"},
      {"key goes on behind a CR", "ab\rc x\nabd\nab\n", "ab\nab\rc x\nabd\n"},
      {"entry line led by a CR", "b\n\ra\n", "\ra\nb\n"},
      {"CR-led line in the head", "\r \nb\n", " \r\nb\n"},
      {"spaces and CRs only separate", "b\n \r \r\na\n", "b\n  \r\na\n"},
      {"spaces, a CR, then text continue", "b\n  \r x\na\n", "a\nb\n  \r x\n"},
      {"spaces, then a NUL, separate", s("b\n  \0x\na\n", 9), "b\n  \r\na\n"},
      {"line of 1023 spaces and more text separates",
       "b\n" + std::string(1023, ' ') + "x\na\n", "b\n" + std::string(1023, ' ') + "\r\na\n"},
      {"line of 1022 spaces and more text continues",
       "b\n" + std::string(1022, ' ') + "x\na\n", "a\nb\n" + std::string(1022, ' ') + "x\n"},
      {"short last lines", "b\nc\na", "a\r\nb\nc\n"},
      // Blocks already in key order are written as they stand, with their
      // separators when those end in CR LF; one record out of order, by any
      // key byte, must still be moved.
      {"blocks in key order, separators with CR LF, stay as they are",
       "a 1\r\nb\r\n\r\n  heading\r\nc\r\n  more c\r\n  \r\nk 1\nk 2\nk\n\r\n\r\nz\r\n",
       "a 1\r\nb\r\n\r\n  heading\r\nc\r\n  more c\r\n  \r\nk 1\nk 2\nk\n\r\n\r\nz\r\n"},
      {"block in key order, separator with LF", "a\nb\n\nc\n", "a\nb\n\r\nc\n"},
      {"block in key order but for its last record", "a\nb\na\r\n\r\nc\n",
       "a\na\r\nb\n\r\nc\n"},
      {"block out of order by key byte 8", "abcdefghZ\nabcdefghA\n\r\nc\n",
       "abcdefghA\nabcdefghZ\n\r\nc\n"},
      {"block out of order by key byte 11", "x\nabcdefghijkl\nabcdefghijkZ\n\r\nc\n",
       "abcdefghijkZ\nabcdefghijkl\nx\n\r\nc\n"},
      {"block out of order behind a heading", "b\r\n\r\n  heading\r\nz\r\ny\r\n\r\nc\r\n",
       "b\r\n\r\n  heading\r\ny\r\nz\r\n\r\nc\r\n"},
      {"blocks as they stand in a row, between others and empty lines",
       "a\r\n\r\nb\r\n\r\nd\nc\n\r\ne\r\n\n\nf\r\n\r\n\r\n\n\r\ng\r\n\r\nh",
       "a\r\n\r\nb\r\n\r\nc\nd\n\r\ne\r\n\r\n\r\nf\r\n\r\n\r\n\r\n\r\ng\r\n\r\nh"},
      {"block in key order up to a longer key", "ab\nabc\nab\r\n\r\n",
       "ab\nab\r\nabc\n\r\n"},
  };
  return cases;
}

class ScannerTest : public ::testing::TestWithParam<size_t> {};

// Every case through windows from one byte to the default, so that records
// straddle window edges and blocks outgrow the window.
TEST_P(ScannerTest, SortsEveryCaseByteExactly) {
  for (const ScanCase& c : scan_cases()) {
    SCOPED_TRACE(c.name);
    SortResult result = sort_bytes(c.input, GetParam());
    EXPECT_EQ(result.result, ScanResult::OK);
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(result.messages, "");
  }
}

INSTANTIATE_TEST_SUITE_P(WindowSizes, ScannerTest,
                         ::testing::Values(1, 5, 64, InputStream::DEFAULT_WINDOW_SIZE));

std::string entries(int n, const std::string& tag) {
  std::string text;
  for (int i = n; i > 0; --i) text += "e" + std::to_string(100000 + i) + tag + "\n";
  return text;
}

std::string sorted_entries(int n, const std::string& tag) {
  std::string text;
  for (int i = 1; i <= n; ++i) text += "e" + std::to_string(100000 + i) + tag + "\n";
  return text;
}

TEST(ScannerLimit, FirstBlockTakesExactly4096Entries) {
  SortResult result = sort_bytes(" head\n" + entries(4096, ""));
  EXPECT_EQ(result.result, ScanResult::OK);
  EXPECT_EQ(result.output, " head\r\n" + sorted_entries(4096, ""));
}

TEST(ScannerLimit, The4097thEntryStopsTheRunAndTheBlockIsNotWritten) {
  SortResult result = sort_bytes(" head\n" + entries(3, "a") + "\n" + entries(4097, "b"));
  EXPECT_EQ(result.result, ScanResult::TOO_MANY_ENTRIES);
  EXPECT_EQ(result.messages, "");
  EXPECT_EQ(result.output, " head\r\n" + sorted_entries(3, "a") + "\r\n");
}

// After a separator the reopened record counts, so a later block holds
// one entry line fewer.
TEST(ScannerLimit, LaterBlockTakes4095EntryLines) {
  SortResult fits = sort_bytes("x\n\n" + entries(4095, ""));
  EXPECT_EQ(fits.result, ScanResult::OK);
  EXPECT_EQ(fits.output, "x\n\r\n" + sorted_entries(4095, ""));

  SortResult full = sort_bytes("x\n\n" + entries(4096, ""));
  EXPECT_EQ(full.result, ScanResult::TOO_MANY_ENTRIES);
  EXPECT_EQ(full.output, "x\n\r\n");
}

TEST(Scanner, WriteFailureIsReturned) {
  struct WriteFailureCase {
    const char* name;
    std::string input;
    size_t buffer;  // bytes of the output's buffer
  };
  const std::vector<WriteFailureCase> cases = {
      {"the head's first line", " head\nb\n\na\n", 1},
      // The blocks that stand as they are, with their separators, are
      // written in one piece; nothing is written behind them.
      {"a run of blocks written as they stand", "b\n\n" + times(100, "k\r\n\r\n"), 64},
  };
  for (const WriteFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    testing::write_file(dir.at("in"), c.input);
    InputStream in;
    ASSERT_EQ(testing::open_input(in, dir.at("in")), 0);
    OutputStream out(testing::open_unwritable_output(), c.buffer);
    auto table = std::make_unique<EntryTable>();
    testing::StdoutCapture capture;
    EXPECT_EQ(scan_listing(*table, in, out), ScanResult::WRITE_ERROR);
    EXPECT_EQ(capture.take(), "");
  }
}

// Keys that differ in one byte, at every key position, by the bytes around
// the edges that matter (the first key byte, ASCII and the high bytes), and
// keys that are prefixes of others: the output follows the unsigned byte
// order of the keys, equal keys in input order. Once as they are, and once
// each four times over, so that most keys (all led by "mm") make one run of
// hundreds, with ties, which the sort takes apart byte by byte.
TEST(Scanner, SortsKeysThatDifferAtEveryPosition) {
  for (int copies : {1, 4}) {
    SCOPED_TRACE(std::to_string(copies) + " of each key");
    const unsigned char values[] = {0x21, 0x41, 0x61, 0x7f, 0x80, 0xc4, 0xff};
    struct Entry {
      std::string key;
      std::string line;
    };
    std::vector<Entry> entries;
    int serial = 0;
    for (int copy = 0; copy < copies; ++copy) {
      for (int position = 0; position < KEY_LENGTH; ++position) {
        for (int i = 6; i >= 0; --i) {
          std::string key(KEY_LENGTH, 'm');
          key[position] = static_cast<char>(values[i]);
          entries.push_back({key, key + " " + std::to_string(serial++) + "\n"});
          const std::string prefix = key.substr(0, position + 1);
          entries.push_back({prefix, prefix + "\t" + std::to_string(serial++) + "\n"});
        }
      }
    }
    std::string input;
    for (const Entry& e : entries) input += e.line;
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return std::lexicographical_compare(
          a.key.begin(), a.key.end(), b.key.begin(), b.key.end(),
          [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
    });
    std::string expected;
    for (const Entry& e : entries) expected += e.line;
    for (size_t window : {size_t{7}, InputStream::DEFAULT_WINDOW_SIZE}) {
      SortResult result = sort_bytes(input, window);
      EXPECT_EQ(result.result, ScanResult::OK);
      EXPECT_TRUE(result.output == expected) << "window " << window;
    }
  }
}

// The scan's first flush takes the copy buffer before it writes anything,
// also a flush without records; when there is none, nothing of that block
// is written. The scan keeps the buffer to its end, so later flushes find
// it held and cannot fail for it.
TEST(Scanner, NoCopyBufferWritesNothingOfTheBlock) {
  struct NoMemoryCase {
    const char* name;
    std::string input;
    long allocations;  // allocations that can still succeed
    ScanResult result;
    std::string output;
  };
  const std::string two_blocks = " head\nb 2\na 1\n\nd 4\nc 3\n";
  const std::vector<NoMemoryCase> cases = {
      {"first block, at a separator: the separator is still written", two_blocks, 0, ScanResult::NO_COPY_BUFFER,
       " head\r\n\r\n"},
      {"one allocation serves every block", two_blocks, 1, ScanResult::OK,
       " head\r\na 1\nb 2\n\r\nc 3\nd 4\n"},
      {"a flush without records", " head only\n", 0, ScanResult::NO_COPY_BUFFER, " head only\r\n"},
      {"at the first separator of several in a row: that separator is still written",
       " head\nb\n\n\n\nd\n", 0, ScanResult::NO_COPY_BUFFER, " head\r\n\r\n"},
      {"empty blocks between separators in a row, then the last block",
       " head\nb\n\n\r\n\nd\n", 1, ScanResult::OK, " head\r\nb\n\r\n\r\n\r\nd\n"},
      {"first block in key order, at a separator with CR LF", " head\na 1\nb 2\r\n\r\nc\n", 0,
       ScanResult::NO_COPY_BUFFER, " head\r\n\r\n"},
      {"a block larger than the window",
       " head\n" + std::string(300, 'z') + "\n" + std::string(300, 'y') + "\n", 0, ScanResult::NO_COPY_BUFFER,
       " head\r\n"},
  };
  for (const NoMemoryCase& c : cases) {
    for (size_t window : {size_t{1}, size_t{64}, InputStream::DEFAULT_WINDOW_SIZE}) {
      SCOPED_TRACE(std::string(c.name) + ", window " + std::to_string(window));
      ScratchDir dir;
      testing::write_file(dir.at("in"), c.input);
      InputStream in(window);
      ASSERT_EQ(testing::open_input(in, dir.at("in")), 0);
      OutputStream out(testing::create_for_writing(dir.at("out")));
      auto table = std::make_unique<EntryTable>();
      testing::StdoutCapture capture;
      ScanResult result;
      {
        testing::AllocationLimit limit(c.allocations);
        result = scan_listing(*table, in, out);
      }
      EXPECT_EQ(out.close(), 0);
      EXPECT_EQ(result, c.result);
      EXPECT_EQ(capture.take(), "");
      EXPECT_EQ(testing::read_file(dir.at("out")), c.output);
    }
  }
}

// The copy buffer is taken once for the whole scan, so neither a listing of
// many empty lines nor one of many small blocks pays an allocation per
// block, through the window or through the line reader.
TEST(Scanner, TheScanTakesTheCopyBufferOnce) {
  const std::string input = " head\nb\n" + std::string(1000, '\n') + "\r\n\r\n\nd\n\nf\ne\n\r\ng\n";
  const std::string expected =
      " head\r\nb\n" + times(1003, "\r\n") + "d\n\r\ne\nf\n\r\ng\n";
  for (size_t window : {size_t{1}, size_t{64}, InputStream::DEFAULT_WINDOW_SIZE}) {
    SCOPED_TRACE("window " + std::to_string(window));
    ScratchDir dir;
    testing::write_file(dir.at("in"), input);
    InputStream in(window);
    ASSERT_EQ(testing::open_input(in, dir.at("in")), 0);
    OutputStream out(testing::create_for_writing(dir.at("out")));
    auto table = std::make_unique<EntryTable>();
    ScanResult result;
    {
      testing::AllocationLimit limit(1);
      result = scan_listing(*table, in, out);
    }
    EXPECT_EQ(out.close(), 0);
    EXPECT_EQ(result, ScanResult::OK);
    EXPECT_EQ(testing::read_file(dir.at("out")), expected);
  }
}

// Runs of short continuation lines are passed over by their line feeds and
// first bytes alone; every line that may be something else stops that, at
// every place among the 16 bytes looked at together: against the model,
// through windows small and large.
TEST(Scanner, RunsOfShortContinuationLinesStopWhereTheyEnd) {
  const std::vector<std::string> continuations = {"\ta", "+b", ">c", " d", " \te", "\t", "+", ">"};
  const std::vector<std::string> others = {
      "",    " ",     "  ",  " \r",  "\r",  s(" \0x", 3), s("\0", 1),  "  x",  "\r\tz", " \r x",
      "k 1", "a",     "\x1a", "z\r",  ">",  s(" \0", 2),  "        y"};
  // Indented lines: a continuation up to 1022 spaces before the text; 1023
  // spaces fill the reader's room, and the line is blank.
  const std::vector<std::string> indented = {
      std::string(40, ' ') + "w",         std::string(1022, ' ') + "v", std::string(1023, ' ') + "u",
      std::string(30, ' ') + "\r",        std::string(17, ' ') + s("\0z", 2), std::string(33, ' ') + "| text",
      std::string(20, ' ') + "\r\n|"};
  testing::SplitMix random(1612);
  for (int round = 0; round < 100; ++round) {
    std::string input = "  head\n";
    for (int line = 0; line < 200; ++line) {
      const uint64_t pick = random.below(12);
      const std::vector<std::string>& pool = pick < 2 ? others : pick < 4 ? indented : continuations;
      input += pool[random.below(pool.size())];
      input += random.below(4) == 0 ? "\r\n" : "\n";
      if (line == 0) input += "first\n";
    }
    const std::string expected = testing::model_sort(input).output;
    for (size_t window : {size_t{4}, size_t{7}, size_t{64}, InputStream::DEFAULT_WINDOW_SIZE}) {
      SCOPED_TRACE("round " + std::to_string(round) + ", window " + std::to_string(window));
      const SortResult result = sort_bytes(input, window);
      ASSERT_EQ(result.result, ScanResult::OK);
      ASSERT_EQ(result.output, expected);
    }
  }
}

// Blocks larger than the input's window, in any order, cost each byte one
// read by the scan and at most one more by the copy: never a window's worth
// of reading for one entry. Counted, not timed.
TEST(ScannerCost, BlocksBeyondTheWindowAreReadAtMostTwice) {
  struct CostCase {
    const char* name;
    size_t window;
    int entries;  // per block; two blocks
    int text;     // bytes of each entry's continuation line
  };
  const std::vector<CostCase> cases = {
      {"64 KiB window, 200 KB blocks", 64 << 10, 4095, 40},
      {"default window, 12 MB blocks", InputStream::DEFAULT_WINDOW_SIZE, 4095, 3000},
  };
  for (const CostCase& c : cases) {
    enum Order { RANDOM, SORTED, REVERSED };
    for (Order order : {RANDOM, SORTED, REVERSED}) {
      SCOPED_TRACE(std::string(c.name) + ", order " + std::to_string(order));
      std::vector<int> keys(static_cast<size_t>(c.entries));
      for (int i = 0; i < c.entries; ++i) keys[static_cast<size_t>(i)] = i;
      testing::SplitMix random(19);
      std::string input = " head\n";
      std::string expected = " head\r\n";
      for (int block = 0; block < 2; ++block) {
        if (block > 0) {
          input += "\n";
          expected += "\r\n";
        }
        if (order == RANDOM) {
          for (size_t i = keys.size() - 1; i > 0; --i) std::swap(keys[i], keys[random.below(i + 1)]);
        } else if (order == REVERSED) {
          std::sort(keys.rbegin(), keys.rend());
        } else {
          std::sort(keys.begin(), keys.end());
        }
        auto entry = [&](int key) {
          char name[16];
          std::snprintf(name, sizeof name, "R%07d", key);
          return std::string(name) + " x\n\t" + std::string(static_cast<size_t>(c.text), 'q') + "\n";
        };
        for (int key : keys) input += entry(key);
        for (int key = 0; key < c.entries; ++key) expected += entry(key);
      }
      ScratchDir dir;
      testing::write_file(dir.at("in"), input);
      InputStream in(c.window);
      ASSERT_EQ(testing::open_input(in, dir.at("in")), 0);
      OutputStream out(testing::create_for_writing(dir.at("out")));
      auto table = std::make_unique<EntryTable>();
      EXPECT_EQ(scan_listing(*table, in, out), ScanResult::OK);
      EXPECT_EQ(out.close(), 0);
      EXPECT_TRUE(testing::read_file(dir.at("out")) == expected);
      EXPECT_LE(in.bytes_read(), 2 * static_cast<int64_t>(input.size()) + 1);
      EXPECT_GE(in.bytes_read(), static_cast<int64_t>(input.size()));
    }
  }
}

// Every byte value at every key position, against the definition: the
// leading bytes above 0x20, at most twelve.
TEST(Scanner, KeyExtractionOfEveryByteAtEveryPosition) {
  for (int position = 0; position <= KEY_LENGTH; ++position) {
    for (int value = 1; value < 256; ++value) {
      char line[LINE_BUFFER_SIZE];
      std::memset(line, 'k', sizeof line);
      line[position] = static_cast<char>(value);
      line[KEY_LENGTH + 2] = '\0';
      unsigned char key[KEY_LENGTH + 1];
      extract_entry_key(line, key);
      unsigned char expected[KEY_LENGTH + 1] = {};
      for (int i = 0; i < KEY_LENGTH && static_cast<unsigned char>(line[i]) > 0x20; ++i) {
        expected[i] = static_cast<unsigned char>(line[i]);
      }
      ASSERT_EQ(std::memcmp(key, expected, sizeof key), 0) << "byte " << value << " at " << position;
    }
  }
}

// Keys of every length from 0 to 13, ended by each kind of byte that ends a
// key, with high bytes inside them.
TEST(Scanner, KeyExtraction) {
  for (int length = 0; length <= 13; ++length) {
    for (char end : {'\0', ' ', '\t', '\x1a', '\x01', '\x20'}) {
      char line[LINE_BUFFER_SIZE];
      std::memset(line, '#', sizeof line);
      for (int i = 0; i < length; ++i) line[i] = static_cast<char>(i % 2 ? 0xE4 : 'a' + i);
      line[length] = end;
      line[length + 1] = '\0';
      unsigned char key[KEY_LENGTH + 1];
      std::memset(key, 0x55, sizeof key);
      extract_entry_key(line, key);
      const int kept = length < KEY_LENGTH ? length : KEY_LENGTH;
      SCOPED_TRACE(std::to_string(length) + " bytes, end " + std::to_string(end));
      EXPECT_EQ(std::string(reinterpret_cast<char*>(key), kept), std::string(line, kept));
      for (int i = kept; i <= KEY_LENGTH; ++i) EXPECT_EQ(key[i], 0) << i;
    }
  }
}

}  // namespace
}  // namespace zorvek
