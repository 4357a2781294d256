#include "platform/file_system.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_access.h"
#include "platform/heap.h"
#include "platform/posix_support.h"

namespace zorvek {
namespace {

int64_t nanoseconds(const struct timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

FileState state_from(const struct stat& status) {
  FileState state;
  state.device = status.st_dev;
  state.inode = status.st_ino;
  state.size = status.st_size;
  state.modified_ns = nanoseconds(status.st_mtim);
  state.changed_ns = nanoseconds(status.st_ctim);
  state.links = status.st_nlink;
  state.regular = S_ISREG(status.st_mode);
  state.directory = S_ISDIR(status.st_mode);
  return state;
}

// Errors of link(2) that mean "not this way" rather than a broken system:
// no hard links on this file system, another file system, a link that
// protected_hardlinks forbids, no /proc to reach a descriptor by name.
bool link_refused(int error_number) {
  return error_number == EPERM || error_number == EACCES || error_number == EXDEV ||
         error_number == EOPNOTSUPP || error_number == EMLINK || error_number == ENOSYS ||
         error_number == ENOENT;
}

NameResult link_result(int result) {
  if (result == 0) return NameResult::DONE;
  if (errno == EEXIST) return NameResult::TAKEN;
  return link_refused(errno) ? NameResult::REFUSED : NameResult::FAILED;
}

// The byte a run locks in its temporary file besides the flock on the whole
// file, far past any content. A Windows run takes an exclusive record lock
// there, and wine and file servers (Samba) hold such locks as POSIX record
// locks, which flock does not see: with a record lock as well, runs of both
// kinds in one directory take turns.
constexpr off_t RUN_LOCK_OFFSET = off_t{1} << 40;

// Takes the run's lock on `fd`, waiting while another run holds it: the
// flock, then an open-file record lock on RUN_LOCK_OFFSET. The record lock
// is a read lock, on the run's own file (`own`) as on a file waited for
// (open for reading only): it keeps a Windows run's exclusive lock out and
// waits for one, while runs of this kind take turns through the flock. An
// exclusive one would conflict with the run's own flock where that is a
// record lock itself (SMB mounts). On NFS, flock is a record lock on the
// whole file and a descriptor open for reading takes only a shared one;
// that is taken there. Where record locks are not to be had (older
// kernels, a mount without a lock service), the flock alone serves. 0, or
// -1.
int lock_run_file(int fd, bool own) {
  int operation = LOCK_EX;
  while (::flock(fd, operation) != 0) {
    if (errno == EBADF && !own && operation == LOCK_EX) {
      operation = LOCK_SH;
      continue;
    }
    if (errno != EINTR) return -1;
  }
  struct flock record = {};
  record.l_type = F_RDLCK;
  record.l_whence = SEEK_SET;
  record.l_start = RUN_LOCK_OFFSET;
  record.l_len = 1;
  while (::fcntl(fd, F_OFD_SETLKW, &record) != 0) {
    if (errno == EINVAL || errno == ENOLCK || errno == EOPNOTSUPP) return 0;
    if (errno != EINTR) return -1;
  }
  return 0;
}

// Writes all `n` bytes at `bytes` to `fd`.
int write_all(int fd, const unsigned char* bytes, size_t n) {
  while (n > 0) {
    const ssize_t written = ::write(fd, bytes, n);
    if (written < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (written == 0) {
      errno = ENOSPC;
      return -1;
    }
    bytes += written;
    n -= static_cast<size_t>(written);
  }
  return 0;
}

// Copies every byte of `from` (from its start, whatever its position) to
// the empty file `to`.
int copy_bytes(int from, int to) {
  off_t offset = 0;
  // In-kernel copying first; it may be refused between some file systems.
  for (;;) {
    const ssize_t copied = ::copy_file_range(from, &offset, to, nullptr, size_t{1} << 30, 0);
    if (copied == 0) return 0;
    if (copied > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return -1;
    break;
  }
  constexpr size_t PIECE = size_t{1} << 16;
  HeapArray<unsigned char> buffer = allocate_array<unsigned char>(PIECE);
  if (!buffer) {
    errno = ENOMEM;
    return -1;
  }
  for (;;) {
    const ssize_t got = ::pread(from, buffer.get(), PIECE, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) return 0;
    if (write_all(to, buffer.get(), static_cast<size_t>(got)) != 0) return -1;
    offset += got;
  }
}

}  // namespace

int state_of(const UniqueFd& file, FileState* state) {
  struct stat status;
  if (::fstat(file.get(), &status) != 0) return -1;
  *state = state_from(status);
  return 0;
}

void split_path(const std::string& path, std::string* directory, std::string* name) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    directory->assign(1, '.');
    *name = path;
    return;
  }
  // The root keeps its slash; any other directory part loses the last one.
  directory->assign(path, 0, slash == 0 ? 1 : slash);
  name->assign(path, slash + 1, std::string::npos);
}

int Directory::open(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  readable_ = fd.valid();
  // A directory that may be written and searched but not read still takes
  // every operation relative to it; only its own sync needs another way.
  if (!fd.valid() && errno == EACCES) fd.reset(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return -1;
  fd_ = std::move(fd);
  return 0;
}

int Directory::state(FileState* state) const { return state_of(fd_, state); }

int state_at(const Directory& dir, const char* name, bool follow_link, FileState* state) {
  struct stat status;
  if (::fstatat(dir.handle().get(), name, &status, follow_link ? 0 : AT_SYMLINK_NOFOLLOW) == 0) {
    *state = state_from(status);
    return 1;
  }
  return errno == ENOENT ? 0 : -1;
}

int open_for_reading_at(const Directory& dir, const char* name, UniqueFd* file) {
  return open_regular_file_at(dir.handle().get(), name, file);
}

int create_run_file(const Directory& dir, const char* name, const FileState& keep,
                    UniqueFd* file) {
  const int at = dir.handle().get();
  // Each turn either creates the file, or waits for the run that holds the
  // name, or removes a leftover; someone who keeps swapping the name cannot
  // keep the run here for ever.
  for (int turn = 0; turn < 1000; ++turn) {
    UniqueFd fd(::openat(at, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                         0600));
    if (fd.valid()) {
      if (lock_run_file(fd.get(), true) != 0) {
        const int saved = errno;
        remove_if_same(dir, name, fd);
        errno = saved;
        return -1;
      }
      // Another run may have taken this new file for a leftover and removed
      // it before the lock was had; then the name is not ours.
      if (still_named(dir, name, fd)) {
        *file = std::move(fd);
        return 0;
      }
      continue;
    }
    if (errno != EEXIST) return -1;

    struct stat there;
    if (::fstatat(at, name, &there, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return -1;
    }
    if (S_ISDIR(there.st_mode)) {
      errno = EISDIR;
      return -1;
    }
    if (there.st_dev == keep.device && there.st_ino == keep.inode && there.st_nlink == 1) {
      errno = EEXIST;  // the listing's only name: never removed
      return -1;
    }
    // A run's own file is a regular file with one name. A run that is still
    // going holds a lock on it: wait for that run by taking the lock through
    // a descriptor opened for reading only (nothing is read or written
    // through it). A file of another user that cannot be opened, like
    // anything else under the name, is a leftover.
    UniqueFd held;
    if (S_ISREG(there.st_mode) && there.st_nlink == 1) {
      held.reset(::openat(at, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (!held.valid() && errno == ENOENT) continue;
      if (!held.valid() && errno != EACCES && errno != EPERM) return -1;
    }
    if (held.valid()) {
      struct stat opened;
      if (::fstat(held.get(), &opened) != 0) return -1;
      if (opened.st_dev != there.st_dev || opened.st_ino != there.st_ino) continue;  // swapped
      if (lock_run_file(held.get(), false) != 0) return -1;
      // The run that held it ended; when it removed its file, start again.
      if (!still_named(dir, name, held)) continue;
    }
    if (::unlinkat(at, name, 0) != 0 && errno != ENOENT) return -1;
  }
  errno = EAGAIN;
  return -1;
}

NameResult link_open_file(const UniqueFd& file, const Directory& dir, const char* name) {
  // Linking a descriptor itself needs a privilege; its /proc name does not.
  if (::linkat(file.get(), "", dir.handle().get(), name, AT_EMPTY_PATH) == 0) {
    return NameResult::DONE;
  }
  if (errno == EEXIST || (errno != ENOENT && errno != EPERM && errno != EACCES)) {
    return link_result(-1);
  }
  char proc_name[64];
  std::snprintf(proc_name, sizeof proc_name, "/proc/self/fd/%d", file.get());
  return link_result(
      ::linkat(AT_FDCWD, proc_name, dir.handle().get(), name, AT_SYMLINK_FOLLOW));
}

NameResult link_at(const Directory& dir, const char* from, const char* to) {
  return link_result(::linkat(dir.handle().get(), from, dir.handle().get(), to, 0));
}

NameResult copy_open_file(const UniqueFd& source, const Directory& dir, const char* name) {
  UniqueFd copy(::openat(dir.handle().get(), name,
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!copy.valid()) return errno == EEXIST ? NameResult::TAKEN : NameResult::FAILED;
  if (copy_bytes(source.get(), copy.get()) != 0 || copy_access(source, copy) != 0 ||
      ::fsync(copy.get()) != 0) {
    const int saved = errno;
    remove_if_same(dir, name, copy);
    errno = saved;
    return NameResult::FAILED;
  }
  if (copy.close() != 0) {
    const int saved = errno;
    ::unlinkat(dir.handle().get(), name, 0);  // made by this call a moment ago
    errno = saved;
    return NameResult::FAILED;
  }
  return NameResult::DONE;
}

// POSIX names are exact: the name given is the entry's own.
std::string stored_name(const Directory&, const char* name, const UniqueFd&) { return name; }

int rename_at(const Directory& dir, const char* from, const char* to) {
  return ::renameat(dir.handle().get(), from, dir.handle().get(), to) == 0 ? 0 : -1;
}

int remove_at(const Directory& dir, const char* name) {
  return ::unlinkat(dir.handle().get(), name, 0) == 0 ? 0 : -1;
}

int sync_directory(const Directory& dir, const char* name_inside) {
  if (dir.readable_) return ::fsync(dir.fd_.get()) == 0 ? 0 : -1;
  // A directory held for searching alone cannot be synced itself; any file
  // in it leads to its file system.
  UniqueFd file(::openat(dir.fd_.get(), name_inside,
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) return -1;
  return ::syncfs(file.get()) == 0 ? 0 : -1;
}

int sync_file(const UniqueFd& file) { return ::fsync(file.get()) == 0 ? 0 : -1; }

}  // namespace zorvek
