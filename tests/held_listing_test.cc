// The listing as it is found, kept and left behind: symbolic links swapped
// or retargeted while a run looks at them (races held open with strace's
// delays), the labels and other extended attributes the sorted listing
// keeps, and the room a failed write gives back. Runs as root make real
// users, mounts and loop devices; without them the tests skip.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_access.h"
#include "tests/end_to_end.h"

namespace zorvek {
namespace {

const std::string& UNSORTED = testing::LF_UNSORTED;
const std::string& SORTED = testing::LF_SORTED;
const std::string SECRET = "zulu secret\nalpha secret\n";

void own(const std::string& path, const TestUser& user, mode_t mode) {
  ASSERT_EQ(::lchown(path.c_str(), user.uid, user.gid), 0) << path;
  if (mode != 0) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
}

// Replaces `name` by a symbolic link to `target` owned by `user`, in one
// rename, as that user would.
void swap_in_link(const std::string& dir, const std::string& name, const std::string& target,
                  const TestUser& user) {
  const std::string staged = dir + "/.staged-link";
  ASSERT_EQ(::symlink(target.c_str(), staged.c_str()), 0);
  own(staged, user, 0);
  ASSERT_EQ(::rename(staged.c_str(), (dir + "/" + name).c_str()), 0);
}

// True when some regular file directly in `dir` holds `bytes` (whole or in
// part: a sorted copy of them starts with their sorted first line).
bool some_file_holds(const std::string& dir, const std::string& bytes) {
  for (const std::string& name : list_dir(dir)) {
    struct stat status {};
    const std::string path = dir + "/" + name;
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    if (read_file(path).find(bytes) != std::string::npos) return true;
  }
  return false;
}

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

// What /proc/<pid>/<what> says; empty when the process is gone.
std::string proc_text(const std::string& pid, const char* what) {
  std::string text;
  const UniqueFd fd(::open(("/proc/" + pid + "/" + what).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return text;
  char buffer[512];
  const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
  if (got > 0) text.assign(buffer, static_cast<size_t>(got));
  return text;
}

// The state letter of process `pid` ("t" while a tracer holds it), or 0.
char process_state(const std::string& pid) {
  const std::string stat = proc_text(pid, "stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

// Waits until the tool working in `cwd` is held by strace in a delay: it
// stays stopped by its tracer for a while (each call stops it for a moment
// only). False when the run ends first, or after ten seconds.
bool wait_for_delay(testing::StartedTool* run, const std::string& cwd) {
  const std::string wanted = real_path(cwd);
  int stopped_polls = 0;
  for (int waited = 0; waited < 10000 && !run->ended(); waited += 5) {
    bool stopped = false;
    if (DIR* proc = ::opendir("/proc")) {
      while (const dirent* entry = ::readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        char link[PATH_MAX];
        const ssize_t length = ::readlink(("/proc/" + pid + "/cwd").c_str(), link, sizeof link);
        if (length <= 0 || std::string(link, static_cast<size_t>(length)) != wanted) continue;
        if (proc_text(pid, "comm") != "zorvek\n") continue;
        stopped = process_state(pid) == 't';
      }
      ::closedir(proc);
    }
    stopped_polls = stopped ? stopped_polls + 1 : 0;
    if (stopped_polls == 40) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Runs the tool on `listing` in `cwd` (as `user`, or root), held for two
// seconds after the `when`-th call `call` that touches one of `names` in
// `dir`, and does `swap` while it is held. True in *swapped when the swap
// happened while the run was held.
ToolRun run_with_swap(const std::string& cwd, const std::string& listing, const TestUser* user,
                      const std::string& call, int when, const std::string& dir,
                      const std::vector<std::string>& names, const std::function<void()>& swap,
                      bool* swapped) {
  ToolOptions options;
  options.cwd = cwd;
  options.user = user;
  options.prefix = testing::strace_prefix(
      {call + ":delay_exit=2000000:when=" + std::to_string(when)}, dir, names);
  testing::StartedTool run = testing::start_tool({listing}, options);
  *swapped = wait_for_delay(&run, cwd);
  if (*swapped) swap();
  return run.finish();
}

// Root's run in a user's directory (as find -execdir starts it): the user
// replaces their INDEX.TXT by a link to a file only root may reach in the
// instant after the run looked at it. The file the run opens is the one it
// looked at; the link is never followed; nothing of the root-only file
// reaches the user's directory.
TEST(HeldListing, LinkSwappedInAfterTheLookIsNotFollowed) {
  REQUIRE_TWO_USERS(users);
  REQUIRE_STRACE();
  ScratchDir secret_dir;
  ASSERT_EQ(::chmod(secret_dir.path().c_str(), 0700), 0);
  const std::string secret = secret_dir.at("secret");
  write_file(secret, SECRET);
  ASSERT_EQ(::chmod(secret.c_str(), 0644), 0);
  for (int when = 1; when <= 2; ++when) {
    SCOPED_TRACE("held after look " + std::to_string(when));
    ScratchDir user_dir;
    own(user_dir.path(), users.other, 0755);
    write_file(user_dir.at("INDEX.TXT"), UNSORTED);
    own(user_dir.at("INDEX.TXT"), users.other, 0644);
    bool swapped = false;
    const ToolRun run = run_with_swap(
        user_dir.path(), "INDEX.TXT", nullptr, "newfstatat", when, user_dir.path(),
        {"INDEX.TXT"}, [&] { swap_in_link(user_dir.path(), "INDEX.TXT", secret, users.other); },
        &swapped);
    if (when == 1) {
      EXPECT_TRUE(swapped) << "the run was never held";
    }
    if (!swapped) continue;
    EXPECT_NE(run.exit_status, 0) << run.out;
    EXPECT_FALSE(some_file_holds(user_dir.path(), "secret")) << run.out;
    EXPECT_EQ(read_file(secret), SECRET);
    EXPECT_EQ(list_dir(secret_dir.path()), std::vector<std::string>{"secret"});
    struct stat link {};
    ASSERT_EQ(::lstat(user_dir.at("INDEX.TXT").c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
  }
}

// The same between two members of a team directory (setgid, both may
// write): a member swaps their V.TXT for a link to the runner's private
// file while the runner's run looks at it. The private bytes never reach
// the team directory.
TEST(HeldListing, TeamMemberCannotSwapInALinkToAnothersFile) {
  REQUIRE_TWO_USERS(users);
  REQUIRE_STRACE();
  ScratchDir root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  const std::string private_dir = root.at("private");
  const std::string team = root.at("team");
  ASSERT_EQ(::mkdir(private_dir.c_str(), 0700), 0);
  own(private_dir, users.owner, 0711);
  const std::string mine = private_dir + "/mine.txt";
  write_file(mine, SECRET);
  own(mine, users.owner, 0600);
  ASSERT_EQ(::mkdir(team.c_str(), 0700), 0);
  ASSERT_EQ(::chown(team.c_str(), users.owner.uid, users.other.gid), 0);
  ASSERT_EQ(::chmod(team.c_str(), 02770), 0);
  write_file(team + "/V.TXT", UNSORTED);
  ASSERT_EQ(::chown((team + "/V.TXT").c_str(), users.other.uid, users.other.gid), 0);
  ASSERT_EQ(::chmod((team + "/V.TXT").c_str(), 0664), 0);
  bool swapped = false;
  const ToolRun run = run_with_swap(
      team, "V.TXT", &users.owner, "newfstatat", 1, team, {"V.TXT"},
      [&] { swap_in_link(team, "V.TXT", mine, users.other); }, &swapped);
  ASSERT_TRUE(swapped) << "the run was never held";
  EXPECT_NE(run.exit_status, 0) << run.out;
  EXPECT_FALSE(some_file_holds(team, "secret")) << run.out;
  EXPECT_EQ(read_file(mine), SECRET);
  EXPECT_EQ(list_dir(private_dir), std::vector<std::string>{"mine.txt"});
}

// A link of the user's own to the user's own file passes the link rule; the
// user retargets it to a root-only file between the run's look at the link
// and its use. Root's run follows the link it looked at, or none: the
// root-only file is never sorted and gets no backup.
TEST(HeldListing, RetargetedLinkIsNotTheLinkRead) {
  REQUIRE_TWO_USERS(users);
  REQUIRE_STRACE();
  ScratchDir secret_dir;
  ASSERT_EQ(::chmod(secret_dir.path().c_str(), 0755), 0);
  const std::string secret = secret_dir.at("secret");
  write_file(secret, SECRET);
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  struct Moment {
    const char* call;
    int when;
  };
  // Every look at the link, and its reading.
  const Moment moments[] = {{"newfstatat", 1}, {"newfstatat", 2}, {"readlinkat", 1}};
  int held_runs = 0;
  for (const Moment& moment : moments) {
    SCOPED_TRACE(std::string(moment.call) + " " + std::to_string(moment.when));
    ScratchDir user_dir;
    own(user_dir.path(), users.other, 0755);
    write_file(user_dir.at("own.txt"), UNSORTED);
    own(user_dir.at("own.txt"), users.other, 0644);
    ASSERT_EQ(::symlink("own.txt", user_dir.at("LIST").c_str()), 0);
    own(user_dir.at("LIST"), users.other, 0);
    bool swapped = false;
    const ToolRun run = run_with_swap(
        user_dir.path(), "LIST", nullptr, moment.call, moment.when, user_dir.path(), {"LIST"},
        [&] { swap_in_link(user_dir.path(), "LIST", secret, users.other); }, &swapped);
    if (swapped) ++held_runs;
    EXPECT_EQ(read_file(secret), SECRET) << run.out;
    EXPECT_EQ(list_dir(secret_dir.path()), std::vector<std::string>{"secret"}) << run.out;
    EXPECT_FALSE(some_file_holds(user_dir.path(), "secret")) << run.out;
    if (swapped && run.exit_status == 0) {
      // The link as it was read: the user's own file, sorted beside itself.
      EXPECT_EQ(read_file(user_dir.at("own.txt")), SORTED);
      EXPECT_EQ(read_file(user_dir.at("own.BAK")), UNSORTED);
    }
  }
  EXPECT_GT(held_runs, 0) << "no run was ever held";
}

// What must keep working: links of the runner's own, chains of them,
// relative and absolute targets, also among the directories of the name
// given; a dangling link and a loop are listings that do not exist.
TEST(HeldListing, LinksThatLeadSomewhere) {
  REQUIRE_TWO_USERS(users);
  struct LinkCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // name, target ("@" = the dir)
    const char* sorted;                                      // relative to the dir, or null
    const char* out;
    const char* typed = "LIST";                              // the name given
  };
  const LinkCase cases[] = {
      {"relative", {{"LIST", "lists/INDEX.TXT"}}, "lists/INDEX.TXT",
       "Sicherungskopie: lists/INDEX.BAK\nSortierung erfolgreich.\n\n"},
      {"absolute", {{"LIST", "@/lists/INDEX.TXT"}}, "lists/INDEX.TXT", nullptr},
      {"chain", {{"LIST", "lists/HOP"}, {"lists/HOP", "../lists/sub/../INDEX.TXT"}},
       "lists/INDEX.TXT", nullptr},
      {"to a dot name", {{"LIST", "./lists/./INDEX.TXT"}}, "lists/INDEX.TXT", nullptr},
      {"dangling", {{"LIST", "lists/NOWHERE"}}, nullptr,
       "Die Datei LIST existiert nicht oder kann nicht gelesen werden!\n"},
      {"loop", {{"LIST", "AGAIN"}, {"AGAIN", "LIST"}}, nullptr,
       "Die Datei LIST existiert nicht oder kann nicht gelesen werden!\n"},
      {"to a directory", {{"LIST", "lists"}}, nullptr,
       "Die Datei LIST existiert nicht oder kann nicht gelesen werden!\n"},
      {"a directory given", {{"DIR", "lists"}}, "lists/INDEX.TXT",
       "Sicherungskopie: DIR/INDEX.BAK\nSortierung erfolgreich.\n\n", "DIR/INDEX.TXT"},
      {"a directory given, absolute", {{"DIR", "@/lists/sub"}}, "lists/INDEX.TXT", nullptr,
       "DIR/../INDEX.TXT"},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    own(dir.path(), users.owner, 0755);
    ASSERT_EQ(::mkdir(dir.at("lists").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.at("lists/sub").c_str(), 0755), 0);
    own(dir.at("lists"), users.owner, 0755);
    write_file(dir.at("lists/INDEX.TXT"), UNSORTED);
    own(dir.at("lists/INDEX.TXT"), users.owner, 0644);
    for (const auto& [name, target] : c.links) {
      const std::string to = target[0] == '@' ? dir.path() + target.substr(1) : target;
      ASSERT_EQ(::symlink(to.c_str(), dir.at(name).c_str()), 0);
      own(dir.at(name), users.owner, 0);
    }
    ToolOptions options;
    options.cwd = dir.path();
    options.user = &users.owner;
    const ToolRun run = testing::run_tool({c.typed}, options);
    if (c.out != nullptr) {
      EXPECT_EQ(run.out, c.out);
    }
    if (c.sorted != nullptr) {
      EXPECT_EQ(run.exit_status, 0) << run.out;
      EXPECT_EQ(read_file(dir.at(c.sorted)), SORTED);
      EXPECT_EQ(read_file(dir.at("lists/INDEX.BAK")), UNSORTED);
    } else {
      EXPECT_EQ(run.exit_status, 255);
      EXPECT_EQ(read_file(dir.at("lists/INDEX.TXT")), UNSORTED);
    }
    struct stat link {};
    ASSERT_EQ(::lstat(dir.at(c.links[0].first).c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_FALSE(exists(dir.at("LIST.BAK")));
  }
}

// Where /proc is missing the held listing is opened by its name, never
// following it, and only while the name still leads to the held file.
TEST(HeldListing, WithoutProcTheHeldNameIsOpened) {
  REQUIRE_STRACE();
  ScratchDir dir;
  write_file(dir.at("LIST"), UNSORTED);
  std::vector<std::string> prefix = {"strace", "-f", "-o", dir.at("trace"), "-P", "/proc/self/fd"};
  for (int fd = 3; fd < 10; ++fd) {
    prefix.push_back("-P");
    prefix.push_back("/proc/self/fd/" + std::to_string(fd));
  }
  prefix.insert(prefix.end(), {"-e", "inject=openat:error=ENOENT", "-e",
                               "inject=newfstatat:error=ENOENT"});
  ToolOptions options;
  options.cwd = dir.path();
  options.prefix = prefix;
  const ToolRun run = testing::run_tool({"LIST"}, options);
  const std::string trace = read_file(dir.at("trace"));
  // The reopen was refused and /proc looked missing.
  EXPECT_NE(trace.find("\"/proc/self/fd\", "), std::string::npos) << trace;
  EXPECT_NE(trace.find("(INJECTED)"), std::string::npos) << trace;
  EXPECT_EQ(run.exit_status, 0) << run.out << trace;
  EXPECT_EQ(read_file(dir.at("LIST")), SORTED);
  EXPECT_EQ(read_file(dir.at("LIST.BAK")), UNSORTED);
}

// A file system mounted for one test, unmounted (and its loop device
// released) when the object goes.
class Mount {
 public:
  // A tmpfs of `size` ("1m").
  static bool tmpfs(Mount* mount, const std::string& size) {
    mount->point_ = mount->dir_.at("mnt");
    if (::mkdir(mount->point_.c_str(), 0755) != 0) return false;
    mount->mounted_ = ::mount("tmpfs", mount->point_.c_str(), "tmpfs", 0,
                              ("size=" + size + ",mode=0755").c_str()) == 0;
    return mount->mounted_;
  }
  // An ext4 file system in an image file on a loop device.
  static bool ext4(Mount* mount) {
    mount->point_ = mount->dir_.at("mnt");
    const std::string image = mount->dir_.at("image");
    if (::mkdir(mount->point_.c_str(), 0755) != 0) return false;
    const std::string command = "truncate -s 16M '" + image + "' && mkfs.ext4 -q '" + image +
                                "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" +
                                mount->point_ + "' >/dev/null 2>&1";
    mount->mounted_ = std::system(command.c_str()) == 0;
    return mount->mounted_;
  }
  ~Mount() {
    if (mounted_) ::umount2(point_.c_str(), MNT_DETACH);
  }
  const std::string& path() const { return point_; }

 private:
  ScratchDir dir_;
  std::string point_;
  bool mounted_ = false;
};

std::string attribute(const std::string& path, const char* name) {
  char value[256];
  const ssize_t got = ::getxattr(path.c_str(), name, value, sizeof value);
  return got < 0 ? "<none>" : std::string(value, static_cast<size_t>(got));
}

// The sorted listing keeps the security modules' labels, the trusted
// attributes and the user's, on ext4 and tmpfs, and drops what certified
// the old bytes; the backup keeps everything.
TEST(HeldListing, LabelsAreKept) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root to set security and trusted attributes";
  const bool have_ext4 = testing::have_program("mkfs.ext4") && exists("/dev/loop-control");
  for (const char* kind : {"tmpfs", "ext4"}) {
    SCOPED_TRACE(kind);
    Mount mount;
    if (std::string(kind) == "ext4") {
      // Last in the table: tmpfs has been checked by then.
      if (!have_ext4) GTEST_SKIP() << "mkfs.ext4 or loop devices are missing for the ext4 case";
      if (!Mount::ext4(&mount)) GTEST_SKIP() << "cannot mount an ext4 image on a loop device";
    } else {
      if (!Mount::tmpfs(&mount, "4m")) GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    const std::string listing = mount.path() + "/LIST";
    write_file(listing, UNSORTED);
    struct Attribute {
      const char* name;
      const char* value;
      bool kept;
    };
    const Attribute attributes[] = {{"security.test", "label", true},
                                    {"trusted.test", "trusted", true},
                                    {"user.x", "user", true},
                                    {"security.ima", "\x04\x01", false}};
    for (const Attribute& a : attributes) {
      ASSERT_EQ(::setxattr(listing.c_str(), a.name, a.value, std::strlen(a.value), 0), 0)
          << a.name;
    }
    ToolOptions options;
    options.cwd = mount.path();
    const ToolRun run = testing::run_tool({"LIST"}, options);
    EXPECT_EQ(run.exit_status, 0) << run.out;
    EXPECT_EQ(read_file(listing), SORTED);
    for (const Attribute& a : attributes) {
      EXPECT_EQ(attribute(listing, a.name), a.kept ? a.value : "<none>") << a.name;
      EXPECT_EQ(attribute(mount.path() + "/LIST.BAK", a.name), a.value) << a.name;
    }
  }
}

// A user may not set security.* labels: where the sorted file would come
// out with another label the run is refused and the listing stays as it
// was.
TEST(HeldListing, LabelThatCannotBeSetRefusesTheRun) {
  REQUIRE_TWO_USERS(users);
  ScratchDir dir;
  own(dir.path(), users.owner, 0755);
  write_file(dir.at("LIST"), UNSORTED);
  own(dir.at("LIST"), users.owner, 0644);
  if (::setxattr(dir.at("LIST").c_str(), "security.test", "label", 5, 0) != 0) {
    GTEST_SKIP() << "this file system keeps no security attributes";
  }
  struct stat before {};
  ASSERT_EQ(::stat(dir.at("LIST").c_str(), &before), 0);
  ToolOptions options;
  options.cwd = dir.path();
  options.user = &users.owner;
  const ToolRun run = testing::run_tool({"LIST"}, options);
  EXPECT_EQ(run.exit_status, 255);
  EXPECT_EQ(run.out, "Fehler beim Ersetzen der Datei LIST!\n");
  EXPECT_EQ(read_file(dir.at("LIST")), UNSORTED);
  struct stat after {};
  ASSERT_EQ(::stat(dir.at("LIST").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(attribute(dir.at("LIST"), "security.test"), "label");
  EXPECT_FALSE(exists(dir.at("LIST.BAK")));
}

// The copy of the access as a user who may not set labels: a label the
// new file already carries with the same value (one the system gave it) is
// left alone and the copy succeeds; one that differs fails it, and the
// new file keeps its own.
TEST(HeldListing, LabelsAreComparedBeforeTheyAreSet) {
  REQUIRE_TWO_USERS(users);
  struct LabelCase {
    const char* name;
    const char* on_new_file;
    bool copied;
  };
  const LabelCase cases[] = {{"same label", "label", true}, {"other label", "other", false}};
  for (const LabelCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    own(dir.path(), users.owner, 0755);
    const std::string from = dir.at("from");
    const std::string to = dir.at("to");
    write_file(from, UNSORTED);
    write_file(to, SORTED);
    own(from, users.owner, 0644);
    own(to, users.owner, 0600);
    if (::setxattr(from.c_str(), "security.test", "label", 5, 0) != 0) {
      GTEST_SKIP() << "this file system keeps no security attributes";
    }
    ASSERT_EQ(::setxattr(to.c_str(), "security.test", c.on_new_file,
                         std::strlen(c.on_new_file), 0), 0);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgid(users.owner.gid) != 0 || ::setuid(users.owner.uid) != 0) ::_exit(2);
      const UniqueFd from_fd(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
      const UniqueFd to_fd(::open(to.c_str(), O_RDWR | O_CLOEXEC));
      if (!from_fd.valid() || !to_fd.valid()) ::_exit(3);
      ::_exit(copy_access(from_fd, to_fd) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.copied ? 0 : 1);
    EXPECT_EQ(attribute(to, "security.test"), c.on_new_file);
    if (c.copied) {
      struct stat copied {};
      ASSERT_EQ(::stat(to.c_str(), &copied), 0);
      EXPECT_EQ(copied.st_mode & 07777, 0644u);
    }
  }
}

// A sorted file that cannot be written whole gives its room back: it is
// emptied, its name stays. A full small file system and a file-size
// limit.
TEST(HeldListing, FailedWriteLeavesAnEmptyTemporaryFile) {
  const std::string write_error = "Fehler beim Schreiben der tempor\x84ren Datei!\n\n";
  {
    SCOPED_TRACE("file-size limit");
    ScratchDir dir;
    std::string listing;
    for (int i = 0; i < 3000; ++i) listing += "e" + std::to_string(90000 - i) + " some text\n";
    write_file(dir.at("LIST"), listing);
    ToolOptions options;
    options.cwd = dir.path();
    options.file_size_limit = 8192;
    const ToolRun run = testing::run_tool({"LIST"}, options);
    EXPECT_EQ(run.exit_status, 255);
    EXPECT_EQ(run.out, write_error);
    EXPECT_EQ(read_file(dir.at("LIST")), listing);
    struct stat temp {};
    ASSERT_EQ(::stat(dir.at(TEMP).c_str(), &temp), 0);
    EXPECT_EQ(temp.st_size, 0);
  }
  if (!testing::is_root()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  SCOPED_TRACE("full file system");
  Mount mount;
  if (!Mount::tmpfs(&mount, "1m")) GTEST_SKIP() << "cannot mount a tmpfs here";
  ScratchDir dir;
  // Twice the room, on another file system: a head line with a long text.
  write_file(dir.at("LIST"), "zeta " + std::string(size_t{2} << 20, 'z') + "\nalpha\n");
  struct statvfs empty {};
  ASSERT_EQ(::statvfs(mount.path().c_str(), &empty), 0);
  ToolOptions options;
  options.cwd = mount.path();
  const ToolRun run = testing::run_tool({dir.at("LIST")}, options);
  EXPECT_EQ(run.exit_status, 255);
  EXPECT_EQ(run.out, write_error);
  struct stat temp {};
  ASSERT_EQ(::stat((mount.path() + "/" + TEMP).c_str(), &temp), 0);
  EXPECT_EQ(temp.st_size, 0);
  EXPECT_EQ(temp.st_blocks, 0);
  struct statvfs after {};
  ASSERT_EQ(::statvfs(mount.path().c_str(), &after), 0);
  EXPECT_EQ(after.f_bfree, empty.f_bfree);
}

}  // namespace
}  // namespace zorvek
