/*
 * Implements the system-independent test helpers: whole-file reads and writes through paths built
 * from UTF-8, directory listing, the run_tool and start_tool_in wrappers around each system's
 * start_tool, the zero_shapes fixtures, and the CR LF check for Windows standard output. It also
 * supplies its own allocate_bytes, which counts down a global budget that AllocationLimit sets, so
 * that a test can make allocations fail after a chosen number.
 */
#include "tests/test_support.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace zorvek::testing {
namespace {

namespace fs = std::filesystem;

// Allocations that may still succeed under an AllocationLimit; -1: no limit.
long allocations_left = -1;

// Names are UTF-8 on every system.
fs::path native(const std::string& path) {
  // Building the path from a u8string marks the bytes as UTF-8, so on Windows they are converted
  // to wide characters rather than read in the ANSI code page.
  return fs::path(std::u8string(path.begin(), path.end()));
}

}  // namespace

// A second limit overwrites the count, and the first destructor to run lifts the limit for both.
AllocationLimit::AllocationLimit(long allocations) { allocations_left = allocations; }

AllocationLimit::~AllocationLimit() { allocations_left = -1; }

bool two_test_users(TwoUsers* users) {
  // Evaluation stops at the first false, so without root no user is looked up or made.
  return is_root() && test_user("zvtest-owner", &users->owner) &&
         test_user("zvtest-other", &users->other);
}

int open_input(InputStream& input, const std::string& path) {
  UniqueFd file = open_for_reading(path);
  // An invalid handle is reported as -1 without touching input.
  if (!file.valid()) return -1;
  return input.open(std::move(file), path.c_str());
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream file(native(path), std::ios::binary | std::ios::trunc);
  if (!file) throw std::runtime_error("cannot create " + path);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the stream, so the state checked after close tells whether every byte reached
  // the file.
  file.close();
  if (!file) throw std::runtime_error("cannot write " + path);
}

std::vector<ZeroShape> zero_shapes() {
  const std::string text = "alpha\n beta\n";
  const std::string hole(ZERO_SHAPE_HOLE, '\0');
  // The cases assume 4096-byte blocks. 4095 zeros never fill a block. In "x" + 4096 zeros + "y"
  // the zeros cover bytes 1 to 4096, which straddle two blocks and fill neither. Cases marked true
  // all begin with the one-MiB hole.
  return {
      {"text, hole, text", text + hole + text, true},
      {"hole first", hole + text, true},
      {"hole last", text + hole, true},
      {"only zeros", hole, true},
      {"zeros shorter than a block", text + std::string(4095, '\0') + text, false},
      {"a zero block off the boundary", std::string(1, 'x') + std::string(4096, '\0') + "y", false},
      {"text ending in fewer zeros than a block", text + std::string(100, '\0'), false},
      {"one byte amid a block of zeros",
       hole + std::string(2048, '\0') + "x" + std::string(2047, '\0') + text, true},
      {"zeros up to a block's last byte", hole + std::string(4095, '\0') + "x" + text, true},
  };
}

std::string read_file(const std::string& path) {
  std::ifstream file(native(path), std::ios::binary);
  if (!file) throw std::runtime_error("cannot open " + path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
  std::error_code error;
  // symlink_status does not follow links, so a dangling link counts as present. On error the
  // status is not-found, so exists is false.
  return fs::exists(fs::symlink_status(native(path), error));
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code error;
  // A directory that cannot be opened yields an empty iterator and so an empty list.
  for (const fs::directory_entry& entry : fs::directory_iterator(native(dir), error)) {
    const std::u8string name = entry.path().filename().u8string();
    names.emplace_back(name.begin(), name.end());
  }
  // The sort compares the names' UTF-8 bytes, so upper-case ASCII names come before lower-case
  // ones.
  std::sort(names.begin(), names.end());
  return names;
}

void make_dir(const std::string& path) {
  // A directory that already exists makes create_directory return false, which is treated as a
  // failure too.
  if (!fs::create_directory(native(path))) throw std::runtime_error("cannot make " + path);
}

ToolRun run_tool(const std::vector<std::string>& args, const ToolOptions& options) {
  return start_tool(args, options).finish();
}

StartedTool start_tool_in(const std::string& cwd, const std::vector<std::string>& args,
                          std::vector<std::string> prefix, long kill_after_us) {
  ToolOptions options;
  options.cwd = cwd;
  options.prefix = std::move(prefix);
  options.kill_after_us = kill_after_us;
  return start_tool(args, options);
}

ToolRun run_tool_in(const std::string& cwd, const std::vector<std::string>& args,
                    std::vector<std::string> prefix, long kill_after_us) {
  return start_tool_in(cwd, args, std::move(prefix), kill_after_us).finish();
}

std::string text_output(const std::string& raw) {
  // Standard output on other systems is taken as it is.
  if (!ON_WINDOWS) return raw;
  std::string text;
  for (size_t i = 0; i < raw.size(); ++i) {
    // A single bare LF means the output was not written as text; returning raw makes the test's
    // comparison fail. Example: "a\r\nb\n" comes back unchanged.
    if (raw[i] == '\n') return raw;  // a line feed without its CR
    // A CR without an LF after it is kept as it is. Example: "a\r\nb\r\n" becomes "a\nb\n".
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
      text += '\n';
      ++i;
    } else {
      text += raw[i];
    }
  }
  return text;
}

}  // namespace zorvek::testing

namespace zorvek {

// In place of the product's (platform/heap.cc), for AllocationLimit.
void* allocate_bytes(size_t bytes) {
  // A count of zero fails every allocation; a negative count means no limit and goes straight to
  // malloc. Example: with AllocationLimit(2) two allocations succeed and the third returns
  // nullptr.
  if (testing::allocations_left == 0) return nullptr;
  if (testing::allocations_left > 0) --testing::allocations_left;
  return std::malloc(bytes);
}

}  // namespace zorvek
