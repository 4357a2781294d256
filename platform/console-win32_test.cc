// The Windows console output: line ends, code page 850 text shown as
// characters, names in the code page of a redirected output, and the text
// as it reaches a real console where the system provides one.
#include "platform/console.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace zorvek {
namespace {

TEST(Console, LineFeedsBecomeCrLf) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"\n", "\r\n"},
      {"Warnung:\nEs konnte", "Warnung:\r\nEs konnte"},
      {"a\n\n", "a\r\n\r\n"},
      {"no line end", "no line end"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(with_crlf(text.data(), text.size()), expected);
  }
}

// The one character outside ASCII in the texts, a-umlaut (0x84 in code page
// 850), reaches the console as the character itself, whatever the
// console's own code page.
TEST(Console, MessageTextIsShownAsCharacters) {
  const std::string text = "Fehler beim Erstellen der tempor\x84ren Datei!\n";
  EXPECT_EQ(console_text_as_wide(text.data(), text.size()),
            L"Fehler beim Erstellen der tempor\u00e4ren Datei!\r\n");
}

// A redirected name is written in the console's code page; a character that
// code page lacks becomes "?".
TEST(Console, NamesInACodePage) {
  const std::string name = "Gr\xc3\xbc\xc3\x9f" "e\xe2\x82\xac.txt";  // "Grüße€.txt"
  EXPECT_EQ(name_in_code_page(name.data(), name.size(), 850), "Gr\x81\xe1" "e?.txt");
  EXPECT_EQ(name_in_code_page(name.data(), name.size(), 1252), "Gr\xfc\xdf" "e\x80.txt");
}

// Redirected message text is written in the same code page as the names
// beside it, so that a file holds one encoding: under "chcp 65001" UTF-8.
// A console shows a name's control characters (C0, DEL, C1) as "?", so that
// a name cannot retitle the window or forge a line; other characters stay.
TEST(Console, ControlCharactersInNamesAreShownAsQuestionMarks) {
  struct Case {
    std::string name;  // UTF-8
    std::wstring shown;
  };
  const Case cases[] = {
      {"INDEX.TXT", L"INDEX.TXT"},
      {"x\x1b]0;OWNED\a\x1b[8m.TXT", L"x?]0;OWNED??[8m.TXT"},
      {"a\x1b[2K\rSortierung erfolgreich.\n", L"a?[2K?Sortierung erfolgreich.?"},
      {std::string("n\0l\x7f", 4), L"n?l?"},
      {"a\xc2\x9b" "2J\xc2\x85", L"a?2J?"},
      {"Gr\xc3\xbc\xc3\x9f" "e\xc2\xa0\xe2\x82\xac", L"Gr\u00fc\u00dfe\u00a0\u20ac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(name_for_console(c.name.data(), c.name.size()), c.shown);
  }
}

TEST(Console, MessagesInTheNamesCodePage) {
  const std::string text = "Zuviele Eintr\x84ge\n";
  const struct {
    unsigned code_page;
    std::string bytes;
  } cases[] = {
      {850, "Zuviele Eintr\x84ge\r\n"},
      {437, "Zuviele Eintr\x84ge\r\n"},
      {1252, "Zuviele Eintr\xe4ge\r\n"},
      {65001, "Zuviele Eintr\xc3\xa4ge\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code_page);
    EXPECT_EQ(text_in_code_page(text.data(), text.size(), c.code_page), c.bytes);
  }
  const std::string name = "Gr\xc3\xbc\xc3\x9f" "e.txt";
  EXPECT_EQ(name_in_code_page(name.data(), name.size(), 65001), name);
}

// Writes to a real console buffer and reads back what it shows. Wine gives a
// process a console when none is attached only where it can make one.
TEST(Console, RealConsoleShowsTheCharacters) {
  const bool had_console = GetConsoleWindow() != nullptr || AllocConsole();
  HANDLE buffer = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            CONSOLE_TEXTMODE_BUFFER, nullptr);
  DWORD mode;
  if (!had_console || buffer == INVALID_HANDLE_VALUE || !GetConsoleMode(buffer, &mode)) {
    // Run from a terminal (tests/windows_terminal_test.sh), a console is a must.
    if (std::getenv("ZORVEK_TEST_CONSOLE_REQUIRED") != nullptr) FAIL() << "no console";
    GTEST_SKIP() << "no console can be made here (wine without a display or a terminal)";
  }
  SetConsoleOutputCP(1252);  // where 0x84 is not a-umlaut
  HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, buffer);
  const std::string text = "tempor\x84r\n";
  console_write_text(text.data(), text.size());
  const std::string name = "\xc3\x9c" "bersicht";  // "Übersicht"
  console_write_name(name.data(), name.size());
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  wchar_t shown[16] = {};
  DWORD read = 0;
  ASSERT_TRUE(ReadConsoleOutputCharacterW(buffer, shown, 7, COORD{0, 0}, &read));
  EXPECT_EQ(std::wstring(shown, read), L"tempor\u00e4");
  ASSERT_TRUE(ReadConsoleOutputCharacterW(buffer, shown, 9, COORD{0, 1}, &read));
  EXPECT_EQ(std::wstring(shown, read), L"\u00dcbersicht");
  EXPECT_EQ(console_flush(), 0);
  CloseHandle(buffer);
}

}  // namespace
}  // namespace zorvek
