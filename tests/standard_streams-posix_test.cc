// End-to-end runs of the real binary about its standard streams: the line
// on standard error that says why a run failed, names shown on a terminal,
// and runs started with standard output or standard error closed or
// unwritable.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "platform/console.h"
#include "tests/end_to_end.h"

namespace zorvek {
namespace {

const std::string& UNSORTED = testing::CRLF_UNSORTED;
const std::string& SORTED = testing::CRLF_SORTED;

const std::string CANNOT_CREATE = "Fehler beim Erstellen der tempor\x84ren Datei!\n\n";

// The inode of `path`, 0 when it cannot be had.
ino_t inode_of(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Failures the system reports: the message on standard output as before,
// then one line on standard error naming what the failed step touched and
// the system's reason.
TEST(ReasonLine, NamesWhatFailedAndWhy) {
  ScratchDir dir;
  // Unreadable listing: only a user other than root is refused.
  testing::TestUser user;
  const bool other_user = testing::is_root() ? testing::test_user("zvtest-voice", &user) : true;
  if (other_user) {
    write_file(dir.at("LIST"), UNSORTED);
    ASSERT_EQ(::chmod(dir.at("LIST").c_str(), 0), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    ToolOptions options;
    options.cwd = dir.path();
    if (testing::is_root()) options.user = &user;
    ToolRun run = run_tool({"LIST"}, options);
    EXPECT_EQ(run.exit_status, 255);
    EXPECT_EQ(run.out, "Die Datei LIST existiert nicht oder kann nicht gelesen werden!\n");
    EXPECT_EQ(run.err, "zorvek: LIST: Permission denied\n");
    ::chmod(dir.at("LIST").c_str(), 0644);
  }
  // A listing that is not there, named with its directory.
  {
    ToolRun run = run_tool({dir.at("NONE")});
    EXPECT_EQ(run.exit_status, 255);
    EXPECT_EQ(run.err, "zorvek: " + dir.at("NONE") + ": No such file or directory\n");
  }
  // A current directory the run cannot write: as another user in a
  // directory of root's.
  if (testing::is_root() && other_user) {
    ScratchDir work;
    write_file(work.at("LIST"), UNSORTED);
    ASSERT_EQ(::chmod(work.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(work.at("LIST").c_str(), 0644), 0);
    ToolOptions options;
    options.cwd = work.path();
    options.user = &user;
    ToolRun run = run_tool({"LIST"}, options);
    EXPECT_EQ(run.exit_status, 255);
    EXPECT_EQ(run.out, CANNOT_CREATE);
    EXPECT_EQ(run.err, "zorvek: ZORVEK.$$$: Permission denied\n");
    EXPECT_EQ(read_file(work.at("LIST")), UNSORTED);
  }
  // A file size limit: the temporary file cannot grow.
  {
    ScratchDir work;
    std::string listing;
    for (int i = 0; i < 3000; ++i) listing += "e" + std::to_string(90000 - i) + " some text\r\n";
    write_file(work.at("LIST"), listing);
    ToolOptions options;
    options.cwd = work.path();
    options.file_size_limit = 4096;
    ToolRun run = run_tool({"LIST"}, options);
    EXPECT_EQ(run.exit_status, 255);
    EXPECT_EQ(run.out, "Fehler beim Schreiben der tempor\x84ren Datei!\n\n");
    EXPECT_EQ(run.err, "zorvek: ZORVEK.$$$: File too large\n");
    EXPECT_EQ(read_file(work.at("LIST")), listing);
  }
  // Failures of the system's own reporting: none.
  {
    ScratchDir work;
    std::string listing;
    for (int i = 0; i <= 4096; ++i) listing += "k" + std::to_string(i) + "\n";
    write_file(work.at("LIST"), listing);
    ToolOptions options;
    options.cwd = work.path();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"LIST"}, {"-x"}, {}, {"A", "B"}}) {
      ToolRun run = run_tool(args, options);
      EXPECT_EQ(run.exit_status, 255);
      EXPECT_EQ(run.err, "");
    }
  }
}

// A full disk: a tmpfs of a few pages that the sorted listing cannot fit.
TEST(ReasonLine, FullDisk) {
  if (!testing::is_root()) GTEST_SKIP() << "mounting a tmpfs needs root";
  ScratchDir dir;
  const std::string mount = "mount -t tmpfs -o size=64k zvtest " + dir.path() + " 2>/dev/null";
  if (std::system(mount.c_str()) != 0) {
    GTEST_SKIP() << "no tmpfs could be mounted";
  }
  std::string listing;
  for (int i = 0; listing.size() < 40000; ++i) {
    listing += "e" + std::to_string(90000 - i) + " some text\n";
  }
  write_file(dir.at("LIST"), listing);
  ToolOptions options;
  options.cwd = dir.path();
  ToolRun run = run_tool({"LIST"}, options);
  const std::string after = read_file(dir.at("LIST"));
  const std::vector<std::string> names = list_dir(dir.path());
  std::system(("umount " + dir.path()).c_str());
  EXPECT_EQ(run.exit_status, 255);
  EXPECT_EQ(run.out, "Fehler beim Schreiben der tempor\x84ren Datei!\n\n");
  EXPECT_EQ(run.err, "zorvek: ZORVEK.$$$: No space left on device\n");
  EXPECT_TRUE(after == listing);
  EXPECT_EQ(names, (std::vector<std::string>{"LIST", TEMP}));
}

// The replacement's steps name what they touched: the listing for the
// exchange onto its name, the listing's directory for its sync.
TEST(ReasonLine, RefusedReplacement) {
  if (testing::UNDER_EMULATION) GTEST_SKIP() << testing::STRACE_SEES_THE_EMULATOR;
  if (!testing::have_program("strace")) GTEST_SKIP() << "strace is not installed";
  struct Case {
    const char* inject;
    bool backup_shown;  // failed after the backup line was shown
    std::string err;
  };
  const Case cases[] = {
      // The second renameat2 is the exchange onto the listing's name.
      {"renameat2:error=EROFS:when=2", true, "zorvek: sub/LIST: Read-only file system\n"},
      {"renameat2:error=EPERM:when=2", true, "zorvek: sub/LIST: Operation not permitted\n"},
      // The first is the temporary file's move out of the current
      // directory, to its private name beside the listing.
      {"renameat2:error=EIO:when=1", false, "zorvek: sub: Input/output error\n"},
      // The backup's link.
      {"linkat:error=EDQUOT:when=1", false, "zorvek: sub/LIST.BAK: Disk quota exceeded\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inject);
    ScratchDir dir;
    testing::make_dir(dir.at("sub"));
    write_file(dir.at("sub/LIST"), UNSORTED);
    ToolOptions options;
    options.cwd = dir.path();
    options.prefix = testing::strace_prefix({c.inject}, dir.path(), {"sub", "LIST", TEMP, "."});
    ToolRun run = run_tool({"sub/LIST"}, options);
    EXPECT_EQ(run.exit_status, 255);
    EXPECT_EQ(run.out, std::string(c.backup_shown ? "Sicherungskopie: sub/LIST.BAK\n" : "") +
                           "Fehler beim Ersetzen der Datei sub/LIST!\n");
    EXPECT_EQ(testing::without_strace_notes(run.err), c.err);
    EXPECT_EQ(read_file(dir.at("sub/LIST")), UNSORTED);
  }
}

// The reason is the system's text in the user's language (LC_MESSAGES),
// in the user's character set.
TEST(ReasonLine, InTheUsersLanguage) {
  if (!testing::have_program("localedef")) GTEST_SKIP() << "localedef is not installed";
  if (testing::UNDER_EMULATION) {
    GTEST_SKIP() << "locale files are made by the host's localedef for the host's C library";
  }
  if (::access("/usr/share/locale/de/LC_MESSAGES/libc.mo", R_OK) != 0) {
    GTEST_SKIP() << "the C library's German messages are not installed";
  }
  ScratchDir locales;
  const std::string command =
      "localedef -i de_DE -f UTF-8 '" + locales.at("de_DE.UTF-8") + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "localedef cannot make de_DE.UTF-8";
  ToolOptions options;
  options.environment = {"LOCPATH=" + locales.path(), "LC_ALL=de_DE.UTF-8"};
  ToolRun run = run_tool({"NONE"}, options);
  EXPECT_EQ(run.exit_status, 255);
  EXPECT_EQ(run.err, "zorvek: NONE: Datei oder Verzeichnis nicht gefunden\n");
  // LC_MESSAGES alone decides the language.
  options.environment = {"LOCPATH=" + locales.path(), "LC_MESSAGES=de_DE.UTF-8", "LC_ALL="};
  run = run_tool({"NONE"}, options);
  EXPECT_EQ(run.err, "zorvek: NONE: Datei oder Verzeichnis nicht gefunden\n");
}

// A successful run writes nothing to standard error, also where its
// directory is given.
TEST(ReasonLine, NothingAfterSuccess) {
  ScratchDir dir;
  testing::make_dir(dir.at("sub"));
  write_file(dir.at("sub/LIST"), UNSORTED);
  ToolOptions options;
  options.cwd = dir.path();
  ToolRun run = run_tool({"sub/LIST"}, options);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, "Sicherungskopie: sub/LIST.BAK\nSortierung erfolgreich.\n\n");
  EXPECT_EQ(run.err, "");
}

// What a terminal is shown of a name: control characters as "?", in a
// UTF-8 locale by characters, elsewhere by bytes.
TEST(TerminalNames, ControlCharactersAreShownAsQuestionMarks) {
  struct Case {
    std::string name;
    bool utf8;
    std::string shown;
  };
  const Case cases[] = {
      {"INDEX.TXT", true, "INDEX.TXT"},
      {"x\x1b]0;OWNED\a\x1b[8m.TXT", true, "x?]0;OWNED??[8m.TXT"},
      {"a\x1b[2K\rSortierung erfolgreich.", false, "a?[2K?Sortierung erfolgreich."},
      {std::string("n\0l\x7f", 4), true, "n?l?"},
      // C1 as a UTF-8 character (CSI, NEL) and as a byte.
      {"a\xc2\x9b" "2Jb\xc2\x85", true, "a?2Jb?"},
      {"a\x9b" "2J", false, "a?2J"},
      {"a\x9b" "2J", true, "a?2J"},
      // Characters beyond C1 stay: a-umlaut, U+00A0, a euro sign, an emoji.
      {"\xc3\xa4\xc2\xa0\xe2\x82\xac\xf0\x9f\x98\x80", true,
       "\xc3\xa4\xc2\xa0\xe2\x82\xac\xf0\x9f\x98\x80"},
      // Not UTF-8: a stray continuation byte, an overlong form, a surrogate,
      // a cut-off sequence, each byte shown as "?".
      {"a\x80z", true, "a?z"},
      {"a\xc0\x9b", true, "a??"},
      {"\xed\xa0\x80", true, "???"},
      {"\xe2\x82", true, "??"},
      {"\xf4\x90\x80\x80", true, "????"},
      // Outside UTF-8 only 0x80-0x9F are C1.
      {"\xe4\xa0\xff", false, "\xe4\xa0\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(name_for_terminal(c.name.data(), c.name.size(), c.utf8), c.shown);
  }
}

// True when `script` (util-linux) can run a command in a terminal here.
bool have_script() { return testing::have_program("script"); }

// Runs the tool with `args` in `cwd` on a terminal that `script` makes, in
// the locale `locale`; what the terminal was shown (both streams), and the
// exit status in *status.
std::string run_on_terminal(const std::string& cwd, const std::string& name,
                            const std::string& locale, int* status) {
  ScratchDir out;
  std::string tool = ZORVEK_BINARY;
#ifdef ZORVEK_EMULATOR
  tool = std::string(ZORVEK_EMULATOR) + " " + tool;
#endif
  // The name goes through the environment, whatever bytes it holds.
  const std::string command = "cd '" + cwd + "' && LC_ALL=" + locale + " script -qec '" +
                              tool + " \"$ZVNAME\"' '" + out.at("typescript") +
                              "' </dev/null >/dev/null 2>&1";
  ::setenv("ZVNAME", name.c_str(), 1);
  const int result = std::system(command.c_str());
  ::unsetenv("ZVNAME");
  *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  return read_file(out.at("typescript"));
}

// A listing whose name carries escape sequences: on a terminal they are
// shown as "?", in the message on standard output and in the reason line
// on standard error; to a pipe the name goes out as it is.
TEST(TerminalNames, EndToEnd) {
  if (!have_script()) GTEST_SKIP() << "no 'script' program (util-linux) to make a terminal";
  ScratchDir dir;
  const std::string planted = "x\x1b]0;OWNED\a\x1b[8m.TXT";
  write_file(dir.at(planted), "b\na\n");
  int status = 0;
  std::string shown = run_on_terminal(dir.path(), planted, "C.UTF-8", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(shown.find("Sicherungskopie: x?]0;OWNED??[8m.BAK"), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
  EXPECT_EQ(read_file(dir.at(planted)), "a\nb\n");
  // A forged success line, for a listing that does not exist: both streams.
  const std::string forged = "N\x1b[2K\rSortierung erfolgreich.";
  shown = run_on_terminal(dir.path(), forged, "C.UTF-8", &status);
  EXPECT_EQ(status, 255);
  EXPECT_NE(shown.find("Die Datei N?[2K?Sortierung erfolgreich. existiert nicht"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("zorvek: N?[2K?Sortierung erfolgreich.: No such file or directory"),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
  // In a UTF-8 locale C1 is a character of two bytes (here CSI), where the
  // C library has the locale (a static one under emulation may not).
  const bool have_utf8 = ::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
  ::setlocale(LC_CTYPE, "C");
  if (have_utf8) {
    shown = run_on_terminal(dir.path(), "N\xc2\x9b" "2J\xc3\xa4", "C.UTF-8", &status);
    EXPECT_NE(shown.find("Die Datei N?2J\xc3\xa4 existiert nicht"), std::string::npos) << shown;
  }
  // In a single-byte locale the byte 0x9B is C1 by itself.
  shown = run_on_terminal(dir.path(), "N\x9b" "2J", "C", &status);
  EXPECT_NE(shown.find("Die Datei N?2J existiert nicht"), std::string::npos) << shown;
  // To a pipe: the exact bytes.
  ToolRun run = run_tool({forged});
  EXPECT_EQ(run.out, "Die Datei " + forged + " existiert nicht oder kann nicht gelesen werden!\n");
  EXPECT_EQ(run.err, "zorvek: " + forged + ": No such file or directory\n");
}

// The emulator opens files of its own before the tool starts: a closed
// descriptor's number may be taken by one of them.
constexpr char EMULATOR_TAKES_NUMBERS[] =
    "under emulation the emulator's own files may take a closed descriptor's number";

// Standard output closed: the run works, and no file of the run takes
// descriptor 1 (its messages would go there).
TEST(StandardStreams, ClosedStandardOutput) {
  if (testing::UNDER_EMULATION) GTEST_SKIP() << EMULATOR_TAKES_NUMBERS;
  ScratchDir dir;
  testing::make_dir(dir.at("sub"));
  write_file(dir.at("sub/LIST"), UNSORTED);
  ToolOptions options;
  options.cwd = dir.path();
  options.stdout_closed = true;
  ToolRun run = run_tool({"sub/LIST"}, options);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(dir.at("sub/LIST")), SORTED);
  EXPECT_EQ(read_file(dir.at("sub/LIST.BAK")), UNSORTED);
  EXPECT_EQ(list_dir(dir.at("sub")), (std::vector<std::string>{"LIST", "LIST.BAK"}));
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"sub"}));
  // A failing run says why on standard error as ever.
  run = run_tool({"sub/NONE"}, options);
  EXPECT_EQ(run.exit_status, 255);
  EXPECT_EQ(run.err, "zorvek: sub/NONE: No such file or directory\n");
}

// Standard error closed: the run works, and what it writes there goes
// nowhere, not into a file of the run.
TEST(StandardStreams, ClosedStandardError) {
  if (testing::UNDER_EMULATION) GTEST_SKIP() << EMULATOR_TAKES_NUMBERS;
  ScratchDir dir;
  write_file(dir.at("LIST"), UNSORTED);
  ToolOptions options;
  options.cwd = dir.path();
  options.stderr_closed = true;
  ToolRun run = run_tool({"LIST"}, options);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, SUCCESS_OUT);
  EXPECT_EQ(read_file(dir.at("LIST")), SORTED);
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"LIST", "LIST.BAK"}));
  // A failure after the temporary file was made: its reason line must not
  // land in the file.
  write_file(dir.at("BIG"), std::string(8192, 'x') + "\n");
  options.file_size_limit = 4096;
  run = run_tool({"BIG"}, options);
  EXPECT_EQ(run.exit_status, 255);
  EXPECT_EQ(run.out, "Fehler beim Schreiben der tempor\x84ren Datei!\n\n");
  EXPECT_EQ(read_file(dir.at(TEMP)).find("zorvek"), std::string::npos);
}

// Standard output that takes no byte: the backup line cannot be shown, so
// the run fails before the point of no return, and the listing is the same
// file with the same bytes, with no backup beside it.
TEST(StandardStreams, UnwritableStandardOutputFailsBeforeReplacing) {
  ScratchDir dir;
  write_file(dir.at("LIST"), UNSORTED);
  const ino_t before = inode_of(dir.at("LIST"));
  ToolOptions options;
  options.cwd = dir.path();
  options.stdout_unwritable = true;
  ToolRun run = run_tool({"LIST"}, options);
  EXPECT_EQ(run.exit_status, 255);
  EXPECT_EQ(run.err, "zorvek: Standardausgabe: No space left on device\n");
  EXPECT_EQ(read_file(dir.at("LIST")), UNSORTED);
  EXPECT_EQ(inode_of(dir.at("LIST")), before);
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"LIST", TEMP}));
  // Every backup name taken: the warning cannot be shown either.
  for (int i = -1; i <= 999; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, i < 0 ? "LIST.BAK" : "LIST.%03d", i);
    write_file(dir.at(name), "old");
  }
  run = run_tool({"LIST"}, options);
  EXPECT_EQ(run.exit_status, 255);
  EXPECT_EQ(read_file(dir.at("LIST")), UNSORTED);
  EXPECT_EQ(inode_of(dir.at("LIST")), before);
  EXPECT_EQ(list_dir(dir.path()).size(), 1003u);
}

}  // namespace
}  // namespace zorvek
