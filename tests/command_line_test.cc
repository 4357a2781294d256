// End-to-end runs of the real binary in scratch directories: arguments,
// messages, exit status, and what the run leaves on disk.
#ifndef _WIN32
#include <fcntl.h>
#include <iconv.h>
#include <locale.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/end_to_end.h"

namespace zorvek {
namespace {

const std::string& UNSORTED = testing::CRLF_UNSORTED;
const std::string& SORTED = testing::CRLF_SORTED;

struct ArgumentCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  // The name the line on standard error gives, why the run failed; none
  // when nullptr (the run itself refused).
  const char* reason_for = nullptr;
};

// True when `err` is the one line that says why a run failed on `name`
// with the system's text for "no such file": on POSIX systems exactly
// (the runs have LC_ALL=C), on Windows with the system's own message.
::testing::AssertionResult is_not_found_line(const std::string& err, const std::string& name) {
  const std::string prefix = "zorvek: " + name + ": ";
  const bool matches = testing::ON_WINDOWS
                           ? err.rfind(prefix, 0) == 0 && err.size() > prefix.size() + 1 &&
                                 err.back() == '\n' &&
                                 err.find('\n') == err.size() - 1
                           : err == prefix + "No such file or directory\n";
  if (matches) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "standard error: \"" << err << "\"";
}

// Refused command lines print one message, exit with 255 and touch nothing.
TEST(CommandLine, RefusedArgumentsPrintOneMessage) {
  const std::string not_found = "Die Datei  existiert nicht oder kann nicht gelesen werden!\n";
  std::vector<ArgumentCase> cases = {
      {"no arguments", {}, "Es wurde kein Dateiname angegeben!\n\n"},
      {"an option", {"-x"}, "Unbekannte Option /x\n\n"},
      {"an option of several bytes", {"-xyz"}, "Unbekannte Option /x\n\n"},
      {"a lone dash", {"-"}, "Unbekannte Option /\n\n"},
      {"a name, then an option", {"LIST", "-s"}, "Unbekannte Option /s\n\n"},
      {"two names, then an option", {"LIST", "OTHER", "-s"},
       "Mehr als ein Dateiname wurde angegeben!\n\n"},
      {"an empty name and a name", {"", "LIST"}, "Mehr als ein Dateiname wurde angegeben!\n\n"},
      {"an empty name", {""}, not_found, ""},
      {"a missing file", {"NONE"},
       "Die Datei NONE existiert nicht oder kann nicht gelesen werden!\n", "NONE"},
      {"a directory", {"SUBDIR"},
       "Die Datei SUBDIR existiert nicht oder kann nicht gelesen werden!\n"},
  };
  if (testing::ON_WINDOWS) {
    // "/" is Windows' switch character.
    cases.push_back({"a slash option", {"/x"}, "Unbekannte Option /x\n\n"});
    cases.push_back({"a slash option of several bytes", {"/xyz"}, "Unbekannte Option /x\n\n"});
    cases.push_back({"a lone slash", {"/"}, "Unbekannte Option /\n\n"});
    cases.push_back({"a name, then a slash option", {"LIST", "/s"}, "Unbekannte Option /s\n\n"});
    // No file of that name is there to the directory's look.
    cases.push_back({"a device", {"NUL"},
                     "Die Datei NUL existiert nicht oder kann nicht gelesen werden!\n", "NUL"});
  } else {
    cases.push_back({"a FIFO", {"FIFO"},
                     "Die Datei FIFO existiert nicht oder kann nicht gelesen werden!\n"});
  }
  for (const ArgumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    write_file(dir.at("LIST"), UNSORTED);
    write_file(dir.at("OTHER"), UNSORTED);
    testing::make_dir(dir.at("SUBDIR"));
#ifndef _WIN32
    ASSERT_EQ(::mkfifo(dir.at("FIFO").c_str(), 0600), 0);
#endif
    ToolRun run = run_tool_in(dir.path(), c.args);
    EXPECT_EQ(run.exit_status, 255);
    EXPECT_EQ(run.out, c.out);
    if (c.reason_for == nullptr) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_TRUE(is_not_found_line(run.err, c.reason_for));
    }
    EXPECT_EQ(read_file(dir.at("LIST")), UNSORTED);
    EXPECT_FALSE(exists(dir.at(TEMP)));
  }
}

TEST(CommandLine, SortsTheListingAndReportsSuccess) {
  ScratchDir dir;
  write_file(dir.at("LIST"), UNSORTED);
  ToolRun run = run_tool_in(dir.path(), {"LIST"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, SUCCESS_OUT);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(dir.at("LIST")), SORTED);
  EXPECT_EQ(read_file(dir.at("LIST.BAK")), UNSORTED);
  EXPECT_FALSE(exists(dir.at(TEMP)));
}

// An absolute path is a file name ("/" begins one on POSIX systems, a drive
// on Windows).
TEST(CommandLine, AnAbsolutePathIsAFileName) {
  ScratchDir dir;
  ScratchDir elsewhere;
  write_file(dir.at("LIST"), UNSORTED);
  ToolRun run = run_tool_in(elsewhere.path(), {dir.at("LIST")});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, "Sicherungskopie: " + dir.at("LIST.BAK") + "\nSortierung erfolgreich.\n\n");
  EXPECT_EQ(read_file(dir.at("LIST")), SORTED);
}

TEST(CommandLine, TooManyEntriesLeavesTheListingAndTheTemporaryFile) {
  ScratchDir dir;
  std::string listing = " head\n";
  for (int i = 0; i < 4097; ++i) listing += "e" + std::to_string(5000 - i) + "\n";
  write_file(dir.at("LIST"), listing);
  ToolRun run = run_tool_in(dir.path(), {"LIST"});
  EXPECT_EQ(run.exit_status, 255);
  EXPECT_EQ(run.out, "Zuviele Eintr\x84ge (max. 4096)!");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(dir.at("LIST")), listing);
  EXPECT_EQ(read_file(dir.at(TEMP)), " head\r\n");
  EXPECT_FALSE(exists(dir.at("LIST.BAK")));
}

// What cannot be removed as a mere name, and the listing itself, stop the
// run before anything is written.
TEST(CommandLine, TemporaryFileThatCannotBeRemovedIsRefused) {
  const std::string refused = "Fehler beim Erstellen der tempor\x84ren Datei!\n\n";
  struct Setup {
    const char* name;
    void (*make)(const ScratchDir&);
    const char* listing;  // argument naming the listing
  };
  std::vector<Setup> setups = {
      {"a directory", [](const ScratchDir& d) { testing::make_dir(d.at(TEMP)); }, "LIST"},
      {"the listing itself", [](const ScratchDir& d) { write_file(d.at(TEMP), UNSORTED); },
       "ZORVEK.$$$"},
      {"the listing itself, by a path", [](const ScratchDir& d) {
         write_file(d.at(TEMP), UNSORTED);
       }, "./ZORVEK.$$$"},
  };
  if (testing::ON_WINDOWS) {
    // Names are the same in any case there, and "\\" separates.
    setups.push_back({"the listing itself, by a backslash path",
                      [](const ScratchDir& d) { write_file(d.at(TEMP), UNSORTED); },
                      ".\\ZORVEK.$$$"});
    setups.push_back({"the listing itself, in lower case",
                      [](const ScratchDir& d) { write_file(d.at(TEMP), UNSORTED); },
                      "zorvek.$$$"});
  }
  for (const Setup& setup : setups) {
    SCOPED_TRACE(setup.name);
    ScratchDir dir;
    write_file(dir.at("LIST"), UNSORTED);
    setup.make(dir);
    std::vector<std::string> before = testing::list_dir(dir.path());
    ToolRun run = run_tool_in(dir.path(), {setup.listing});
    EXPECT_EQ(run.exit_status, 255);
    EXPECT_EQ(run.out, refused);
    // A directory in the way is the system's refusal; the listing's own
    // name is the run's.
    if (std::string(setup.name) == "a directory") {
      EXPECT_EQ(run.err.rfind("zorvek: ZORVEK.$$$: ", 0), 0u) << run.err;
    } else {
      EXPECT_EQ(run.err, "");
    }
    EXPECT_EQ(read_file(dir.at(setup.listing)), UNSORTED);
    EXPECT_EQ(testing::list_dir(dir.path()), before);
  }
}

#ifndef _WIN32
// The user's character set comes from the POSIX locale here; on Windows it
// is the console's code page (platform/console_test.cc, tests/windows_test.cc).

// True when this system converts code page 850 and has the locale `name`
// (with LOCPATH as the tool will see it), as the tool needs to show
// converted messages; the test process runs on the tool's own C library.
bool can_convert_for(const std::string& name) {
  iconv_t conversion = ::iconv_open("UTF-8", "CP850");
  if (conversion == reinterpret_cast<iconv_t>(static_cast<intptr_t>(-1))) return false;
  ::iconv_close(conversion);
  // (setlocale rather than newlocale, which leaks under LOCPATH.)
  const bool found = ::setlocale(LC_CTYPE, name.c_str()) != nullptr;
  ::setlocale(LC_CTYPE, "C");
  return found;
}

struct CharsetCase {
  const char* name;
  std::vector<std::string> environment;
  std::string a_umlaut;  // how the temp-creation error shows its a-umlaut
};

// Texts are shown in the character set of the user's locale where it can
// show them, as their own code page 850 bytes where it cannot; a file name
// is written as given in every locale.
void expect_messages_in(const CharsetCase& c) {
  SCOPED_TRACE(c.name);
  ScratchDir dir;
  write_file(dir.at("LIST"), UNSORTED);
  ASSERT_EQ(::mkdir(dir.at(TEMP).c_str(), 0700), 0);
  ToolOptions options;
  options.cwd = dir.path();
  options.environment = c.environment;
  ToolRun run = run_tool({"LIST"}, options);
  EXPECT_EQ(run.exit_status, 255);
  EXPECT_EQ(run.out, "Fehler beim Erstellen der tempor" + c.a_umlaut + "ren Datei!\n\n");
  // Code page 850's a-umlaut, and UTF-8's, in names: neither is touched.
  for (const char* name : {"N\x84ME", "N\xc3\xa4ME"}) {
    run = run_tool({name}, options);
    EXPECT_EQ(run.out, "Die Datei " + std::string(name) +
                           " existiert nicht oder kann nicht gelesen werden!\n");
    run = run_tool({std::string("-") + name[1]}, options);
    EXPECT_EQ(run.out, "Unbekannte Option /" + std::string(1, name[1]) + "\n\n");
  }
}

TEST(CommandLine, MessagesInTheUsersCharacterSet) {
  // The C and POSIX locales (ASCII) cannot show an a-umlaut: the bytes stay.
  expect_messages_in({"C", {"LC_ALL=C"}, "\x84"});
  expect_messages_in({"POSIX", {"LC_ALL=POSIX"}, "\x84"});
  if (!can_convert_for("C.UTF-8")) {
    GTEST_SKIP() << "no C.UTF-8 locale, or no conversion from code page 850, on this system";
  }
  const CharsetCase cases[] = {
      {"C.UTF-8", {"LC_ALL=C.UTF-8"}, "\xc3\xa4"},
      {"C.UTF-8 through LC_CTYPE", {"LC_ALL=", "LC_CTYPE=C.UTF-8"}, "\xc3\xa4"},
      {"C.UTF-8 through LANG", {"LC_ALL=", "LANG=C.UTF-8"}, "\xc3\xa4"},
      {"an unknown locale", {"LC_ALL=xx_XX.NONE"}, "\x84"},
  };
  for (const CharsetCase& c : cases) expect_messages_in(c);
}

// Single-byte sets made with localedef: one that has the a-umlaut, and one
// that has not, where the text keeps its byte.
TEST(CommandLine, MessagesInSingleByteCharacterSets) {
  if (!testing::have_program("localedef")) GTEST_SKIP() << "localedef is not installed";
  if (testing::UNDER_EMULATION) {
    GTEST_SKIP() << "locale files are made by the host's localedef for the host's C library; the "
                    "target's static C library cannot read them";
  }
  ScratchDir locales;
  const std::string locpath = "LOCPATH=" + locales.path();
  for (const char* made : {"de_DE ISO-8859-1", "ru_RU ISO-8859-5"}) {
    const std::string words = made;
    const std::string language = words.substr(0, 5), charset = words.substr(6);
    const std::string command = "localedef -i " + language + " -f " + charset + " '" +
                                locales.at(language + "." + charset) + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      GTEST_SKIP() << "localedef cannot make " << made << " (no locale sources?)";
    }
  }
  ::setenv("LOCPATH", locales.path().c_str(), 1);
  const bool usable = can_convert_for("de_DE.ISO-8859-1") && can_convert_for("ru_RU.ISO-8859-5");
  ::unsetenv("LOCPATH");
  if (!usable) GTEST_SKIP() << "the made locales or the conversion are not usable on this system";
  expect_messages_in({"ISO-8859-1", {locpath, "LC_ALL=de_DE.ISO-8859-1"}, "\xe4"});
  expect_messages_in({"ISO-8859-5, without an a-umlaut", {locpath, "LC_ALL=ru_RU.ISO-8859-5"}, "\x84"});
}
#endif  // !_WIN32


}  // namespace
}  // namespace zorvek
