#include "platform/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

namespace zorvek {

int close_file_handle(FileHandle handle) { return ::close(handle) == 0 ? 0 : -1; }

int duplicate_file_handle(FileHandle handle, FileHandle* copy) {
  const int fd = ::fcntl(handle, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return -1;
  *copy = fd;
  return 0;
}

}  // namespace zorvek
