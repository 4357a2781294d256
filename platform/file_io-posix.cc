#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix_support.h"

namespace zorvek {

int open_regular_file_at(int at, const char* name, UniqueFd* out) {
  // O_NONBLOCK keeps a FIFO from hanging the open; it means nothing for the
  // regular files that pass the test below.
  UniqueFd fd(::openat(at, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return -1;
  struct stat status;
  if (::fstat(fd.get(), &status) != 0) return -1;
  if (!S_ISREG(status.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  *out = std::move(fd);
  return 0;
}

int64_t read_at(FileHandle handle, void* dest, size_t n, int64_t offset) {
  for (;;) {
    ssize_t got = ::pread(handle, dest, n, offset);
    if (got >= 0) return got;
    if (errno != EINTR) return -1;
  }
}

void advise_sequential(FileHandle handle) {
  ::posix_fadvise(handle, 0, 0, POSIX_FADV_SEQUENTIAL);
}

void advise_large_pages(void* memory, size_t n) {
#ifdef MADV_HUGEPAGE
  ::madvise(memory, n, MADV_HUGEPAGE);
#else
  (void)memory;
  (void)n;
#endif
}

int64_t write_some(FileHandle handle, const void* bytes, size_t n) {
  for (;;) {
    ssize_t written = ::write(handle, bytes, n);
    if (written >= 0) return written;
    if (errno != EINTR) return -1;
  }
}

int skip_ahead(FileHandle handle, size_t n) {
  return ::lseek(handle, static_cast<off_t>(n), SEEK_CUR) < 0 ? -1 : 0;
}

int set_size(FileHandle handle, int64_t size) {
  for (;;) {
    if (::ftruncate(handle, static_cast<off_t>(size)) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

bool leaves_holes() { return true; }

void start_writeback(FileHandle handle, int64_t offset, int64_t n) {
  ::sync_file_range(handle, offset, n, SYNC_FILE_RANGE_WRITE);
}

// fdatasync is not enough: the size must be durable too.
int sync_handle(FileHandle handle) { return ::fsync(handle) == 0 ? 0 : -1; }

int sync_data(FileHandle handle) { return ::fdatasync(handle) == 0 ? 0 : -1; }

// Linux waits for a file's write-back without holding off its writers.
bool can_sync_beside_writes() { return true; }

}  // namespace zorvek
