/*
 * Implements the Windows side of the test helpers: scratch directories under the temporary path,
 * file handles wrapped in UniqueFd, and runs of zorvek.exe found beside the test program.
 * start_tool builds a quoted command line and makes two delete-on-close temporary files that
 * capture the child's standard output and error. It starts the process under a mutex so that only
 * this run inherits those handles. finish waits for the run (killing it at its deadline), hands
 * both capture handles to read_from_start and closes every handle; the destructor kills and reaps
 * a run that was never finished. The POSIX-only user, group and strace helpers answer here that
 * they are not available.
 */
#include "tests/test_support.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <stdexcept>
#include <system_error>

#include "platform/win32_support.h"

namespace zorvek::testing {
namespace {

namespace fs = std::filesystem;

std::wstring wide(const std::string& text) { return wide_from_utf8(text.data(), text.size()); }

std::string utf8(const std::wstring& text) { return utf8_from_wide(text.data(), text.size()); }

// One argument quoted the way CommandLineToArgvW and the C runtime divide
// a command line again: quotes around it, backslashes before a quote doubled.
void append_quoted(std::wstring& line, const std::wstring& argument) {
  line += L'"';
  // Counts a run of backslashes not yet written, because how many get written depends on what
  // follows them.
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Example: the argument a\"b leaves one pending backslash before the quote, which becomes
    // 1*2+1 = 3, so a\\\"b is written: two backslashes for the literal one and one escaping the
    // quote.
    if (c == L'"') backslashes = backslashes * 2 + 1;
    // Before any other character the pending backslashes mean themselves and are written
    // unchanged.
    line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  // Trailing backslashes are doubled so that the closing quote added next is not read as escaped:
  // an argument ending in one backslash ends in \\".
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// zorvek.exe lies beside the test program.
std::wstring tool_path() {
  wchar_t self[32768];
  // n is the number of characters copied, not counting the terminating null.
  const DWORD n = GetModuleFileNameW(nullptr, self, 32768);
  std::wstring path(self, n);
  // Keeps everything up to the last separator: C:\t\tests.exe gives C:\t\zorvek.exe; with no
  // separator, npos + 1 wraps to 0 and the result is plain zorvek.exe.
  return path.substr(0, path.find_last_of(L"\\/") + 1) + L"zorvek.exe";
}

// An inheritable temporary file that goes when closed.
HANDLE capture_file() {
  wchar_t directory[MAX_PATH];
  wchar_t name[MAX_PATH];
  // With unique set to 0, GetTempFileNameW creates an empty file under a fresh name, which
  // CREATE_ALWAYS below opens again and truncates.
  if (GetTempPathW(MAX_PATH, directory) == 0 || GetTempFileNameW(directory, L"run", 0, name) == 0) {
    throw std::runtime_error("no temporary file");
  }
  // bInheritHandle TRUE lets a child started with inherited handles use the file as its standard
  // output or error.
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  // Delete-on-close removes the file once the last handle to it closes, whether that is the
  // parent's or the child's.
  HANDLE file = CreateFileW(name, GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                            CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create a capture file");
  return file;
}

}  // namespace

ScratchDir::ScratchDir() {
  wchar_t base[MAX_PATH];
  if (GetTempPathW(MAX_PATH, base) == 0) throw std::runtime_error("no temporary directory");
  // The first name mixes the tick count with the process id. Each name that already exists moves
  // on to the next number, and the unsigned counter wraps around; any other failure ends the
  // search with an exception.
  for (unsigned attempt = GetTickCount() ^ GetCurrentProcessId();; ++attempt) {
    std::wstring candidate = base + std::wstring(L"zorvek-test-") + std::to_wstring(attempt);
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = utf8(candidate);
      return;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) throw std::runtime_error("cannot make a scratch dir");
  }
}

ScratchDir::~ScratchDir() {
  // Read-only files cannot be removed on Windows.
  std::error_code error;
  const fs::path root(wide(path_));
  // Errors go into error rather than being thrown, since this is a destructor. The walk stops at
  // the first error, but remove_all is still tried.
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    // Setting the attributes to normal takes the read-only flag off every entry below root before
    // remove_all.
    SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  fs::remove_all(root, error);
}

UniqueFd create_for_writing(const std::string& path) {
  // CREATE_ALWAYS empties an existing file; other handles may read it but not write it meanwhile.
  return UniqueFd(CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

UniqueFd open_for_reading(const std::string& path) {
  // Sharing everything lets a test open a file that another handle holds, renames or deletes.
  return UniqueFd(CreateFileW(wide(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

UniqueFd open_unwritable_output() {
  // NUL takes every write, so a file opened for reading alone stands in
  // for a full disk.
  wchar_t directory[MAX_PATH];
  wchar_t name[MAX_PATH];
  GetTempPathW(MAX_PATH, directory);
  GetTempFileNameW(directory, L"ro", 0, name);
  // The handle has read access only, so writes through it fail; delete-on-close removes the file
  // made by GetTempFileNameW once it closes.
  return UniqueFd(CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr));
}

// The error that writes through open_unwritable_output's handle are expected to fail with on
// Windows.
int unwritable_output_error() { return EACCES; }

// Holds the child's process handle and its standard input, output and error, which the run owns,
// plus the deadline that finish reads.
struct StartedTool::Process {
  HANDLE process = nullptr;
  HANDLE in = nullptr;
  HANDLE out = nullptr;
  HANDLE err = nullptr;
  // -1 means no deadline; any other value is in microseconds counted from started.
  long kill_after_us = -1;
  std::chrono::steady_clock::time_point started;
};

StartedTool start_tool(const std::vector<std::string>& args, const ToolOptions& options) {
  // Command prefixes such as strace have no Windows form, so a test that passes one fails at once.
  if (!options.prefix.empty()) throw std::runtime_error("no command prefixes on Windows");
  const std::wstring program = tool_path();
  std::wstring line;
  // The program path is also the line's first argument, quoted like the others.
  append_quoted(line, program);
  for (const std::string& argument : args) {
    line += L' ';
    append_quoted(line, wide(argument));
  }
  // Tests start runs from several threads at once: every inheritable handle
  // that exists while a run starts goes to that run, so each run's handles
  // are inheritable only while it alone is being started.
  static std::mutex starting;
  std::unique_lock<std::mutex> start_lock(starting);
  // The captures are made under the lock because they are inheritable from the moment they are
  // created.
  HANDLE out = capture_file();
  HANDLE err = capture_file();
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  // Standard output that takes no byte: a file open for reading alone.
  HANDLE unwritable = nullptr;
  if (options.stdout_unwritable) {
    wchar_t directory[MAX_PATH];
    wchar_t name[MAX_PATH];
    GetTempPathW(MAX_PATH, directory);
    GetTempFileNameW(directory, L"ro", 0, name);
    unwritable = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, &inherit,
                             OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  }
  // Standard input is the NUL device, so any read by the tool sees end of input at once.
  HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  // A closed output wins, then the unwritable file, and otherwise the capture file.
  startup.hStdOutput = options.stdout_closed ? nullptr : unwritable != nullptr ? unwritable : out;
  startup.hStdError = options.stderr_closed ? nullptr : err;
  PROCESS_INFORMATION process = {};
  const std::wstring cwd = wide(options.cwd);
  // wine now and then fails a start under load with an internal error, before
  // the program runs at all; such a start is simply made again.
  bool started = false;
  // At most five attempts, 100 ms apart; any error other than ERROR_INTERNAL_ERROR stops the
  // retries at once.
  for (int attempt = 0; !started && attempt < 5; ++attempt) {
    if (attempt > 0) Sleep(100);
    // TRUE passes every inheritable handle to the child; DETACHED_PROCESS starts it without a
    // console.
    started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                             DETACHED_PROCESS, nullptr, cwd.c_str(), &startup, &process);
    if (!started && GetLastError() != ERROR_INTERNAL_ERROR) break;
  }
  if (!started) {
    // Read before the CloseHandle calls, which may change the last error.
    const DWORD error = GetLastError();
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    if (unwritable != nullptr) CloseHandle(unwritable);
    throw std::runtime_error("cannot start zorvek.exe: error " + std::to_string(error));
  }
  // Once the child has its copies, the parent's handles stop being inheritable, so runs that other
  // threads start later do not receive them; only after that may the lock be released.
  for (HANDLE handle : {in, out, err}) SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
  // The child holds its own handle to the unwritable file, so the parent's copy is closed.
  if (unwritable != nullptr) CloseHandle(unwritable);
  start_lock.unlock();
  CloseHandle(process.hThread);
  auto run = std::make_unique<StartedTool::Process>();
  run->process = process.hProcess;
  run->in = in;
  run->out = out;
  run->err = err;
  run->kill_after_us = options.kill_after_us;
  run->started = std::chrono::steady_clock::now();
  return StartedTool(std::move(run));
}

StartedTool::StartedTool(std::unique_ptr<Process> process) : process_(std::move(process)) {}
StartedTool::StartedTool(StartedTool&&) noexcept = default;
StartedTool& StartedTool::operator=(StartedTool&&) noexcept = default;

// A moved-from object has no Process. Exit code 9 matches the signal 9 that finish records when it
// kills a run.
StartedTool::~StartedTool() {
  if (process_ == nullptr) return;
  TerminateProcess(process_->process, 9);
  WaitForSingleObject(process_->process, INFINITE);
  for (HANDLE handle : {process_->process, process_->in, process_->out, process_->err}) {
    CloseHandle(handle);
  }
}

// A timeout of zero only polls, so the call never blocks.
bool StartedTool::ended() { return WaitForSingleObject(process_->process, 0) == WAIT_OBJECT_0; }

ToolRun StartedTool::finish() {
  Process& process = *process_;
  ToolRun run;
  // Example: with kill_after_us of 1500000 and 200 ms gone since start, the wait lasts about 1300
  // ms; a deadline already past gives 0, which only polls.
  if (process.kill_after_us >= 0) {
    const auto deadline = process.started + std::chrono::microseconds(process.kill_after_us);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (WaitForSingleObject(process.process, static_cast<DWORD>(std::max<long long>(left.count(), 0))) ==
        WAIT_TIMEOUT) {
      TerminateProcess(process.process, 9);
      // Recorded as signal 9, like a POSIX run ended by SIGKILL, so exit_status becomes -1.
      run.signal = 9;
    }
  }
  // Also covers a process that was just terminated and a run with no deadline.
  WaitForSingleObject(process.process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.process, &code);
  run.exit_code = code;
  // Only the low byte is kept: an exit code of 0xFFFFFFFF gives exit_status 255.
  run.exit_status = run.signal != 0 ? -1 : static_cast<int>(code & 0xFF);
  run.raw_out = read_from_start(process.out);
  run.out = text_output(run.raw_out);
  run.err = read_from_start(process.err);
  for (HANDLE handle : {process.process, process.in, process.out, process.err}) CloseHandle(handle);
  // With process_ null the destructor does nothing, and finish cannot be called a second time.
  process_.reset();
  return run;
}

// None of the POSIX tools the tests use exist here, so tests that need them skip.
bool have_program(const std::string&) { return false; }

// Other users are a POSIX matter in these tests.
bool is_root() { return false; }

bool test_user(const std::string&, TestUser*) { return false; }

long test_group(const std::string&) { return -1; }

std::vector<std::string> strace_prefix(const std::vector<std::string>&, const std::string&,
                                       const std::vector<std::string>&) {
  return {};
}

std::string without_strace_notes(const std::string& err) { return err; }

}  // namespace zorvek::testing
