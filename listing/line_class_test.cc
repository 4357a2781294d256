#include "listing/line_class.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "listing/entry_key.h"
#include "listing/line_reader.h"
#include "tests/test_support.h"

namespace zorvek {
namespace {

using testing::ScratchDir;

// The text the line reader stores for `bytes` followed by a line feed.
std::string reader_text(const std::string& bytes) {
  ScratchDir dir;
  testing::write_file(dir.at("line"), bytes + "\n");
  InputStream in;
  EXPECT_EQ(testing::open_input(in, dir.at("line")), 0);
  char line[LINE_BUFFER_SIZE];
  std::memset(line, '#', sizeof line);  // stale bytes behind the NUL
  EXPECT_GT(read_listing_line(in, line, LINE_BUFFER_SIZE), 0);
  return std::string(line, sizeof line);
}

struct LineCase {
  const char* name;
  std::string bytes;  // the line as it stands in the input, without its LF
  LineClass line_class;
  std::string key;  // for entry lines
};

std::string s(const char* bytes, size_t n) { return std::string(bytes, n); }

const std::vector<LineCase>& line_cases() {
  static const std::vector<LineCase> cases = {
      {"plain entry", "name text", LineClass::ENTRY, "name"},
      {"control byte first", "\x1a", LineClass::ENTRY, ""},
      {"high byte first", "\x80\xff x", LineClass::ENTRY, "\x80\xff"},
      {"CR before the key", "\r\rname", LineClass::ENTRY, "name"},
      {"key goes on behind a CR", "ab\rc x", LineClass::ENTRY, "abc"},
      {"key ends at the CR before the line end", "ab\r", LineClass::ENTRY, "ab"},
      {"key of 12 bytes with a CR among them", "abcdefghijk\rlmn", LineClass::ENTRY,
       "abcdefghijkl"},
      {"key cut at 12 bytes", "abcdefghijklmn", LineClass::ENTRY, "abcdefghijkl"},
      {"key ends at a NUL", s("ab\0cd", 5), LineClass::ENTRY, "ab"},
      {"empty", "", LineClass::BLANK, ""},
      {"CRs only", "\r\r", LineClass::BLANK, ""},
      {"NUL first", s("\0x", 2), LineClass::BLANK, ""},
      {"CR, then NUL", s("\r\0x", 3), LineClass::BLANK, ""},
      {"spaces", "   ", LineClass::BLANK, ""},
      {"spaces and CRs", " \r \r", LineClass::BLANK, ""},
      {"spaces, then a NUL", s("  \0x", 4), LineClass::BLANK, ""},
      {"1023 spaces, then text", std::string(1023, ' ') + "x", LineClass::BLANK, ""},
      {"1023 spaces among CRs, then text", "\r" + std::string(1000, ' ') + "\r" +
                                               std::string(23, ' ') + "x",
       LineClass::BLANK, ""},
      {"1022 spaces, then text", std::string(1022, ' ') + "x", LineClass::CONTINUATION, ""},
      {"1022 spaces, a CR, then text", std::string(1022, ' ') + "\rx", LineClass::CONTINUATION,
       ""},
      {"tab", "\t", LineClass::CONTINUATION, ""},
      {"plus", "+x", LineClass::CONTINUATION, ""},
      {"greater-than", ">", LineClass::CONTINUATION, ""},
      {"CR, then a tab", "\r\tx", LineClass::CONTINUATION, ""},
      {"space, then text", " x", LineClass::CONTINUATION, ""},
      {"spaces and a tab", "  \t ", LineClass::CONTINUATION, ""},
      {"spaces, a CR, then text", "  \r x", LineClass::CONTINUATION, ""},
  };
  return cases;
}

// The scanner looks at most lines in place and at some through the reader's
// text; both ways must see the same line, and the same key.
TEST(LineClass, BytesInPlaceAndReaderTextAgree) {
  for (const LineCase& c : line_cases()) {
    SCOPED_TRACE(c.name);
    const std::string text = reader_text(c.bytes);
    const auto* bytes = reinterpret_cast<const unsigned char*>(c.bytes.data());
    EXPECT_EQ(classify_line(bytes, bytes + c.bytes.size()), c.line_class);
    EXPECT_EQ(classify_text(text.c_str()), c.line_class);
    if (c.line_class != LineClass::ENTRY) continue;

    unsigned char expected[KEY_LENGTH + 1] = {};
    std::memcpy(expected, c.key.data(), c.key.size());
    unsigned char key[KEY_LENGTH + 1];
    extract_entry_key(text.c_str(), key);
    EXPECT_EQ(std::memcmp(key, expected, sizeof key), 0) << "from the reader's text";
    // In place: with the next line's bytes behind the line feed, and with
    // the line at the very end of what may be read.
    const std::string followed = c.bytes + "\nzzzzzzzzzzzzzzzz";
    const auto* line = reinterpret_cast<const unsigned char*>(followed.data());
    key_of_line(line, line + c.bytes.size(), line + followed.size(), key);
    EXPECT_EQ(std::memcmp(key, expected, sizeof key), 0) << "in place";
    key_of_line(bytes, bytes + c.bytes.size(), bytes + c.bytes.size(), key);
    EXPECT_EQ(std::memcmp(key, expected, sizeof key), 0) << "in place, at the end";
  }
}

}  // namespace
}  // namespace zorvek
