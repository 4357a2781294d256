// The replacement's promises on a real Linux system, with the moments that
// matter held open by strace (aimed by a call's name and the file it
// touches, found from a trace) or read from a trace's order.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/end_to_end.h"

namespace zorvek {
namespace {

const std::string& UNSORTED = testing::LF_UNSORTED;
const std::string& SORTED = testing::LF_SORTED;
const std::string CHANGED = "Die Datei LIST wurde w\x84hrend der Sortierung ver\x84ndert!\n";

// The sorted file is private while it has a name in the current directory:
// its name there goes before it is given the listing's access, and no
// access wider than 0600 is ever set before that.
TEST(Safety, TemporaryFileIsPrivateWhileInTheCurrentDirectory) {
  REQUIRE_STRACE();
  ScratchDir listing_dir;
  ScratchDir cwd;
  write_file(listing_dir.at("LIST"), UNSORTED);
  ASSERT_EQ(::chmod(listing_dir.at("LIST").c_str(), 0644), 0);
  ToolRun run;
  const std::string trace_file = cwd.at("trace");
  run = run_tool_in(cwd.path(), {listing_dir.at("LIST")},
                    {"strace", "-f", "-o", trace_file, "-e",
                     "trace=openat,renameat2,unlinkat,fchmod,fchown,fsetxattr"});
  ASSERT_EQ(run.exit_status, 0);
  std::ifstream in(trace_file);
  bool created = false;
  std::string private_name;  // the name it has on its way out
  bool name_gone = false;
  bool widened_before_gone = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find("openat(") != std::string::npos && line.find("\"" + TEMP + "\"") != std::string::npos &&
        line.find("O_CREAT") != std::string::npos) {
      created = true;
    }
    const std::string from = "\"" + TEMP + "\", ";
    if (line.find("renameat2(") != std::string::npos && line.find(from) != std::string::npos) {
      const size_t start = line.find('"', line.find(from) + from.size()) + 1;
      private_name = line.substr(start, line.find('"', start) - start);
      // Moved into the listing's directory (another one here): gone from
      // the current directory with the rename.
      const size_t result = line.rfind(") = ");
      if (result != std::string::npos && line.compare(result, 6, ") = 0") == 0) {
        const std::string source_dir = line.substr(line.find('(') + 1,
                                                   line.find(',') - line.find('(') - 1);
        const size_t after_source = line.find(from) + from.size();
        const std::string target_dir =
            line.substr(after_source, line.find(',', after_source) - after_source);
        if (source_dir != target_dir) name_gone = true;
      }
    }
    if (line.find("unlinkat(") != std::string::npos &&
        (line.find("\"" + TEMP + "\"") != std::string::npos ||
         (!private_name.empty() && line.find("\"" + private_name + "\"") != std::string::npos))) {
      name_gone = true;
    }
    if (created && !name_gone && line.find("fchmod(") != std::string::npos &&
        line.find(", 0600)") == std::string::npos) {
      widened_before_gone = true;
    }
    if (created && !name_gone &&
        (line.find("fchown(") != std::string::npos || line.find("fsetxattr(") != std::string::npos) &&
        line.find("system.posix_acl_access") == std::string::npos) {
      widened_before_gone = true;
    }
  }
  EXPECT_TRUE(created);
  EXPECT_TRUE(name_gone);
  EXPECT_FALSE(widened_before_gone);
  EXPECT_EQ(read_file(listing_dir.at("LIST")), SORTED);
  struct stat sorted {};
  ASSERT_EQ(::stat(listing_dir.at("LIST").c_str(), &sorted), 0);
  EXPECT_EQ(sorted.st_mode & 0777, 0644u);
}

// Another program replaces or narrows the listing while the run waits
// just before its exchange onto the listing's name: the run notices what
// came out, puts it back and fails; the change is kept.
TEST(Safety, ChangesJustBeforeTheExchangeAreKept) {
  REQUIRE_STRACE();
  struct Change {
    const char* name;
    bool save;  // an editor's save (a new file renamed over it); else chmod 600
  };
  for (const Change& change : {Change{"save", true}, Change{"chmod 600", false}}) {
    SCOPED_TRACE(change.name);
    ScratchDir dir;
    write_file(dir.at("LIST"), UNSORTED);
    ASSERT_EQ(::chmod(dir.at("LIST").c_str(), 0644), 0);
    testing::StartedTool runner = testing::start_tool_in(
        dir.path(), {"LIST"},
        testing::strace_prefix({"renameat2:delay_enter=1500000:when=1"}, dir.path(), {"LIST"}));
    // The run is past everything else once the backup exists.
    for (int waited = 0; waited < 10000 && !exists(dir.at("LIST.BAK")); waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (change.save) {
      write_file(dir.at("SAVE"), "saved by an editor\n");
      ASSERT_EQ(::rename(dir.at("SAVE").c_str(), dir.at("LIST").c_str()), 0);
    } else {
      ASSERT_EQ(::chmod(dir.at("LIST").c_str(), 0600), 0);
    }
    const ToolRun run = runner.finish();
    EXPECT_EQ(run.exit_status, 255);
    // A change is no error of the system's: no line why.
    EXPECT_EQ(testing::without_strace_notes(run.err), "");
    struct stat listing {};
    ASSERT_EQ(::stat(dir.at("LIST").c_str(), &listing), 0);
    if (change.save) {
      // The old listing is no longer under its name: its backup, the last
      // name of the old bytes, stays and is named.
      EXPECT_EQ(run.out, "Sicherungskopie: LIST.BAK\n" + CHANGED);
      EXPECT_EQ(read_file(dir.at("LIST")), "saved by an editor\n");
      EXPECT_EQ(read_file(dir.at("LIST.BAK")), UNSORTED);
    } else {
      // Changed after the backup line was shown, before the rename.
      EXPECT_EQ(run.out, "Sicherungskopie: LIST.BAK\n" + CHANGED);
      EXPECT_EQ(read_file(dir.at("LIST")), UNSORTED);
      EXPECT_EQ(listing.st_mode & 0777, 0600u);
      EXPECT_FALSE(exists(dir.at("LIST.BAK")));
    }
    // The sorted bytes of what the listing was are of no use: the run's
    // name stays, empty.
    EXPECT_EQ(read_file(dir.at(TEMP)), "");
  }
}

// Private names that a killed run left beside the listing go with the next
// run; those a live run holds stay.
TEST(Safety, PrivateNamesOfDeadRunsAreRemoved) {
  REQUIRE_STRACE();
  ScratchDir dir;
  write_file(dir.at("LIST"), UNSORTED);
  // Killed at its backup's link, after the sorted file got its private name.
  run_tool_in(dir.path(), {"LIST"},
              testing::strace_prefix({"linkat:signal=KILL:when=1"}, dir.path(), {"LIST.BAK"}));
  bool left = false;
  for (const std::string& name : list_dir(dir.path())) {
    if (name.rfind(TEMP + ".", 0) == 0) left = true;
  }
  ASSERT_TRUE(left) << "the killed run left no private name";
  ToolRun rerun = run_tool_in(dir.path(), {"LIST"});
  EXPECT_EQ(rerun.exit_status, 0);
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"LIST", "LIST.BAK"}));
  EXPECT_EQ(read_file(dir.at("LIST")), SORTED);
}

// Only names of exactly the form a run makes are a dead run's: a listing
// named ZORVEK.$$$.TXT and its backup ZORVEK.$$$.BAK, and names that merely
// resemble a private name, outlive later runs in their directory; a dead
// run's name goes. A listing that has the private form itself is refused
// before anything is made, as a later run would take it for a dead run's.
TEST(Safety, OnlyTheRunsOwnNameFormIsCleanedUp) {
  ScratchDir dir;
  const std::string listing = TEMP + ".TXT";
  write_file(dir.at(listing), UNSORTED);
  ToolRun first = run_tool_in(dir.path(), {listing});
  EXPECT_EQ(first.exit_status, 0);
  EXPECT_EQ(first.out, "Sicherungskopie: " + TEMP + ".BAK\nSortierung erfolgreich.\n\n");
  const std::vector<std::string> resembling = {TEMP + ".ABC123", TEMP + ".abc12", TEMP + ".abc1234",
                                               TEMP + ".abc-12", TEMP + ".000", TEMP + "."};
  for (const std::string& name : resembling) write_file(dir.at(name), "kept\n");
  write_file(dir.at(TEMP + ".abc123"), "a dead run's\n");
  write_file(dir.at("LIST"), UNSORTED);
  ToolRun second = run_tool_in(dir.path(), {"LIST"});
  EXPECT_EQ(second.exit_status, 0);
  EXPECT_EQ(read_file(dir.at(listing)), SORTED);
  EXPECT_EQ(read_file(dir.at(TEMP + ".BAK")), UNSORTED);
  EXPECT_EQ(read_file(dir.at("LIST")), SORTED);
  for (const std::string& name : resembling) EXPECT_EQ(read_file(dir.at(name)), "kept\n") << name;
  EXPECT_FALSE(exists(dir.at(TEMP + ".abc123")));

  ScratchDir other;
  write_file(other.at(TEMP + ".q0z9aa"), UNSORTED);
  ToolRun refused = run_tool_in(other.path(), {TEMP + ".q0z9aa"});
  EXPECT_EQ(refused.exit_status, 255);
  EXPECT_EQ(refused.out, "Fehler beim Erstellen der tempor\x84ren Datei!\n\n");
  EXPECT_EQ(list_dir(other.path()), (std::vector<std::string>{TEMP + ".q0z9aa"}));
  EXPECT_EQ(read_file(other.at(TEMP + ".q0z9aa")), UNSORTED);
}

// A second run beside the listing while the first waits between its
// exchange and the directory's sync, which then fails: the second run
// leaves the first's private names alone (the old listing among them, not
// the first run's to lock), so the first can still put the old listing
// itself back.
TEST(Safety, AnotherRunLeavesALiveRunsPrivateNames) {
  REQUIRE_STRACE();
  ScratchDir dir;
  write_file(dir.at("LIST"), UNSORTED);
  write_file(dir.at("LIST2"), UNSORTED);
  testing::make_dir(dir.at("other"));
  struct stat original {};
  ASSERT_EQ(::stat(dir.at("LIST").c_str(), &original), 0);
  testing::StartedTool runner = testing::start_tool_in(
      dir.path(), {"LIST"},
      testing::strace_prefix({"fsync:error=EIO:delay_enter=2000000:when=2"}, dir.path(), {"."}));
  // The exchange is done once the listing's name holds the sorted bytes.
  for (int waited = 0; waited < 10000 && read_file(dir.at("LIST")) != SORTED; waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ToolRun second = run_tool_in(dir.at("other"), {"../LIST2"});
  const ToolRun first = runner.finish();
  EXPECT_EQ(second.exit_status, 0);
  EXPECT_EQ(read_file(dir.at("LIST2")), SORTED);
  EXPECT_EQ(first.exit_status, 255);
  EXPECT_EQ(first.out, "Sicherungskopie: LIST.BAK\nFehler beim Ersetzen der Datei LIST!\n");
  EXPECT_EQ(testing::without_strace_notes(first.err), "zorvek: .: Input/output error\n");
  struct stat listing {};
  ASSERT_EQ(::stat(dir.at("LIST").c_str(), &listing), 0);
  EXPECT_EQ(listing.st_ino, original.st_ino);
  EXPECT_EQ(read_file(dir.at("LIST")), UNSORTED);
}

// A FIFO or a device named as the listing is refused by its type, looked
// at through a hold that opens nothing (a FIFO's writer would die of
// SIGPIPE), before anything opens it.
TEST(Safety, OnlyRegularFilesAreOpened) {
  REQUIRE_STRACE();
  ScratchDir dir;
  ASSERT_EQ(::mkfifo(dir.at("FIFO").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/null", dir.at("DEVICE").c_str()), 0);
  for (const char* name : {"FIFO", "DEVICE"}) {
    SCOPED_TRACE(name);
    const std::string trace_file = dir.at("trace");
    ToolRun run = run_tool_in(dir.path(), {name},
                              {"strace", "-f", "-o", trace_file, "-e", "trace=openat"});
    EXPECT_EQ(run.exit_status, 255);
    EXPECT_EQ(run.out, "Die Datei " + std::string(name) +
                           " existiert nicht oder kann nicht gelesen werden!\n");
    // Held (O_PATH) to be looked at, never opened.
    const std::string trace = read_file(trace_file);
    size_t line_start = 0;
    for (size_t end; (end = trace.find('\n', line_start)) != std::string::npos;
         line_start = end + 1) {
      const std::string line = trace.substr(line_start, end - line_start);
      if (line.find("\"" + std::string(name) + "\"") != std::string::npos ||
          line.find("null\"") != std::string::npos) {
        EXPECT_NE(line.find("O_PATH"), std::string::npos) << trace;
      }
    }
    EXPECT_EQ(trace.find("/proc/self/fd/"), std::string::npos) << trace;
  }
}

// A listing named through a symbolic link of the runner's own is sorted
// where it lives: the backup beside it, the link left as it was, leading
// to the sorted listing; nothing is written beside the link.
TEST(Safety, ListingThroughALinkIsSortedWhereItLives) {
  ScratchDir dir;
  testing::make_dir(dir.at("lists"));
  write_file(dir.at("lists/INDEX.TXT"), UNSORTED);
  ASSERT_EQ(::symlink("lists/INDEX.TXT", dir.at("LIST").c_str()), 0);
  ASSERT_EQ(::symlink("LIST", dir.at("AGAIN").c_str()), 0);
  ToolRun run = run_tool_in(dir.path(), {"AGAIN"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, "Sicherungskopie: lists/INDEX.BAK\nSortierung erfolgreich.\n\n");
  EXPECT_EQ(read_file(dir.at("lists/INDEX.TXT")), SORTED);
  EXPECT_EQ(read_file(dir.at("lists/INDEX.BAK")), UNSORTED);
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"AGAIN", "LIST", "lists"}));
  struct stat link {};
  ASSERT_EQ(::lstat(dir.at("LIST").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
}

}  // namespace
}  // namespace zorvek
