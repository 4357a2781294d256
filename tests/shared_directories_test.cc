// The tool among several users: directories that others may write, files
// that others prepared, races made deterministic with strace's delays, and
// access that must come out exactly as it went in. Runs as root make real
// users and run the tool as them; without root (or strace) the tests skip.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_system.h"
#include "tests/end_to_end.h"

namespace zorvek {
namespace {

const std::string& UNSORTED = testing::LF_UNSORTED;
const std::string& SORTED = testing::LF_SORTED;
const std::string& SUCCESS = testing::SUCCESS_OUT;
const std::string TEMP_REFUSED = "Fehler beim Erstellen der tempor\x84ren Datei!\n\n";

void make_dir(const std::string& path, mode_t mode, const TestUser& owner) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(::chown(path.c_str(), owner.uid, owner.gid), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

void make_file(const std::string& path, const std::string& bytes, mode_t mode,
               const TestUser& owner) {
  write_file(path, bytes);
  ASSERT_EQ(::chown(path.c_str(), owner.uid, owner.gid), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

struct stat status_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

// Waits until the run has sorted into its temporary file and pauses in the
// delay strace put before its first sync.
void wait_for_sorted_bytes(const std::string& temp_path) {
  struct stat temp {};
  for (int waited = 0; waited < 20000; waited += 10) {
    if (::stat(temp_path.c_str(), &temp) == 0 && temp.st_size > 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the run never wrote its temporary file";
}

// A scratch tree that other users may enter: a shared working directory
// and the owner's private directory holding the listing.
struct SharedTree {
  ScratchDir root;
  std::string shared;   // the current directory of the runs
  std::string private_dir;
  std::string listing;  // private_dir + "/LIST"
};

void make_tree(SharedTree* tree, const TwoUsers& users, mode_t shared_mode) {
  ASSERT_EQ(::chmod(tree->root.path().c_str(), 0755), 0);
  tree->shared = tree->root.at("shared");
  tree->private_dir = tree->root.at("private");
  tree->listing = tree->private_dir + "/LIST";
  make_dir(tree->shared, shared_mode, users.other);
  make_dir(tree->private_dir, 0700, users.owner);
  make_file(tree->listing, UNSORTED, 0600, users.owner);
}

ToolOptions as_user(const TestUser& user, const std::string& cwd) {
  ToolOptions options;
  options.user = &user;
  options.cwd = cwd;
  return options;
}

struct LeftoverCase {
  const char* name;
  mode_t shared_mode;    // of the shared current directory
  mode_t leftover_mode;  // of the other user's ZORVEK.$$$ there
  bool removable;        // taken for a leftover: the owner may open it to
                         // see that no run holds it, and remove it (no
                         // sticky bit)
};

// Another user's ZORVEK.$$$ in a shared directory, held open by that user,
// is never written: it is removed where the owner may open it (no run
// holds it locked) and remove it. The run stops with the temp-creation
// message where the sticky bit protects it, and where the file is open to
// its owner alone: it may be that user's live run, whose lock nobody else
// can look at, so it is never taken for a leftover (the run waits a few
// seconds for it to go first).
TEST(SharedDirectories, AnotherUsersTemporaryFileIsNeverUsed) {
  REQUIRE_TWO_USERS(users);
  const LeftoverCase cases[] = {
      {"readable leftover", 0777, 0644, true},
      {"private leftover", 0777, 0600, false},
      {"leftover open to all", 0777, 0666, true},
      {"sticky directory", 01777, 0644, false},
  };
  for (const LeftoverCase& c : cases) {
    SCOPED_TRACE(c.name);
    SharedTree tree;
    make_tree(&tree, users, c.shared_mode);
    const std::string temp = tree.shared + "/" + TEMP;
    make_file(temp, "the other user's bytes", c.leftover_mode, users.other);
    const int held = ::open(temp.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ToolRun run = run_tool({tree.listing}, as_user(users.owner, tree.shared));
    if (c.removable) {
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.exit_status, 0);
      EXPECT_EQ(read_file(tree.listing), SORTED);
      EXPECT_FALSE(exists(temp));
    } else {
      EXPECT_EQ(run.exit_status, 255);
      EXPECT_EQ(run.out, TEMP_REFUSED);
      // The system's reason, for the name that stood in the way.
      EXPECT_EQ(run.err.rfind("zorvek: " + TEMP + ": ", 0), 0u) << run.err;
      EXPECT_EQ(read_file(tree.listing), UNSORTED);
      EXPECT_EQ(read_file(temp), "the other user's bytes");
    }
    // What the other user holds is still their own file: no sorted bytes,
    // and writing through it does not reach the listing.
    char bytes[64] = {};
    EXPECT_EQ(::pread(held, bytes, sizeof bytes - 1, 0), 22);
    EXPECT_STREQ(bytes, "the other user's bytes");
    ASSERT_EQ(::pwrite(held, "planted", 7, 0), 7);
    ::close(held);
    EXPECT_NE(read_file(tree.listing).substr(0, 7), "planted");
    EXPECT_EQ(status_of(tree.listing).st_uid, users.owner.uid);
  }
}

// Another user's ZORVEK.$$$ that the runner cannot open (a live run of
// that user, as far as anyone else can tell) is waited for, not removed:
// when that run ends and its file goes within the wait, the run goes on and
// sorts.
TEST(SharedDirectories, AnotherUsersRunThatEndsWithinTheWaitIsFollowed) {
  REQUIRE_TWO_USERS(users);
  SharedTree tree;
  make_tree(&tree, users, 0777);
  const std::string temp = tree.shared + "/" + TEMP;
  make_file(temp, "the other user's bytes", 0600, users.other);
  testing::StartedTool runner = testing::start_tool({tree.listing}, as_user(users.owner, tree.shared));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_FALSE(runner.ended());
  EXPECT_EQ(read_file(temp), "the other user's bytes");
  ASSERT_EQ(::unlink(temp.c_str()), 0);  // that run ended and took its file
  ToolRun run = runner.finish();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, "Sicherungskopie: " + tree.listing + ".BAK\nSortierung erfolgreich.\n\n");
  EXPECT_EQ(read_file(tree.listing), SORTED);
}

// A program run as `user` in the background while the object lives (to
// hold a lock as that user would); killed with all it started, and waited
// for, when it goes.
class RunningAs {
 public:
  RunningAs(const TestUser& user, const std::vector<std::string>& command) {
    std::vector<std::string> words = {"setpriv", "--reuid=" + std::to_string(user.uid),
                                      "--regid=" + std::to_string(user.gid), "--clear-groups",
                                      "--"};
    words.insert(words.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // A group of its own, so that what it starts (flock's command) goes
      // with it and holds no output of the test open.
      ::setpgid(0, 0);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
  }
  ~RunningAs() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  RunningAs(const RunningAs&) = delete;
  RunningAs& operator=(const RunningAs&) = delete;

 private:
  pid_t pid_ = -1;
};

// Runs `command` as `user` and waits for it; true when it succeeded.
bool run_as(const TestUser& user, const std::string& command) {
  const std::string line = "setpriv --reuid=" + std::to_string(user.uid) + " --regid=" +
                           std::to_string(user.gid) + " --clear-groups -- " + command;
  return std::system(line.c_str()) == 0;
}

// Waits until someone holds a flock on `path` (an exclusive one of this
// process cannot be had). False when nobody took one within ten seconds.
bool wait_until_locked(const std::string& path) {
  for (int waited = 0; waited < 10000; waited += 10) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
      ::close(fd);
      if (held) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Another user's ZORVEK.$$$ held with a run's lock (flock, or a write lock
// on byte 2^40) in a shared current directory: the run waits a few seconds
// for its turn, not for ever, then gives up with the temp-creation message;
// the other user's file is untouched.
TEST(SharedDirectories, AnotherUsersHeldFileIsWaitedForAFewSeconds) {
  REQUIRE_TWO_USERS(users);
  for (const bool record_lock : {false, true}) {
    SCOPED_TRACE(record_lock ? "write lock on byte 2^40" : "flock");
    SharedTree tree;
    make_tree(&tree, users, 0777);
    const std::string temp = tree.shared + "/" + TEMP;
    make_file(temp, "the other user's bytes", 0644, users.other);
    const int held = ::open(temp.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    if (record_lock) {
      struct flock lock = {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = RUN_LOCK_OFFSET;
      lock.l_len = 1;
      ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &lock), 0);
    } else {
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
    }
    ToolOptions options = as_user(users.owner, tree.shared);
    options.kill_after_us = 30 * 1000 * 1000;  // a run that waits for ever
    const auto start = std::chrono::steady_clock::now();
    ToolRun run = run_tool({tree.listing}, options);
    const auto waited = std::chrono::steady_clock::now() - start;
    ::close(held);
    EXPECT_EQ(run.exit_status, 255);
    EXPECT_EQ(run.out, TEMP_REFUSED);
    EXPECT_GE(waited, std::chrono::seconds(2));
    EXPECT_EQ(read_file(tree.listing), UNSORTED);
    EXPECT_EQ(read_file(temp), "the other user's bytes");
    EXPECT_EQ(status_of(temp).st_uid, users.other.uid);
  }
}

// A user who swaps ZORVEK.$$$ in the shared current directory between the
// sort and the rename puts nothing into the listing: the sorted file goes
// from the run's descriptor, not from the name. Also when the listing lies
// on another file system and is reached by a copy.
TEST(SharedDirectories, SwappedTemporaryFileNeverBecomesTheListing) {
  REQUIRE_TWO_USERS(users);
  if (testing::UNDER_EMULATION) GTEST_SKIP() << testing::STRACE_SEES_THE_EMULATOR;
  if (!testing::have_program("strace")) GTEST_SKIP() << "strace is not installed";
  for (const bool other_file_system : {false, true}) {
    SCOPED_TRACE(other_file_system ? "listing on a tmpfs" : "one file system");
    SharedTree tree;
    make_tree(&tree, users, 0777);
    if (other_file_system) {
      if (::mount("tmpfs", tree.private_dir.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
      }
      ASSERT_EQ(::chown(tree.private_dir.c_str(), users.owner.uid, users.owner.gid), 0);
      make_file(tree.listing, UNSORTED, 0600, users.owner);
    }
    const std::string temp = tree.shared + "/" + TEMP;
    const std::string planted = tree.shared + "/planted";
    make_file(planted, "zzz planted entry\n", 0644, users.other);
    ToolOptions options = as_user(users.owner, tree.shared);
    options.prefix = {"strace", "-f", "-o", "/dev/null", "-e", "inject=fsync:delay_enter=1500000:when=1"};
    testing::StartedTool runner = testing::start_tool({tree.listing}, options);
    wait_for_sorted_bytes(temp);
    // The swap: the other user's file takes the temporary file's name; on
    // the way to another file system, as a symbolic link to it.
    if (other_file_system) {
      ASSERT_EQ(::symlink(planted.c_str(), (tree.shared + "/link").c_str()), 0);
      ASSERT_EQ(::rename((tree.shared + "/link").c_str(), temp.c_str()), 0);
    } else {
      ASSERT_EQ(::rename(planted.c_str(), temp.c_str()), 0);
    }
    const ToolRun run = runner.finish();
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(testing::without_strace_notes(run.err), "");
    EXPECT_EQ(read_file(tree.listing), SORTED);
    EXPECT_EQ(status_of(tree.listing).st_uid, users.owner.uid);
    EXPECT_EQ(read_file(tree.private_dir + "/LIST.BAK"), UNSORTED);
    // The other user's file is left where they put it.
    EXPECT_EQ(read_file(temp), "zzz planted entry\n");
    EXPECT_EQ(list_dir(tree.private_dir), (std::vector<std::string>{"LIST", "LIST.BAK"}));
    if (other_file_system) ::umount(tree.private_dir.c_str());
  }
}

// A directory in the listing's path that is swapped while the run sorts
// redirects nothing: the run finishes in the directory it opened.
TEST(SharedDirectories, SwappedDirectoryRedirectsNothing) {
  if (testing::UNDER_EMULATION) GTEST_SKIP() << testing::STRACE_SEES_THE_EMULATOR;
  if (!testing::have_program("strace")) GTEST_SKIP() << "strace is not installed";
  ScratchDir dir;
  ASSERT_EQ(::mkdir(dir.at("sub").c_str(), 0700), 0);
  write_file(dir.at("sub/LIST"), UNSORTED);
  ToolOptions options;
  options.cwd = dir.path();
  options.prefix = {"strace", "-f", "-o", "/dev/null", "-e", "inject=fsync:delay_enter=1500000:when=1"};
  testing::StartedTool runner = testing::start_tool({"sub/LIST"}, options);
  wait_for_sorted_bytes(dir.at(TEMP));
  ASSERT_EQ(::rename(dir.at("sub").c_str(), dir.at("moved").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.at("sub").c_str(), 0700), 0);
  write_file(dir.at("sub/LIST"), "someone else's\n");
  const ToolRun run = runner.finish();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(read_file(dir.at("moved/LIST")), SORTED);
  EXPECT_EQ(read_file(dir.at("moved/LIST.BAK")), UNSORTED);
  EXPECT_EQ(list_dir(dir.at("sub")), std::vector<std::string>{"LIST"});
  EXPECT_EQ(read_file(dir.at("sub/LIST")), "someone else's\n");
}

// The access list of the listing as getfacl prints it, numeric.
std::string acl_text(const std::string& path) {
  const std::string out = path + ".acl-text";
  const std::string command = "getfacl -n --omit-header '" + path + "' > '" + out + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) return "(getfacl failed)";
  std::string text = read_file(out);
  ::unlink(out.c_str());
  return text;
}

bool can_read_as(const TestUser& user, const std::string& path) {
  const std::string command = "setpriv --reuid=" + std::to_string(user.uid) + " --regid=" +
                              std::to_string(user.gid) + " --clear-groups -- cat '" + path +
                              "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Root's run (as find -execdir would start it) in a directory that a user
// prepared: a symbolic link planted as the listing, leading to a file only
// root may read, and a ZORVEK.$$$ the user keeps open. A link that neither
// the runner nor the target's owner owns is not followed: the listing does
// not exist, nothing is read or written, the user learns nothing.
TEST(SharedDirectories, RootSortingAPlantedLinkLeaksNothing) {
  REQUIRE_TWO_USERS(users);
  ScratchDir secret_dir;
  const std::string secret = secret_dir.at("secret");
  write_file(secret, "zulu secret\nalpha secret\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  ScratchDir user_dir;
  ASSERT_EQ(::chown(user_dir.path().c_str(), users.other.uid, users.other.gid), 0);
  ASSERT_EQ(::chmod(user_dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::symlink(secret.c_str(), user_dir.at("LIST").c_str()), 0);
  ASSERT_EQ(::lchown(user_dir.at("LIST").c_str(), users.other.uid, users.other.gid), 0);
  make_file(user_dir.at(TEMP), "", 0666, users.other);
  const int held = ::open(user_dir.at(TEMP).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ToolOptions options;
  options.cwd = user_dir.path();
  ToolRun run = run_tool({"LIST"}, options);
  EXPECT_EQ(run.exit_status, 255);
  EXPECT_EQ(run.out, "Die Datei LIST existiert nicht oder kann nicht gelesen werden!\n");
  char bytes[64] = {};
  EXPECT_EQ(::pread(held, bytes, sizeof bytes, 0), 0);
  ::close(held);
  EXPECT_TRUE(S_ISLNK(status_of(user_dir.at("LIST")).st_mode));
  EXPECT_EQ(list_dir(user_dir.path()), (std::vector<std::string>{"LIST", TEMP}));
  EXPECT_EQ(read_file(secret), "zulu secret\nalpha secret\n");
  EXPECT_EQ(list_dir(secret_dir.path()), std::vector<std::string>{"secret"});
}

// Runs take turns also where the directory may not be read: the lock is on
// the temporary file itself.
TEST(SharedDirectories, RunsTakeTurnsInAWriteOnlyDirectory) {
  REQUIRE_TWO_USERS(users);
  SharedTree tree;
  make_tree(&tree, users, 0777);
  ASSERT_EQ(::chmod(tree.private_dir.c_str(), 0300), 0);
  // Another run of the owner's holds its temporary file.
  const std::string temp = tree.private_dir + "/" + TEMP;
  make_file(temp, "", 0600, users.owner);
  const int held = ::open(temp.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  testing::StartedTool runner = testing::start_tool({"LIST"}, as_user(users.owner, tree.private_dir));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(runner.ended());
  EXPECT_EQ(read_file(tree.listing), UNSORTED);
  ::close(held);
  const ToolRun run = runner.finish();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(read_file(tree.listing), SORTED);
  EXPECT_FALSE(exists(temp));
}

// Owner, group, mode, access list and the user's extended attributes come
// out as they went in; a default access list of the current directory never
// reaches the listing.
TEST(SharedDirectories, AccessIsKeptExactly) {
  REQUIRE_TWO_USERS(users);
  if (!testing::have_program("setfacl") || !testing::have_program("getfacl")) {
    GTEST_SKIP() << "setfacl and getfacl (package acl) are not installed";
  }
  SharedTree tree;
  make_tree(&tree, users, 0777);
  ASSERT_EQ(::chmod(tree.private_dir.c_str(), 0711), 0);  // others may reach the listing
  const std::string other_uid = std::to_string(users.other.uid);
  // The other user may read through a named entry; the group may not.
  ASSERT_EQ(std::system(("setfacl -m u:" + other_uid + ":r,g::-,m::r,o::- '" + tree.listing + "'").c_str()), 0);
  if (::setxattr(tree.listing.c_str(), "user.note", "kept", 4, 0) != 0) {
    GTEST_SKIP() << "this file system keeps no user extended attributes";
  }
  // Whatever the current directory passes on to new files.
  ASSERT_EQ(std::system(("setfacl -d -m u:" + other_uid + ":rwx,g::rwx,o::rwx '" + tree.shared + "'").c_str()), 0);
  const std::string acl_before = acl_text(tree.listing);
  ASSERT_NE(acl_before.find("user:" + other_uid + ":r--"), std::string::npos) << acl_before;

  ToolRun run = run_tool({tree.listing}, as_user(users.owner, tree.shared));
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(read_file(tree.listing), SORTED);
  EXPECT_EQ(acl_text(tree.listing), acl_before);
  const struct stat after = status_of(tree.listing);
  EXPECT_EQ(after.st_uid, users.owner.uid);
  EXPECT_EQ(after.st_gid, users.owner.gid);
  char note[16] = {};
  EXPECT_EQ(::getxattr(tree.listing.c_str(), "user.note", note, sizeof note), 4);
  EXPECT_STREQ(note, "kept");
  EXPECT_TRUE(can_read_as(users.other, tree.listing));

  // Root sorting the same listing from the same directory keeps it too.
  ToolOptions as_root;
  as_root.cwd = tree.shared;
  run = run_tool({tree.listing}, as_root);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(acl_text(tree.listing), acl_before);
  EXPECT_EQ(status_of(tree.listing).st_uid, users.owner.uid);
}

// A listing whose group the user cannot give (not a member): the new group
// must not gain, and the old group's members, who now count as everybody
// else, must not gain either.
TEST(SharedDirectories, GroupThatCannotBeKeptNarrowsAccess) {
  REQUIRE_TWO_USERS(users);
  const long excluded = testing::test_group("zvtest-excluded");
  if (excluded < 0) GTEST_SKIP() << "cannot make a group";
  struct ModeCase {
    mode_t before;
    mode_t after;
  };
  // Group and everybody else both get what the two had in common.
  const ModeCase cases[] = {{0604, 0600}, {0640, 0600}, {0644, 0644}, {0664, 0644}, {0660, 0600}};
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.before);
    SharedTree tree;
    make_tree(&tree, users, 0777);
    ASSERT_EQ(::chown(tree.listing.c_str(), users.owner.uid, static_cast<gid_t>(excluded)), 0);
    ASSERT_EQ(::chmod(tree.listing.c_str(), c.before), 0);
    ToolRun run = run_tool({tree.listing}, as_user(users.owner, tree.shared));
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(read_file(tree.listing), SORTED);
    const struct stat after = status_of(tree.listing);
    EXPECT_EQ(after.st_gid, users.owner.gid);
    EXPECT_EQ(after.st_mode & 07777, c.after);
  }
}

struct WriteOnlyCase {
  const char* name;
  mode_t private_mode;  // the listing's directory, the owner's own
  bool listing_dir_is_cwd;
  mode_t shared_mode;   // the current directory otherwise, another user's
};

// Directories that may be written and searched but not listed still take a
// whole, durable replacement.
TEST(SharedDirectories, WriteOnlyDirectoriesWork) {
  REQUIRE_TWO_USERS(users);
  const WriteOnlyCase cases[] = {
      {"listing's directory 0300, run there", 0300, true, 0},
      {"listing's directory 0300, run elsewhere", 0300, false, 0777},
      {"current directory 0733 of another user", 0700, false, 0733},
  };
  for (const WriteOnlyCase& c : cases) {
    SCOPED_TRACE(c.name);
    SharedTree tree;
    make_tree(&tree, users, c.listing_dir_is_cwd ? 0777 : c.shared_mode);
    ASSERT_EQ(::chmod(tree.private_dir.c_str(), c.private_mode), 0);
    const std::string cwd = c.listing_dir_is_cwd ? tree.private_dir : tree.shared;
    ToolRun run = run_tool({c.listing_dir_is_cwd ? "LIST" : tree.listing}, as_user(users.owner, cwd));
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(tree.listing), SORTED);
    EXPECT_EQ(read_file(tree.private_dir + "/LIST.BAK"), UNSORTED);
    EXPECT_FALSE(exists(cwd + "/" + TEMP));
  }
}

// Under protected hard links a user may not link another user's file: the
// backup is then a copy, and the listing is never renamed away first.
TEST(SharedDirectories, RefusedHardLinkMakesACopy) {
  REQUIRE_TWO_USERS(users);
  if (read_file("/proc/sys/fs/protected_hardlinks").substr(0, 1) != "1") {
    GTEST_SKIP() << "fs.protected_hardlinks is off on this machine";
  }
  SharedTree tree;
  make_tree(&tree, users, 0777);
  // The listing belongs to the other user and may be read by everybody but
  // its group, in a directory the owner may write.
  ASSERT_EQ(::chown(tree.listing.c_str(), users.other.uid, users.other.gid), 0);
  ASSERT_EQ(::chmod(tree.listing.c_str(), 0604), 0);
  const ino_t old_inode = status_of(tree.listing).st_ino;
  ToolRun run = run_tool({tree.listing}, as_user(users.owner, tree.shared));
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, "Sicherungskopie: " + tree.private_dir + "/LIST.BAK\nSortierung erfolgreich.\n\n");
  EXPECT_EQ(read_file(tree.listing), SORTED);
  EXPECT_EQ(read_file(tree.private_dir + "/LIST.BAK"), UNSORTED);
  EXPECT_NE(status_of(tree.private_dir + "/LIST.BAK").st_ino, old_inode);
  // Neither copy is open to more people than the listing was, and the old
  // owner, who is no longer the owner, keeps the access it had by a named
  // entry of the access list (the mask, shown as the group's bits, lets it
  // through; the owning group's own entry is unchanged).
  for (const std::string& path : {tree.listing, tree.private_dir + "/LIST.BAK"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(status_of(path).st_uid, users.owner.uid);
    // The group cannot be kept either: its members and everybody else get
    // what the two had in common, nothing.
    EXPECT_EQ(status_of(path).st_mode & 0707, 0600u);
    if (testing::have_program("getfacl")) {
      const std::string acl = acl_text(path);
      EXPECT_NE(acl.find("user:" + std::to_string(users.other.uid) + ":rw-\n"), std::string::npos)
          << acl;
      EXPECT_NE(acl.find("group::---\n"), std::string::npos) << acl;
      EXPECT_NE(acl.find("other::---\n"), std::string::npos) << acl;
    }
  }
  EXPECT_EQ(list_dir(tree.private_dir), (std::vector<std::string>{"LIST", "LIST.BAK"}));
}

// Killed at any step while links are refused: the listing's name always
// holds a whole listing, and the old bytes exist.
TEST(SharedDirectories, KilledWhileCopyingTheBackupLosesNothing) {
  if (testing::UNDER_EMULATION) GTEST_SKIP() << testing::STRACE_SEES_THE_EMULATOR;
  if (!testing::have_program("strace")) GTEST_SKIP() << "strace is not installed";
  const char* calls[] = {"openat", "copy_file_range", "fsync", "renameat", "renameat2", "unlinkat"};
  for (const char* call : calls) {
    for (int when = 1; when <= 3; ++when) {
      const std::string inject = std::string(call) + ":signal=KILL:when=" + std::to_string(when);
      SCOPED_TRACE(inject);
      ScratchDir dir;
      write_file(dir.at("LIST"), UNSORTED);
      ToolOptions options;
      options.cwd = dir.path();
      options.prefix = testing::strace_prefix({"linkat:error=EPERM", inject}, dir.path(),
                                              {"LIST", "LIST.BAK", TEMP, "."});
      run_tool({"LIST"}, options);
      const std::string now = read_file(dir.at("LIST"));
      EXPECT_TRUE(now == UNSORTED || now == SORTED);
      bool old_kept = now == UNSORTED;
      for (const std::string& name : list_dir(dir.path())) {
        if (name != "LIST" && read_file(dir.at(name)) == UNSORTED) old_kept = true;
      }
      EXPECT_TRUE(old_kept);
    }
  }
}


// In a team directory (setgid, writable by the team) another member renames
// one of the runner's own files, a backup the group may read, to ZORVEK.$$$
// and holds a shared flock on it (flock(1)). The file is the runner's, yet
// not one only the runner could have opened and locked: the run waits a
// few seconds, not for ever, then gives up with the temp-creation message,
// and the file keeps its bytes.
TEST(SharedDirectories, RunnersFileRenamedAndHeldByAnotherIsWaitedForAFewSeconds) {
  REQUIRE_TWO_USERS(users);
  if (!testing::have_program("flock")) GTEST_SKIP() << "flock(1) is not installed";
  SharedTree tree;
  make_tree(&tree, users, 02777);
  const std::string backup = tree.shared + "/V.BAK";
  const std::string temp = tree.shared + "/" + TEMP;
  make_file(backup, "the runner's old bytes\n", 0640, users.owner);
  ASSERT_EQ(::chown(backup.c_str(), users.owner.uid, users.other.gid), 0);  // the directory's group
  ASSERT_TRUE(run_as(users.other, "mv '" + backup + "' '" + temp + "'"));
  RunningAs holder(users.other, {"flock", "-s", temp, "sleep", "60"});
  ASSERT_TRUE(wait_until_locked(temp));
  ToolOptions options = as_user(users.owner, tree.shared);
  options.kill_after_us = 30 * 1000 * 1000;  // a run that waits for ever
  const auto start = std::chrono::steady_clock::now();
  ToolRun run = run_tool({tree.listing}, options);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.exit_status, 255);
  EXPECT_EQ(run.out, TEMP_REFUSED);
  EXPECT_GE(waited, std::chrono::seconds(2));
  EXPECT_EQ(read_file(tree.listing), UNSORTED);
  EXPECT_EQ(read_file(temp), "the runner's old bytes\n");
  EXPECT_EQ(status_of(temp).st_uid, users.owner.uid);
}

// Root's run in a user's directory, where the user has given a file of
// root's (one the user may read) the name ZORVEK.$$$ and holds a flock on
// it. (The link is made here by the test, as the user could make it where
// fs.protected_hardlinks is 0, the kernel's default.) The file is root's,
// yet the user could open and lock it: root's run waits a few seconds, then
// gives up, and root's file keeps its bytes.
TEST(SharedDirectories, RootWaitsAFewSecondsBehindALinkedRootFile) {
  REQUIRE_TWO_USERS(users);
  if (!testing::have_program("flock")) GTEST_SKIP() << "flock(1) is not installed";
  ScratchDir root_dir;
  const std::string root_file = root_dir.at("settings");
  write_file(root_file, "root's bytes\n");
  ASSERT_EQ(::chmod(root_file.c_str(), 0644), 0);
  ScratchDir user_dir;
  ASSERT_EQ(::chown(user_dir.path().c_str(), users.other.uid, users.other.gid), 0);
  ASSERT_EQ(::chmod(user_dir.path().c_str(), 0755), 0);
  make_file(user_dir.at("LIST"), UNSORTED, 0644, users.other);
  if (::link(root_file.c_str(), user_dir.at(TEMP).c_str()) != 0) {
    GTEST_SKIP() << "the scratch directories lie on different file systems";
  }
  RunningAs holder(users.other, {"flock", "-s", user_dir.at(TEMP), "sleep", "60"});
  ASSERT_TRUE(wait_until_locked(user_dir.at(TEMP)));
  ToolOptions options;
  options.cwd = user_dir.path();
  options.kill_after_us = 30 * 1000 * 1000;  // a run that waits for ever
  const auto start = std::chrono::steady_clock::now();
  ToolRun run = run_tool({"LIST"}, options);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.exit_status, 255);
  EXPECT_EQ(run.out, TEMP_REFUSED);
  EXPECT_GE(waited, std::chrono::seconds(2));
  EXPECT_EQ(read_file(user_dir.at("LIST")), UNSORTED);
  EXPECT_EQ(read_file(root_file), "root's bytes\n");
  EXPECT_EQ(status_of(user_dir.at(TEMP)).st_ino, status_of(root_file).st_ino);
}

// Names of the private form that another user planted by the ten thousand
// in a sticky directory (files the runner may neither open nor remove) cost
// a run no memory and no more than a bounded number of looks: under a 40 MiB
// address-space limit the peak is that of a run in an empty directory, and
// at most a thousand of them are opened.
TEST(SharedDirectories, PlantedPrivateNamesCostNeitherMemoryNorTime) {
  REQUIRE_TWO_USERS(users);
  if (testing::UNDER_EMULATION) GTEST_SKIP() << testing::STRACE_SEES_THE_EMULATOR;
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory dwarfs the run's own";
#else
  if (!testing::have_program("/usr/bin/time")) GTEST_SKIP() << "needs GNU time";
  constexpr int PLANTED = 50000;
  ScratchDir report;
  ASSERT_EQ(::chmod(report.path().c_str(), 01777), 0);  // the users read and write there
  // The peak of a run in `dir`, in KiB.
  auto peak_of_run = [&](const std::string& dir) {
    make_file(dir + "/LIST", UNSORTED, 0644, users.owner);
    ::unlink((dir + "/LIST.BAK").c_str());
    ToolOptions options = as_user(users.owner, dir);
    options.prefix = {"/usr/bin/time", "-f", "%M", "-o", report.at("rss")};
    options.address_space_limit = 40L << 20;  // as `ulimit -v 40960`
    ToolRun run = run_tool({"LIST"}, options);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(read_file(dir + "/LIST"), SORTED);
    return std::stol(read_file(report.at("rss")));
  };
  ScratchDir empty;
  ASSERT_EQ(::chmod(empty.path().c_str(), 01777), 0);
  ScratchDir planted;
  ASSERT_EQ(::chmod(planted.path().c_str(), 01777), 0);
  {
    static const char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string names;
    for (int i = 0; i < PLANTED; ++i) {
      names += TEMP + ".";
      for (int k = 0, n = i; k < 6; ++k, n /= 36) names += DIGITS[n % 36];
      names += '\n';
    }
    write_file(report.at("names"), names);
    ASSERT_TRUE(run_as(users.other, "sh -c \"cd '" + planted.path() + "' && umask 077 && xargs -a '" +
                                        report.at("names") + "' touch\""));
  }
  const long baseline = peak_of_run(empty.path());
  const long with_names = peak_of_run(planted.path());
  EXPECT_LT(with_names, baseline + 1024) << "baseline " << baseline << " KiB";
  EXPECT_EQ(list_dir(planted.path()).size(), PLANTED + 2u);
  if (testing::have_program("strace")) {
    make_file(planted.at("LIST"), UNSORTED, 0644, users.owner);
    ::unlink(planted.at("LIST.BAK").c_str());
    ToolOptions options = as_user(users.owner, planted.path());
    options.prefix = {"strace", "-f", "-e", "trace=openat", "-o", report.at("trace")};
    ASSERT_EQ(run_tool({"LIST"}, options).exit_status, 0);
    const std::string trace = read_file(report.at("trace"));
    size_t opens = 0;
    for (size_t at = 0; (at = trace.find(TEMP + ".", at)) != std::string::npos; ++at) ++opens;
    EXPECT_LE(opens, 1100u);
  }
#endif
}

}  // namespace
}  // namespace zorvek
