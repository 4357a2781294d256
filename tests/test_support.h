// Helpers for tests that work on real files: scratch directories, whole-file
// reads and writes, capture of standard output, and runs of the real binary.
// The same interface on every system; test_support-posix.cc and
// test_support-win32.cc hold what differs.
#ifndef ZORVEK_TESTS_TEST_SUPPORT_H_
#define ZORVEK_TESTS_TEST_SUPPORT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/input_stream.h"
#include "platform/unique_fd.h"
#include "tests/stdout_capture.h"

namespace zorvek::testing {

#ifdef _WIN32
inline constexpr bool ON_WINDOWS = true;
inline constexpr char SEPARATOR = '\\';
#else
inline constexpr bool ON_WINDOWS = false;
inline constexpr char SEPARATOR = '/';
#endif

// Fixtures the end-to-end tests share. The temporary file's name, spelled
// out here rather than taken from the product, so that a changed name fails.
inline const std::string TEMP = "ZORVEK.$$$";
// A small listing with CR LF line ends, and the same sorted.
inline const std::string CRLF_UNSORTED =
    "  Liste\r\nzeta Z\r\nalpha A\r\n  more A\r\n\r\ngamma\r\nbeta\r\n";
inline const std::string CRLF_SORTED =
    "  Liste\r\nalpha A\r\n  more A\r\nzeta Z\r\n\r\nbeta\r\ngamma\r\n";
// A small listing with LF line ends, and the same sorted (head line and
// separator rewritten with CR LF).
inline const std::string LF_UNSORTED = "  Index\nzeta Z\nalpha A\n  more A\n\ngamma\nbeta\n";
inline const std::string LF_SORTED = "  Index\r\nalpha A\n  more A\nzeta Z\n\r\nbeta\ngamma\n";
// What a successful run on LIST prints.
inline const std::string SUCCESS_OUT = "Sicherungskopie: LIST.BAK\nSortierung erfolgreich.\n\n";

// A fresh directory under the system's temporary directory, removed with
// all it holds when the object goes (immutable flags and read-only
// attributes are cleared first).
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  // path(), the system's separator, name.
  std::string at(const std::string& name) const { return path_ + SEPARATOR + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
// True when anything (also a dangling link) is under `path`.
bool exists(const std::string& path);
// The names in `dir`, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string& dir);
void make_dir(const std::string& path);

// A new (or emptied) file for an OutputStream.
UniqueFd create_for_writing(const std::string& path);
// The existing file `path` opened for reading (invalid when it cannot be).
UniqueFd open_for_reading(const std::string& path);
// Opens `input` on the file `path`, named `path` in its messages: 0, or -1.
int open_input(InputStream& input, const std::string& path);
// A file whose every write fails: /dev/full (ENOSPC) on Linux; on Windows a
// handle opened without write access (EACCES).
UniqueFd open_unwritable_output();
// The error those writes fail with.
int unwritable_output_error();

// Bytes with zeros where a writer that leaves whole blocks of zeros as
// holes can go wrong: a hole of ZERO_SHAPE_HOLE bytes (`has_hole`: a file
// of them may take less than half its room) or only zeros that are no
// whole block, or whole blocks that are zeros but for one byte.
struct ZeroShape {
  const char* name;
  std::string bytes;
  bool has_hole;
};
inline constexpr size_t ZERO_SHAPE_HOLE = size_t{1} << 20;
std::vector<ZeroShape> zero_shapes();

// While an AllocationLimit lives, the next `allocations` heap allocations
// of the product's code (allocate_array, BufferMemory) succeed as usual and
// every later one fails, as when memory has run out. The tests link an
// allocate_bytes of their own in place of the product's for it
// (platform/heap.h). Limits do not nest; one thread.
class AllocationLimit {
 public:
  explicit AllocationLimit(long allocations);
  ~AllocationLimit();
  AllocationLimit(const AllocationLimit&) = delete;
  AllocationLimit& operator=(const AllocationLimit&) = delete;
};

struct ToolRun {
  int exit_status = -1;   // 0..255 (on Windows the exit code's low byte), -1 when killed
  uint32_t exit_code = 0; // the full exit code (Windows: -1 reads 0xFFFFFFFF)
  int signal = 0;         // the signal that ended it, if any
  std::string out;        // standard output, bytes (on Windows with CR LF read as LF)
  std::string raw_out;    // standard output exactly as written
  std::string err;        // standard error, bytes
};

// A user of this machine for tests that need more than one (POSIX only).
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

// The users of the tests of listings and directories that others share:
// the listing's owner, who runs the tool, and another user.
struct TwoUsers {
  TestUser owner;
  TestUser other;
};

// Finds or makes both (as root only). True on success.
bool two_test_users(TwoUsers* users);

// Declares `users`, both of them, or skips the test where they cannot be had.
#define REQUIRE_TWO_USERS(users)                                                   \
  ::zorvek::testing::TwoUsers users;                                               \
  if (!::zorvek::testing::two_test_users(&users))                                  \
  GTEST_SKIP() << "needs root to make users and run as them"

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

// Skips the test where strace cannot trace the tool: under emulation, or
// where strace is not installed.
#define REQUIRE_STRACE()                                                                 \
  if (::zorvek::testing::UNDER_EMULATION)                                                \
    GTEST_SKIP() << ::zorvek::testing::STRACE_SEES_THE_EMULATOR;                         \
  if (!::zorvek::testing::have_program("strace")) GTEST_SKIP() << "strace is not installed"

struct ToolOptions {
  std::string cwd = ".";
  long file_size_limit = -1;          // RLIMIT_FSIZE in bytes, -1 for none (POSIX only)
  long address_space_limit = -1;      // RLIMIT_AS in bytes, -1 for none (POSIX only)
  std::vector<std::string> prefix;    // e.g. {"strace", "-f", "-e", "inject=..."} (POSIX only)
  long kill_after_us = -1;            // kill the run after this long, -1 for never
  const TestUser* user = nullptr;     // run as this user (as root, with setpriv), with
                                      // no supplementary groups (POSIX only)
  // Standard output and standard error: captured (as ToolRun shows them)
  // unless closed (on Windows: no handle, as for a program started without
  // a console), or (standard output) unwritable: every write fails, as
  // through open_unwritable_output.
  bool stdout_closed = false;
  bool stderr_closed = false;
  bool stdout_unwritable = false;

  // NAME=value settings for the run, made after LC_ALL=C (which keeps the
  // messages' bytes as they are in the code unless a test sets a locale).
  std::vector<std::string> environment;
};

// A run of the zorvek binary that has been started and not yet waited for.
// A test that acts while a run goes on starts it this way, never from a
// thread of its own: under qemu's user mode a process forked while the test
// has other threads can hang for good before its program starts.
class StartedTool {
 public:
  struct Process;  // what each system keeps of the run
  explicit StartedTool(std::unique_ptr<Process> process);
  StartedTool(StartedTool&&) noexcept;
  StartedTool& operator=(StartedTool&&) noexcept;
  // A run not yet finished is killed and waited for.
  ~StartedTool();
  // True once the run has ended (it is reaped, not waited for).
  bool ended();
  // Waits for the run to end (killing it once the options' kill_after_us
  // have passed since its start) and returns what it did. Once only.
  ToolRun finish();

 private:
  std::unique_ptr<Process> process_;
};

// Starts the zorvek binary with `args` (through the emulator, if any).
StartedTool start_tool(const std::vector<std::string>& args, const ToolOptions& options = {});

// start_tool, then finish.
ToolRun run_tool(const std::vector<std::string>& args, const ToolOptions& options = {});

// start_tool in the directory `cwd`, behind `prefix`, to be killed after
// `kill_after_us` microseconds (unless it ended before, or that is -1).
StartedTool start_tool_in(const std::string& cwd, const std::vector<std::string>& args,
                          std::vector<std::string> prefix = {}, long kill_after_us = -1);

// start_tool_in, then finish.
ToolRun run_tool_in(const std::string& cwd, const std::vector<std::string>& args,
                    std::vector<std::string> prefix = {}, long kill_after_us = -1);

// On Windows standard output is a text stream: every LF must come as CR LF.
// Returns `raw` with each CR LF read as LF when that holds, else `raw`
// unchanged (so a comparison with the expected LF text fails).
std::string text_output(const std::string& raw);

// True when a program of that name is on PATH (always false on Windows,
// which runs none of the POSIX tools the tests use).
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
