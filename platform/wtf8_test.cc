#include "platform/wtf8.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvek {
namespace {

struct Wtf8Case {
  const char* what;
  std::u16string units;
  std::string bytes;
};

// Windows names as the file API gives them, and as the tool carries them.
TEST(Wtf8, NamesComeBackUnitForUnit) {
  const Wtf8Case cases[] = {
      {"ASCII", u"INDEX.TXT", "INDEX.TXT"},
      {"two bytes", u"Eintr\u00E4ge", "Eintr\xC3\xA4ge"},
      {"three bytes", u"\u20AC", "\xE2\x82\xAC"},
      {"a surrogate pair is one character of four bytes", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
      {"a high surrogate alone", u"A\xD800.TXT", "A\xED\xA0\x80.TXT"},
      {"a low surrogate alone", u"B\xDC00x", "B\xED\xB0\x80x"},
      {"a low before a high is no pair", u"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80"},
      {"a NUL unit", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Wtf8Case& c : cases) {
    EXPECT_EQ(wtf8_from_utf16(c.units.data(), c.units.size()), c.bytes) << c.what;
    EXPECT_EQ(utf16_from_wtf8(c.bytes.data(), c.bytes.size()), c.units) << c.what;
  }
}

// Bytes that are not UTF-8 (a name typed in another code page) become
// U+FFFD each, and never swallow the bytes after them.
TEST(Wtf8, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  const struct {
    const char* what;
    std::string bytes;
    std::u16string units;
  } cases[] = {
      {"a lone continuation byte", "a\x80z", u"a\uFFFDz"},
      {"a lead byte cut off", "a\xC3", u"a\uFFFD"},
      {"an overlong slash", "\xC0\xAF/", u"\uFFFD\uFFFD/"},
      {"an overlong three-byte form", "\xE0\x80\xAFx", u"\uFFFD\uFFFD\uFFFDx"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"code page 850's a-umlaut", "Eintr\x84ge", u"Eintr\uFFFDge"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16_from_wtf8(c.bytes.data(), c.bytes.size()), c.units) << c.what;
  }
}

}  // namespace
}  // namespace zorvek
