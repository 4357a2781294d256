// Helpers for tests that work on real files: scratch directories, whole-file
// reads and writes, capture of standard output, and runs of the real binary.
#ifndef ZORVEK_TESTS_TEST_SUPPORT_H_
#define ZORVEK_TESTS_TEST_SUPPORT_H_

#include <string>
#include <vector>

#include "tests/stdout_capture.h"

namespace zorvek::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with all it holds when
// the object goes (immutable flags are cleared first).
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string at(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool exists(const std::string& path);
// The names in `dir`, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string& dir);

struct ToolRun {
  int exit_status = -1;  // 0..255, or -1 when killed by a signal
  int signal = 0;        // the signal that ended it, if any
  std::string out;       // standard output, bytes
  std::string err;       // standard error, bytes
};

// A user of this machine for tests that need more than one.
struct TestUser {
  std::string name;
  unsigned uid = 0;
  unsigned gid = 0;  // the user's own group
};

// True when the process runs as root (and so may make users, mount, and run
// the tool as another user).
bool is_root();

// Finds the user `name`, making it (with a group of its own, no home, no
// login) when it does not exist. True on success; needs root to make one.
bool test_user(const std::string& name, TestUser* user);

// Finds the group `name`, making it when it does not exist. Its id, or -1.
long test_group(const std::string& name);

// True when the tests run under an emulator (a cross build under qemu's user
// mode): the tool is started through it, and tracers, address-space limits
// and memory figures would see the emulator rather than the tool.
#ifdef ZORVEK_EMULATOR
inline constexpr bool UNDER_EMULATION = true;
#else
inline constexpr bool UNDER_EMULATION = false;
#endif

// Why tests that inject faults with strace skip under emulation.
inline constexpr char STRACE_SEES_THE_EMULATOR[] =
    "under emulation strace would see the emulator's system calls, not the tool's";

struct ToolOptions {
  std::string cwd = ".";
  long file_size_limit = -1;          // RLIMIT_FSIZE in bytes, -1 for none
  long address_space_limit = -1;      // RLIMIT_AS in bytes, -1 for none
  std::vector<std::string> prefix;    // e.g. {"strace", "-f", "-e", "inject=..."}
  long kill_after_us = -1;            // SIGKILL the run after this long, -1 for never
  const TestUser* user = nullptr;     // run as this user (as root, with setpriv), with
                                      // no supplementary groups

  // NAME=value settings for the run, made after LC_ALL=C (which keeps the
  // messages' bytes as they are in the code unless a test sets a locale).
  std::vector<std::string> environment;
};

// Runs the zorvek binary with `args` (through the emulator, if any) and
// waits for it.
ToolRun run_tool(const std::vector<std::string>& args, const ToolOptions& options = {});

// run_tool in the directory `cwd`, behind `prefix`, killed after
// `kill_after_us` microseconds unless that is -1.
ToolRun run_tool_in(const std::string& cwd, const std::vector<std::string>& args,
                    std::vector<std::string> prefix = {}, long kill_after_us = -1);

// True when a program of that name is on PATH.
bool have_program(const std::string& name);

// A command prefix that runs the tool under strace with each of `injections`
// (strace's "inject=" expressions, such as "linkat:error=EIO:when=2") applied
// only to the system calls that touch one of `names` in the directory `dir`
// (by name or through a descriptor), so that counts start at the tool's own
// calls, not the dynamic loader's.
std::vector<std::string> strace_prefix(const std::vector<std::string>& injections,
                                       const std::string& dir,
                                       const std::vector<std::string>& names);

// `err` without the notes strace itself writes there ("strace: ...").
std::string without_strace_notes(const std::string& err);

}  // namespace zorvek::testing

#endif  // ZORVEK_TESTS_TEST_SUPPORT_H_
