// End-to-end runs of the real binary on POSIX systems only that exercise
// the backup and the replacement: other kinds of files, modes and owners,
// another file system, an immutable directory, faults injected with strace.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/end_to_end.h"

namespace zorvek {
namespace {

const std::string& UNSORTED = testing::LF_UNSORTED;
const std::string& SORTED = testing::LF_SORTED;
// The names whose system calls strace may tamper with.
const std::vector<std::string> WATCHED = {"LIST", "LIST.BAK", "LIST.000", TEMP, "."};

std::string success_out(const std::string& backup) {
  return "Sicherungskopie: " + backup + "\nSortierung erfolgreich.\n\n";
}

struct InjectCase {
  const char* inject;  // strace injections, ";" between them
  // The names whose calls count for `when=`: each fault is aimed by the
  // call's name and the file it touches, never by a count of all calls.
  std::vector<std::string> watched;
  int exit_status;
  const char* out;     // expected standard output
  const char* backup;  // the backup left, or "" for none
  const char* err = "";  // the line on standard error, why it failed
};

// A name counts as taken when anything at all exists under it.
TEST(Replacement, NamesTakenByOtherKindsOfFile) {
  struct Kind {
    const char* name;
    void (*make)(const std::string& path);
  };
  const Kind kinds[] = {
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
      {"dangling symlink", [](const std::string& p) { ASSERT_EQ(::symlink("nowhere", p.c_str()), 0); }},
      {"unreadable file", [](const std::string& p) {
         write_file(p, "secret");
         ASSERT_EQ(::chmod(p.c_str(), 0), 0);
       }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    ScratchDir dir;
    write_file(dir.at("NAME"), UNSORTED);
    kind.make(dir.at("NAME.BAK"));
    struct stat before;
    ASSERT_EQ(::lstat(dir.at("NAME.BAK").c_str(), &before), 0);
    ToolRun run = run_tool_in(dir.path(), {"NAME"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, success_out("NAME.000"));
    EXPECT_EQ(read_file(dir.at("NAME.000")), UNSORTED);
    struct stat after;
    ASSERT_EQ(::lstat(dir.at("NAME.BAK").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
}

TEST(Replacement, SortedListingKeepsPermissionsAndOwner) {
  for (mode_t mode : {0600, 0640, 0644, 0755}) {
    SCOPED_TRACE(mode);
    ScratchDir dir;
    write_file(dir.at("LIST"), UNSORTED);
    ASSERT_EQ(::chmod(dir.at("LIST").c_str(), mode), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
      ASSERT_EQ(::chown(dir.at("LIST").c_str(), 1234, 5678), 0);
    }
    ToolRun run = run_tool_in(dir.path(), {"LIST"});
    EXPECT_EQ(run.exit_status, 0);
    struct stat status;
    ASSERT_EQ(::stat(dir.at("LIST").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, mode);
    if (root) {
      EXPECT_EQ(status.st_uid, 1234u);
      EXPECT_EQ(status.st_gid, 5678u);
    }
    EXPECT_EQ(read_file(dir.at("LIST")), SORTED);
  }
}

// The sorted bytes cross to another file system through a copy beside the
// listing; nothing extra is left on either side.
TEST(Replacement, ListingOnAnotherFileSystem) {
  ScratchDir dir;
  ScratchDir cwd;
  const std::string mount_point = dir.at("mnt");
  ASSERT_EQ(::mkdir(mount_point.c_str(), 0700), 0);
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root and mount permission)";
  }
  const std::string listing = mount_point + "/LIST";
  write_file(listing, UNSORTED);
  ASSERT_EQ(::chmod(listing.c_str(), 0640), 0);
  // Named entries of the access list and user attributes cross too: they
  // come from the listing itself, never from the run's own file.
  const bool attributes = ::setxattr(listing.c_str(), "user.note", "kept", 4, 0) == 0;
  const bool named_entry =
      testing::have_program("setfacl") &&
      std::system(("setfacl -m u:daemon:r '" + listing + "' 2>/dev/null").c_str()) == 0;
  ToolRun run = run_tool_in(cwd.path(), {mount_point + "/LIST"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, success_out(mount_point + "/LIST.BAK"));
  EXPECT_EQ(read_file(mount_point + "/LIST"), SORTED);
  EXPECT_EQ(read_file(mount_point + "/LIST.BAK"), UNSORTED);
  struct stat status;
  ASSERT_EQ(::stat((mount_point + "/LIST").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  if (attributes) {
    char value[8] = {};
    EXPECT_EQ(::getxattr(listing.c_str(), "user.note", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
  }
  if (named_entry) {
    EXPECT_EQ(std::system(("getfacl -p '" + listing + "' 2>/dev/null | grep -q '^user:daemon:r--'")
                              .c_str()),
              0);
  }
  EXPECT_EQ(list_dir(mount_point), (std::vector<std::string>{"LIST", "LIST.BAK"}));
  EXPECT_TRUE(list_dir(cwd.path()).empty());
  ::umount(mount_point.c_str());
}

// A refused operation on the listing's directory leaves the listing as it
// was, with one message and exit status 255.
TEST(Replacement, ImmutableDirectoryRefusesTheReplacement) {
  if (::geteuid() != 0) GTEST_SKIP() << "chattr +i needs root";
  ScratchDir dir;
  ScratchDir cwd;
  write_file(dir.at("LIST"), UNSORTED);
  if (std::system(("chattr +i '" + dir.path() + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "this file system has no immutable flag";
  }
  ToolRun run = run_tool_in(cwd.path(), {dir.at("LIST")});
  std::system(("chattr -i '" + dir.path() + "'").c_str());
  EXPECT_EQ(run.exit_status, 255);
  EXPECT_EQ(run.out, "Fehler beim Ersetzen der Datei " + dir.at("LIST") + "!\n");
  EXPECT_EQ(run.err, "zorvek: " + dir.path() + ": Operation not permitted\n");
  EXPECT_EQ(read_file(dir.at("LIST")), UNSORTED);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"LIST"});
  EXPECT_EQ(read_file(cwd.at(TEMP)), SORTED);
}

// Failures of single system calls of the replacement, made real with strace.
TEST(Replacement, InjectedFailuresUndoEverything) {
  if (testing::UNDER_EMULATION) GTEST_SKIP() << testing::STRACE_SEES_THE_EMULATOR;
  if (!testing::have_program("strace")) GTEST_SKIP() << "strace is not installed";
  const std::string refused = "Fehler beim Ersetzen der Datei LIST!\n";
  const std::string kept = "Sicherungskopie: LIST.BAK\n" + refused;
  // Past the point where the backup line is shown, before the rename:
  // shown, though what failed then undid the backup.
  const std::string shown = kept;
  const std::string replaced = "Sicherungskopie: LIST.BAK\nSortierung erfolgreich.\n\n";
  const InjectCase cases[] = {
      // The sorted file's link into the listing's directory.
      {"linkat:error=EIO", WATCHED, 255, refused.c_str(), "", "zorvek: LIST.BAK: Input/output error\n"},
      // The run's file's move from the current directory to a private name
      // beside the listing.
      {"renameat2:error=EIO:when=1", WATCHED, 255, refused.c_str(), "",
       "zorvek: .: Input/output error\n"},
      // A file system that cannot refuse to replace: the private name is
      // made first, empty, and the move replaces it.
      {"renameat2:error=EINVAL:when=1", WATCHED, 0, replaced.c_str(), "LIST.BAK", ""},
      // ... and that move fails: the empty name goes again.
      {"renameat2:error=EINVAL:when=1;renameat:error=EIO:when=1", WATCHED, 255, refused.c_str(),
       "", "zorvek: .: Input/output error\n"},
      // The exchange onto the listing's name fails, and says the names are
      // as they were: all is undone.
      {"renameat2:error=EPERM:when=2", WATCHED, 255, shown.c_str(), "",
       "zorvek: LIST: Operation not permitted\n"},
      // It fails in a way a file system may have half done (a cifs client
      // marks the target for deletion before the server refuses): the
      // backup stays and is named.
      {"renameat2:error=EIO:when=2", WATCHED, 255, kept.c_str(), "LIST.BAK",
       "zorvek: LIST: Input/output error\n"},
      {"renameat2:error=EACCES:when=2", WATCHED, 255, kept.c_str(), "LIST.BAK",
       "zorvek: LIST: Permission denied\n"},
      // The test of the first backup name.
      {"newfstatat:error=EACCES:when=1", {"LIST.BAK"}, 255, refused.c_str(), "",
       "zorvek: LIST.BAK: Permission denied\n"},
      // No hard links at all: the sorted file and the backup are copies.
      {"linkat:error=EPERM", WATCHED, 0, replaced.c_str(), "LIST.BAK"},
      // ... and the exchange fails after the backup copy got its name.
      {"linkat:error=EPERM;renameat2:error=EXDEV:when=2", WATCHED, 255, refused.c_str(), "",
       "zorvek: LIST.BAK: Invalid cross-device link\n"},
      // A private name that is taken is passed over.
      {"renameat2:error=EEXIST:when=1", WATCHED, 0, replaced.c_str(), "LIST.BAK"},
      // A backup name taken between the test and the link moves the search on.
      {"linkat:error=EEXIST:when=1", {"LIST.BAK"}, 0,
       "Sicherungskopie: LIST.000\nSortierung erfolgreich.\n\n", "LIST.000"},
      // The directory's first sync, after the temporary name went from it
      // (here the current directory is the listing's).
      {"fsync:error=EIO:when=1", {"."}, 255, refused.c_str(), "",
       "zorvek: .: Input/output error\n"},
      // Its second, after the exchange, fails: the old listing is put back,
      // so that the failure means an unchanged listing.
      {"fsync:error=EIO:when=2", {"."}, 255, shown.c_str(), "", "zorvek: .: Input/output error\n"},
      // ... also where no exchange is to be had and a rename replaces.
      {"renameat2:error=ENOSYS:when=2;fsync:error=EIO:when=2", {"."}, 255, shown.c_str(), "",
       "zorvek: .: Input/output error\n"},
  };
  for (const InjectCase& c : cases) {
    SCOPED_TRACE(c.inject);
    ScratchDir dir;
    write_file(dir.at("LIST"), UNSORTED);
    std::vector<std::string> injections;
    for (size_t from = 0;;) {
      const std::string all = c.inject;
      size_t semicolon = all.find(';', from);
      injections.push_back(all.substr(from, semicolon - from));
      if (semicolon == std::string::npos) break;
      from = semicolon + 1;
    }
    ToolRun run = run_tool_in(dir.path(), {"LIST"}, testing::strace_prefix(injections, dir.path(), c.watched));
    EXPECT_EQ(run.exit_status, c.exit_status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(testing::without_strace_notes(run.err), c.err);
    std::vector<std::string> expected_names = {"LIST"};
    if (*c.backup != '\0') {
      EXPECT_EQ(read_file(dir.at(c.backup)), UNSORTED);
      expected_names.push_back(c.backup);
    }
    if (c.exit_status == 0) {
      EXPECT_EQ(read_file(dir.at("LIST")), SORTED);
    } else {
      EXPECT_EQ(read_file(dir.at("LIST")), UNSORTED);
      EXPECT_EQ(read_file(dir.at(TEMP)), SORTED);
      expected_names.push_back(TEMP);
    }
    std::sort(expected_names.begin(), expected_names.end());
    EXPECT_EQ(list_dir(dir.path()), expected_names);
  }
}

// Another program that writes the listing while it is being sorted keeps
// its change: nothing is replaced, and the sorted bytes of what it was,
// of no use now, hold no room (a listing changed during root's run would
// leave root a file of its size in the user's directory).
TEST(Replacement, ListingChangedDuringTheRunIsLeftAlone) {
  if (testing::UNDER_EMULATION) GTEST_SKIP() << testing::STRACE_SEES_THE_EMULATOR;
  if (!testing::have_program("strace")) GTEST_SKIP() << "strace is not installed";
  ScratchDir dir;
  write_file(dir.at("LIST"), UNSORTED);
  // The run pauses at its sync of the sorted file; the listing changes then.
  testing::StartedTool runner = testing::start_tool_in(
      dir.path(), {"LIST"}, testing::strace_prefix({"fsync:delay_enter=2000000"}, dir.path(), WATCHED));
  // Once the sorted bytes are in the temporary file, the run is past
  // reading the listing and waits in the sync.
  struct stat temp {};
  for (int waited = 0; waited < 10000; waited += 10) {
    if (::stat(dir.at(TEMP).c_str(), &temp) == 0 && temp.st_size > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(temp.st_size, 0);
  write_file(dir.at("LIST"), UNSORTED + "new entry\n");
  const ToolRun run = runner.finish();
  EXPECT_EQ(run.exit_status, 255);
  EXPECT_EQ(run.out, "Die Datei LIST wurde w\x84hrend der Sortierung ver\x84ndert!\n");
  EXPECT_EQ(read_file(dir.at("LIST")), UNSORTED + "new entry\n");
  EXPECT_FALSE(exists(dir.at("LIST.BAK")));
  EXPECT_EQ(read_file(dir.at(TEMP)), "");
}

}  // namespace
}  // namespace zorvek
