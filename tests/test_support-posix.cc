/*
 * Helpers for end-to-end tests on POSIX: scratch directories removed with their contents, opening
 * files, system users and groups, and start_tool. start_tool builds the command line (setpriv for
 * another user, then the prefix, then the emulator's words, then the binary and its arguments) and
 * the environment before it forks. The child then sets limits and standard streams and executes
 * the tool. The child's standard output and error go to anonymous memory files, which finish()
 * reads after the child is reaped. StartedTool owns the pid and both descriptors, and it kills and
 * reaps a child that is still running when it is destroyed.
 */
#include "tests/test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace zorvek::testing {
namespace {

int new_memfd(const char* name) {
  int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  return fd;
}

}  // namespace

// mkdtemp fills in the XXXXXX of the pattern in place, so path_ holds the directory it made; the
// base is TMPDIR, or /tmp when TMPDIR is unset or empty.
ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/zorvek-test-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // The immutable flag is cleared first because rm cannot remove immutable files; output is
  // discarded, and a failure leaves the directory behind.
  std::string command = "chattr -R -i '" + path_ + "' >/dev/null 2>&1; rm -rf '" + path_ + "'";
  if (std::system(command.c_str()) != 0) {
    // Leave it; a test directory in /tmp is no harm.
  }
}

UniqueFd create_for_writing(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

UniqueFd open_for_reading(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// Writes to /dev/full fail with ENOSPC, which is the errno that unwritable_output_error reports.
UniqueFd open_unwritable_output() { return UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC)); }

int unwritable_output_error() { return ENOSPC; }

bool is_root() { return ::geteuid() == 0; }

// The user is created, with its own group and no login shell, only when getpwnam finds none. The
// entry is then read again, giving false when useradd fails or the user is still missing.
bool test_user(const std::string& name, TestUser* user) {
  if (::getpwnam(name.c_str()) == nullptr) {
    const std::string command = "useradd --system --no-create-home --user-group --shell /usr/sbin/nologin '" +
                                name + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return false;
  }
  const struct passwd* entry = ::getpwnam(name.c_str());
  if (entry == nullptr) return false;
  user->name = name;
  user->uid = entry->pw_uid;
  user->gid = entry->pw_gid;
  return true;
}

// The same pattern for a group: the result is -1 when groupadd fails or the group is still missing
// afterwards, and its gid otherwise.
long test_group(const std::string& name) {
  if (::getgrnam(name.c_str()) == nullptr) {
    const std::string command = "groupadd --system '" + name + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return -1;
  }
  const struct group* entry = ::getgrnam(name.c_str());
  return entry == nullptr ? -1 : static_cast<long>(entry->gr_gid);
}

namespace {

// The tool's binary where any user may run it: the build tree may lie in a
// directory other users cannot enter.
const std::string& binary_for_all_users() {
  // Static locals, so the copy is made once, on the first call, and the directory lasts until the
  // process exits. If the initializer throws, a later call tries again.
  static ScratchDir dir;
  static const std::string path = [] {
    const std::string copy = dir.at("zorvek");
    const std::string command = "cp '" + std::string(ZORVEK_BINARY) + "' '" + copy + "'";
    if (std::system(command.c_str()) != 0 || ::chmod(dir.path().c_str(), 0755) != 0 ||
        ::chmod(copy.c_str(), 0755) != 0) {
      throw std::runtime_error("cannot copy the binary for other users");
    }
    return copy;
  }();
  return path;
}

// `name` as execvp would find it: itself when it has a slash, else the
// first executable file of that name on PATH (or the name unchanged).
std::string program_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
  // An empty entry (colon == from) means the current directory. Example: for PATH "a::b" the
  // candidates are a/name, ./name and b/name, and the loop stops once from is 5.
  for (size_t from = 0; from <= dirs.size();) {
    const size_t colon = std::min(dirs.find(':', from), dirs.size());
    const std::string dir = colon > from ? dirs.substr(from, colon - from) : ".";
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    from = colon + 1;
  }
  return name;
}

// This process's environment with each NAME=VALUE of `settings` put in
// (replacing NAME's value, later settings over earlier ones).
std::vector<std::string> environment_with(const std::vector<std::string>& settings) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) result.emplace_back(*entry);
  for (const std::string& setting : settings) {
    // name keeps its '=', so a setting for LC_ALL does not also erase an entry such as LC_ALL_X.
    const std::string name = setting.substr(0, setting.find('=') + 1);
    std::erase_if(result, [&](const std::string& have) { return have.compare(0, name.size(), name) == 0; });
    result.push_back(setting);
  }
  return result;
}

}  // namespace

// kill_after_us below zero means there is no deadline. ended turns true once waitpid has reaped
// the child; from then on wait_status holds the child's status.
struct StartedTool::Process {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
  long kill_after_us = -1;
  std::chrono::steady_clock::time_point started;
  int wait_status = 0;
  bool ended = false;
};

StartedTool start_tool(const std::vector<std::string>& args, const ToolOptions& options) {
  std::vector<std::string> command;
  if (options.user != nullptr) {
    command = {"setpriv", "--reuid=" + std::to_string(options.user->uid),
               "--regid=" + std::to_string(options.user->gid), "--clear-groups", "--"};
  }
  command.insert(command.end(), options.prefix.begin(), options.prefix.end());
#ifdef ZORVEK_EMULATOR
  const std::string emulator = ZORVEK_EMULATOR;
  // Splits the emulator string at spaces and skips empty words, so "a  b" gives the two words a
  // and b.
  for (size_t from = 0; from < emulator.size();) {
    const size_t space = std::min(emulator.find(' ', from), emulator.size());
    if (space > from) command.push_back(emulator.substr(from, space - from));
    from = space + 1;
  }
#endif
  // Another user gets the copy that every user can run.
  command.push_back(options.user != nullptr ? binary_for_all_users() : std::string(ZORVEK_BINARY));
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);

  // Everything the child needs is made here: between fork and exec it
  // makes system calls only, as a child of a threaded process must.
  const std::string program = program_path(command[0]);
  // LC_ALL=C comes before the caller's settings, so options.environment can override it, because a
  // later setting replaces an earlier one.
  std::vector<std::string> settings = {"LC_ALL=C"};
  // LeakSanitizer cannot work under ptrace; leaks are checked in the runs
  // without a tracer.
  if (!options.prefix.empty()) settings.push_back("ASAN_OPTIONS=detect_leaks=0");
  settings.insert(settings.end(), options.environment.begin(), options.environment.end());
  std::vector<std::string> environment = environment_with(settings);
  std::vector<char*> envp;
  for (auto& setting : environment) envp.push_back(setting.data());
  envp.push_back(nullptr);

  // The memfds are close-on-exec, but the copies that dup2 puts on 1 and 2 do not carry that flag,
  // so only those copies reach the tool.
  int out_fd = new_memfd("out");
  int err_fd = new_memfd("err");
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // 126 marks a child that could not be prepared and 127 an execve that failed, so both differ
    // from the tool's own statuses such as 0 and 255.
    if (::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    // The soft and hard limits are both set, so the tool cannot raise them; a value of -1 leaves
    // the inherited limit in place.
    if (options.file_size_limit >= 0) {
      struct rlimit limit = {static_cast<rlim_t>(options.file_size_limit),
                             static_cast<rlim_t>(options.file_size_limit)};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.address_space_limit >= 0) {
      struct rlimit limit = {static_cast<rlim_t>(options.address_space_limit),
                             static_cast<rlim_t>(options.address_space_limit)};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    if (options.stdout_unwritable) {
      const int file_fd = ::open("/dev/full", O_WRONLY);
      if (file_fd < 0) ::_exit(126);
      ::dup2(file_fd, 1);
      ::close(file_fd);
    } else {
      ::dup2(out_fd, 1);
    }
    ::dup2(err_fd, 2);
    // If open returned 0, 1 or 2, that number has already been reused by dup2, so only a higher
    // descriptor is closed.
    if (null_fd > 2) ::close(null_fd);
    // These closes come after the dup2 calls, so descriptor 1 or 2 is free for the tool's first
    // opens to take, which the closed-stream tests check.
    if (options.stdout_closed) ::close(1);
    if (options.stderr_closed) ::close(2);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  auto process = std::make_unique<StartedTool::Process>();
  process->pid = pid;
  process->out_fd = out_fd;
  process->err_fd = err_fd;
  process->kill_after_us = options.kill_after_us;
  process->started = std::chrono::steady_clock::now();
  return StartedTool(std::move(process));
}

StartedTool::StartedTool(std::unique_ptr<Process> process) : process_(std::move(process)) {}
StartedTool::StartedTool(StartedTool&&) noexcept = default;
StartedTool& StartedTool::operator=(StartedTool&&) noexcept = default;

// A handle that was moved from, or already finished, holds null. Otherwise a child still running
// is killed and reaped, retrying waitpid on EINTR.
StartedTool::~StartedTool() {
  if (process_ == nullptr) return;
  if (!ended()) {
    ::kill(process_->pid, SIGKILL);
    while (::waitpid(process_->pid, &process_->wait_status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(process_->out_fd);
  ::close(process_->err_fd);
}

// WNOHANG polls without blocking; once the child is reaped, the flag stays set and this pid is not
// waited on again.
bool StartedTool::ended() {
  if (!process_->ended) {
    process_->ended = ::waitpid(process_->pid, &process_->wait_status, WNOHANG) == process_->pid;
  }
  return process_->ended;
}

ToolRun StartedTool::finish() {
  Process& process = *process_;
  if (process.kill_after_us >= 0) {
    // Killed once the time is up, unless it ended before.
    const auto deadline = process.started + std::chrono::microseconds(process.kill_after_us);
    // Polls about once a millisecond and never sleeps past the deadline. Example: with
    // kill_after_us 2500 the loop polls roughly three times before SIGKILL is sent.
    while (!ended() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(1), deadline - std::chrono::steady_clock::now()));
    }
    if (!ended()) ::kill(process.pid, SIGKILL);
  }
  while (!process.ended && ::waitpid(process.pid, &process.wait_status, 0) < 0) {
  }
  process.ended = true;
  ToolRun run;
  // exit_status is set only when the child exits normally; a killed child gets signal instead.
  if (WIFEXITED(process.wait_status)) {
    run.exit_status = WEXITSTATUS(process.wait_status);
    run.exit_code = static_cast<uint32_t>(run.exit_status);
  }
  if (WIFSIGNALED(process.wait_status)) run.signal = WTERMSIG(process.wait_status);
  // The child's writes moved the shared file offset to the end, so both files are read again from
  // offset 0.
  run.raw_out = read_from_start(process.out_fd);
  run.out = run.raw_out;
  run.err = read_from_start(process.err_fd);
  ::close(process.out_fd);
  ::close(process.err_fd);
  // The handle is now empty, so the destructor does nothing; finish is meant to be called once.
  process_.reset();
  return run;
}

bool have_program(const std::string& name) {
  std::string command = "command -v '" + name + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

std::vector<std::string> strace_prefix(const std::vector<std::string>& injections,
                                       const std::string& dir,
                                       const std::vector<std::string>& names) {
  // -f follows forks, and -o /dev/null discards the trace; each -P limits the tracing, and so the
  // injection, to calls on that path.
  std::vector<std::string> prefix = {"strace", "-f", "-o", "/dev/null"};
  // The name as the tool passes it matches calls by name; the full path
  // matches calls on a descriptor, also for files made after strace starts.
  for (const std::string& name : names) {
    // Example: names {"sub", "."} with dir /t give -P sub -P /t/sub -P . -P /t.
    for (const std::string& path : {name, name == "." ? dir : dir + "/" + name}) {
      prefix.push_back("-P");
      prefix.push_back(path);
    }
  }
  for (const std::string& injection : injections) {
    prefix.push_back("-e");
    // Example: "renameat2:error=EROFS:when=2" makes the second renameat2 call fail with EROFS.
    prefix.push_back("inject=" + injection);
  }
  return prefix;
}

// Drops each line that starts with "strace: " and keeps every other line with its newline; a last
// line without a newline is kept as it is.
std::string without_strace_notes(const std::string& err) {
  std::string kept;
  size_t from = 0;
  while (from < err.size()) {
    size_t end = err.find('\n', from);
    end = end == std::string::npos ? err.size() : end + 1;
    if (err.compare(from, 8, "strace: ") != 0) kept += err.substr(from, end - from);
    from = end;
  }
  return kept;
}

}  // namespace zorvek::testing
