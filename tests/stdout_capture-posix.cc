#include "tests/stdout_capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace zorvek::testing {
namespace {

// What is captured is compared byte for byte with the texts in the code, so
// the process shows its messages as in the C locale, whatever the caller's
// locale; this runs before main, before the first message picks its
// character set.
[[maybe_unused]] const bool c_locale_pinned = ::setenv("LC_ALL", "C", 1) == 0;

}  // namespace

std::string read_from_start(int fd) {
  std::string bytes;
  char chunk[65536];
  ::lseek(fd, 0, SEEK_SET);
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  return bytes;
}

StdoutCapture::StdoutCapture() {
  std::fflush(stdout);
  saved_fd_ = ::dup(1);
  capture_fd_ = ::memfd_create("stdout", MFD_CLOEXEC);
  if (capture_fd_ < 0) std::abort();
  ::dup2(capture_fd_, 1);
}

std::string StdoutCapture::take() {
  std::fflush(stdout);
  ::dup2(saved_fd_, 1);
  taken_ = true;
  return read_from_start(capture_fd_);
}

StdoutCapture::~StdoutCapture() {
  if (!taken_) take();
  ::close(saved_fd_);
  ::close(capture_fd_);
}

}  // namespace zorvek::testing
