// Shared by the fuzz targets: the input bytes as a regular file that an
// InputStream can read, made once and rewritten for every input.
#ifndef ZORVEK_FUZZ_FUZZ_INPUT_H_
#define ZORVEK_FUZZ_FUZZ_INPUT_H_

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string>

#include "platform/input_stream.h"
#include "platform/unique_fd.h"

namespace zorvek::fuzzing {

// A memory file holding the bytes; its /proc path opens like any file, so
// each input is read through a descriptor of its own from offset 0.
class FuzzFile {
 public:
  FuzzFile() : fd_(::memfd_create("fuzz-input", 0)) {
    if (fd_ < 0) std::abort();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  // The file, now holding `bytes`, opened anew for reading.
  UniqueFd fill(const unsigned char* bytes, size_t size) {
    if (::ftruncate(fd_, 0) != 0) std::abort();
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::pwrite(fd_, bytes + done, size - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
    UniqueFd opened(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!opened.valid()) std::abort();
    return opened;
  }

 private:
  int fd_;
  std::string path_;
};

// A window size from one control byte: mostly tiny windows, so that lines
// and records fall across window edges, sometimes the default.
inline size_t window_from(unsigned char control) {
  return control >= 0xF0 ? InputStream::DEFAULT_WINDOW_SIZE : 1 + control % 97;
}

}  // namespace zorvek::fuzzing

#endif  // ZORVEK_FUZZ_FUZZ_INPUT_H_
