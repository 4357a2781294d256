// Fuzz target: the scanner against the plain model of the sort. The first
// byte picks the input window's size; the rest is the listing. Every input
// must end well with exactly the model's bytes, or at the entry limit with
// the model's bytes up to the full block; the scanner prints nothing.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/fuzz_input.h"
#include "listing/scanner.h"
#include "platform/output_stream.h"
#include "tests/listing_model.h"
#include "tests/stdout_capture.h"

namespace {

std::string read_back(int fd) {
  std::string bytes;
  char chunk[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
    if (n < 0) std::abort();
    if (n == 0) return bytes;
    bytes.append(chunk, static_cast<size_t>(n));
    at += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size < 1) return 0;
  static zorvek::fuzzing::FuzzFile file;
  static auto table = std::make_unique<zorvek::EntryTable>();
  const std::string listing(reinterpret_cast<const char*>(data + 1), size - 1);
  zorvek::InputStream input(zorvek::fuzzing::window_from(data[0]));
  if (input.open(file.fill(data + 1, size - 1), "listing") != 0) std::abort();
  const int out_fd = ::memfd_create("fuzz-output", 0);
  if (out_fd < 0) std::abort();
  zorvek::OutputStream output(zorvek::UniqueFd(::dup(out_fd)), 1 + data[0] % 200u);

  zorvek::testing::StdoutCapture capture;
  const zorvek::ScanResult result = zorvek::scan_listing(*table, input, output);
  const std::string messages = capture.take();
  if (output.close() != 0) std::abort();
  const std::string written = read_back(out_fd);
  ::close(out_fd);

  const zorvek::testing::ModelSort expected = zorvek::testing::model_sort(listing);
  const zorvek::ScanResult expected_result =
      expected.too_many_entries ? zorvek::ScanResult::TOO_MANY_ENTRIES : zorvek::ScanResult::OK;
  if (result != expected_result || !messages.empty()) std::abort();
  if (written != expected.output) std::abort();
  return 0;
}
