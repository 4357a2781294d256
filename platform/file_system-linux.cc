#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "platform/file_access.h"
#include "platform/file_io.h"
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
  state.mode = status.st_mode & 07777;
  state.owner = status.st_uid;
  state.group = status.st_gid;
  state.regular = S_ISREG(status.st_mode);
  state.directory = S_ISDIR(status.st_mode);
  state.link = S_ISLNK(status.st_mode);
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

int link_result(int result) {
  if (result == 0) return 0;
  if (errno != EEXIST && link_refused(errno)) errno = NOT_SUPPORTED;
  return -1;
}

// Writes all `n` bytes at `bytes` to `fd` at `offset`.
int write_all_at(int fd, const unsigned char* bytes, size_t n, off_t offset) {
  while (n > 0) {
    const ssize_t written = ::pwrite(fd, bytes, n, offset);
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
    offset += written;
  }
  return 0;
}

// Copies every byte of `from` (from its start, whatever its position) to
// the empty file `to`. Blocks of zeros are not written but skipped over:
// the copy of a sparse file takes no more room than the file (a hole's
// zeros written out could fill the disk, and in another user's name). The
// bytes decide, not what the file system says of its holes (a network
// file system's answer may be stale, and asking may change the file's
// time there). A source that ends early ends the copy there: the copy has
// the size of what was read.
int copy_bytes(int from, int to) {
  constexpr size_t BLOCK = 4096;
  constexpr size_t PIECE = size_t{16} * BLOCK;
  HeapArray<unsigned char> buffer = allocate_array<unsigned char>(PIECE);
  if (!buffer) {
    errno = ENOMEM;
    return -1;
  }
  off_t offset = 0;
  for (;;) {
    const ssize_t got = ::pread(from, buffer.get(), PIECE, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    // The blocks that hold data, each run of them in one write.
    const size_t n = static_cast<size_t>(got);
    for (size_t at = 0; at < n;) {
      size_t end = std::min(at + BLOCK, n);
      if (all_zero(buffer.get() + at, end - at)) {
        at = end;
        continue;
      }
      while (end < n && !all_zero(buffer.get() + end, std::min(BLOCK, n - end))) {
        end = std::min(end + BLOCK, n);
      }
      if (write_all_at(to, buffer.get() + at, end - at, offset + static_cast<off_t>(at)) != 0) {
        return -1;
      }
      at = end;
    }
    offset += got;
  }
  // A file that ends in skipped zeros gets its size.
  return ::ftruncate(to, offset) == 0 ? 0 : -1;
}

// True when the open file's access list has an entry for a named user or
// group, or when that cannot be told. The list is read as the kernel keeps
// it (a version word, then entries of a 16-bit tag, 16-bit permissions and
// a 32-bit id, little-endian).
bool access_list_names_others(const UniqueFd& file) {
  constexpr uint16_t NAMED_USER = 0x02;
  constexpr uint16_t NAMED_GROUP = 0x08;
  unsigned char list[4 + 8 * 64];
  const ssize_t size = ::fgetxattr(file.get(), "system.posix_acl_access", list, sizeof list);
  if (size < 0) return !(errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP);
  for (ssize_t at = 4; at + 8 <= size; at += 8) {
    const uint16_t tag = static_cast<uint16_t>(list[at] | list[at + 1] << 8);
    if (tag == NAMED_USER || tag == NAMED_GROUP) return true;
  }
  return false;
}

// True unless a lock on `fd` is known to be seen by every process that can
// reach the file: a FUSE file system without a device of its own (sshfs and
// the like: every mount keeps its own locks, and other machines' mounts
// see none of them) and 9p keep them on this machine's mount alone. FUSE
// over a disk (exFAT, NTFS) has the one mount of that disk.
bool locks_per_mount(int fd) {
  constexpr unsigned long FUSE_MAGIC = 0x65735546;
  constexpr unsigned long NINEP_MAGIC = 0x01021997;
  struct statfs system;
  struct stat status;
  if (::fstatfs(fd, &system) != 0 || ::fstat(fd, &status) != 0) return true;
  const auto type = static_cast<unsigned long>(system.f_type);
  return type == NINEP_MAGIC || (type == FUSE_MAGIC && major(status.st_dev) == 0);
}

// Takes the run's lock on `fd`: the flock, then an open-file record lock on
// RUN_LOCK_OFFSET. The record lock is a read lock, on the run's own file as
// on a file waited for (open for reading only): it keeps a Windows run's
// exclusive lock out and waits for one, while runs of this kind take turns
// through the flock. An exclusive one would conflict with the run's own
// flock where that is a record lock itself (SMB mounts). On NFS, flock is a
// record lock on the whole file and a descriptor open for reading takes
// only a shared one; that is taken there. Where record locks are not to be
// had (older kernels, a mount without a lock service), the flock alone
// serves. Both belong to the open file, not to a descriptor or the
// process: closing another descriptor of the file (which the run never
// does while it matters) leaves them, as far as the file system keeps that
// promise (cifs may drop them).
int lock_file(int fd, LockUse use, bool wait) {
  // Had there, another run's lock would show nothing about that run: it
  // may hold its file through another mount.
  if (use == LockUse::WAIT_FOR_OTHER && locks_per_mount(fd)) {
    errno = ENOLCK;
    return -1;
  }
  int operation = LOCK_EX;
  const int no_wait = wait ? 0 : LOCK_NB;
  while (::flock(fd, operation | no_wait) != 0) {
    if (errno == EBADF && use == LockUse::WAIT_FOR_OTHER && operation == LOCK_EX) {
      operation = LOCK_SH;
      continue;
    }
    // A cifs client answers a lock the server would not grant with EACCES.
    if (errno == EACCES && !wait) errno = EWOULDBLOCK;
    if (errno != EINTR) return -1;
  }
  struct flock record = {};
  record.l_type = F_RDLCK;
  record.l_whence = SEEK_SET;
  record.l_start = static_cast<off_t>(RUN_LOCK_OFFSET);
  record.l_len = 1;
  while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &record) != 0) {
    if (errno == EINVAL || errno == ENOLCK || errno == EOPNOTSUPP) return 0;
    if (errno == EAGAIN || errno == EACCES) {
      ::flock(fd, LOCK_UN);
      errno = EWOULDBLOCK;
      return -1;
    }
    if (errno != EINTR) return -1;
  }
  return 0;
}

class LinuxFileSystem final : public FileSystem {
 public:
  bool names_may_be_links() override { return true; }

  int open_directory(const char* path, Directory* dir) override {
    UniqueFd fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    bool readable = fd.valid();
    // A directory that may be written and searched but not read still
    // takes every operation relative to it; only its own sync needs
    // another way.
    if (!fd.valid() && errno == EACCES) fd.reset(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return -1;
    dir->fd = std::move(fd);
    dir->readable = readable;
    return 0;
  }

  int state_of(const UniqueFd& file, FileState* state) override {
    struct stat status;
    if (::fstat(file.get(), &status) != 0) return -1;
    *state = state_from(status);
    return 0;
  }

  int state_at(const Directory& dir, const char* name, bool follow_link,
               FileState* state) override {
    struct stat status;
    if (::fstatat(dir.handle().get(), name, &status, follow_link ? 0 : AT_SYMLINK_NOFOLLOW) ==
        0) {
      *state = state_from(status);
      return 0;
    }
    return -1;
  }

  int names_beginning(const Directory& dir, const char* prefix, NameVisitor& visitor) override {
    if (!dir.readable) {
      errno = EACCES;
      return -1;
    }
    // A directory stream of its own, from the start.
    const int fd = ::openat(dir.handle().get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
      ::close(fd);
      return -1;
    }
    const size_t length = std::strlen(prefix);
    errno = 0;
    while (const struct dirent* entry = ::readdir(stream)) {
      if (std::strncmp(entry->d_name, prefix, length) == 0 && !visitor.visit(entry->d_name)) break;
      errno = 0;
    }
    const int read_errno = errno;
    if (::closedir(stream) != 0 || read_errno != 0) {
      if (read_errno != 0) errno = read_errno;
      return -1;
    }
    return 0;
  }

  // POSIX names are exact: the name given is the entry's own.
  std::string stored_name(const Directory&, const char* name, const UniqueFd&) override {
    return name;
  }

  int read_link_at(const Directory& dir, const char* name, std::string* target) override {
    char buffer[4096];
    const ssize_t length = ::readlinkat(dir.handle().get(), name, buffer, sizeof buffer);
    if (length < 0) return -1;
    if (static_cast<size_t>(length) == sizeof buffer) {
      errno = ENAMETOOLONG;
      return -1;
    }
    target->assign(buffer, static_cast<size_t>(length));
    return 0;
  }

  int open_for_reading_at(const Directory& dir, const char* name, UniqueFd* file) override {
    return open_regular_file_at(dir.handle().get(), name, file);
  }

  int open_to_wait_at(const Directory& dir, const char* name, UniqueFd* file) override {
    UniqueFd fd(::openat(dir.handle().get(), name,
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return -1;
    *file = std::move(fd);
    return 0;
  }

  int open_own_file_at(const Directory& dir, const char* name, UniqueFd* file) override {
    UniqueFd fd(::openat(dir.handle().get(), name,
                         O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return -1;
    struct stat status;
    if (::fstat(fd.get(), &status) != 0) return -1;
    if (!S_ISREG(status.st_mode)) {
      errno = EINVAL;
      return -1;
    }
    *file = std::move(fd);
    return 0;
  }

  // FileState::encrypted is never set here: encryption (fscrypt) is a
  // directory's, and a new file in it is encrypted with it.
  int create_private_at(const Directory& dir, const char* name, bool encrypted,
                        UniqueFd* file) override {
    if (encrypted) {
      errno = NOT_SUPPORTED;
      return -1;
    }
    UniqueFd fd(::openat(dir.handle().get(), name,
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd.valid()) return -1;
    // A default access list of the directory was inherited, masked to
    // nothing by the mode; it goes, so that no later change of the mode
    // can open the file to the users it names.
    if (make_private_access(fd) != 0) {
      const int saved = errno;
      remove_if_same(*this, dir, name, fd);
      errno = saved;
      return -1;
    }
    *file = std::move(fd);
    return 0;
  }

  int lock(const UniqueFd& file, LockUse use, bool wait) override {
    return lock_file(file.get(), use, wait);
  }
  // A flock on the directory itself: a directory held for searching alone
  // (O_PATH) answers EBADF, a file system without flock ENOLCK or
  // EOPNOTSUPP: not to be had here.
  int lock_directory(const Directory& dir, DirectoryLock how) override {
    const int operation = how == DirectoryLock::NONE     ? LOCK_UN
                          : how == DirectoryLock::SHARED ? LOCK_SH | LOCK_NB
                                                         : LOCK_EX | LOCK_NB;
    while (::flock(dir.handle().get(), operation) != 0) {
      if (errno == EINTR) continue;
      if (errno == EBADF || errno == ENOLCK || errno == EINVAL || errno == EOPNOTSUPP) {
        errno = NOT_SUPPORTED;
      }
      return -1;
    }
    return 0;
  }

  int link_open_file(const UniqueFd& file, const Directory& dir, const char* name) override {
    // Linking a descriptor itself needs a privilege; its /proc name does not.
    if (::linkat(file.get(), "", dir.handle().get(), name, AT_EMPTY_PATH) == 0) return 0;
    if (errno == EEXIST || (errno != ENOENT && errno != EPERM && errno != EACCES)) {
      return link_result(-1);
    }
    char proc_name[64];
    std::snprintf(proc_name, sizeof proc_name, "/proc/self/fd/%d", file.get());
    return link_result(
        ::linkat(AT_FDCWD, proc_name, dir.handle().get(), name, AT_SYMLINK_FOLLOW));
  }

  int link_at(const Directory& dir, const char* from, const char* to) override {
    return link_result(::linkat(dir.handle().get(), from, dir.handle().get(), to, 0));
  }

  int copy_data(const UniqueFd& from, const UniqueFd& to) override {
    return copy_bytes(from.get(), to.get());
  }

  int rename_at(const Directory& dir, const char* from, const char* to, bool replace) override {
    const int at = dir.handle().get();
    if (replace) return ::renameat(at, from, at, to) == 0 ? 0 : -1;
    if (::renameat2(at, from, at, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system that cannot refuse to replace (some network file
    // systems, FUSE): a link and a removal, which never replace either;
    // without links (exFAT) the caller finds another way.
    if (link_result(::linkat(at, from, at, to, 0)) != 0) return -1;
    return ::unlinkat(at, from, 0) == 0 ? 0 : -1;
  }

  int rename_between(const Directory& from_dir, const char* from, const Directory& to_dir,
                     const char* to, bool replace) override {
    const int from_at = from_dir.handle().get();
    const int to_at = to_dir.handle().get();
    const int result = replace ? ::renameat(from_at, from, to_at, to)
                               : ::renameat2(from_at, from, to_at, to, RENAME_NOREPLACE);
    if (result == 0) return 0;
    if (!replace && (errno == EINVAL || errno == ENOSYS)) errno = NOT_SUPPORTED;
    return -1;
  }

  // A cifs client marks a rename's target for deletion, and the name
  // looks like any other until its holder closes it.
  bool shows_names_being_deleted() override { return false; }

  // The cifs client removes a rename's target before it renames, and when
  // another program on this machine holds the target open the server
  // only marks it for deletion and refuses the rename: the name goes with
  // the holder's close.
  bool rename_over_held_file_may_delete(const Directory& dir) override {
    constexpr unsigned long CIFS_MAGIC = 0xFF534D42;
    constexpr unsigned long SMB2_MAGIC = 0xFE534D42;
    struct statfs system;
    if (::fstatfs(dir.handle().get(), &system) != 0) return false;
    const auto type = static_cast<unsigned long>(system.f_type);
    return type == CIFS_MAGIC || type == SMB2_MAGIC;
  }

  int exchange_at(const Directory& dir, const char* a, const char* b) override {
    const int at = dir.handle().get();
    if (::renameat2(at, a, at, b, RENAME_EXCHANGE) == 0) return 0;
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) errno = NOT_SUPPORTED;
    return -1;
  }

  int remove_at(const Directory& dir, const char* name) override {
    return ::unlinkat(dir.handle().get(), name, 0) == 0 ? 0 : -1;
  }

  int sync_file(const UniqueFd& file) override { return ::fsync(file.get()) == 0 ? 0 : -1; }

  int sync_directory(const Directory& dir, const UniqueFd& file_inside) override {
    if (dir.readable) return ::fsync(dir.handle().get()) == 0 ? 0 : -1;
    // A directory held for searching alone cannot be synced itself; a file
    // on its file system leads to the whole of it.
    return ::syncfs(file_inside.get()) == 0 ? 0 : -1;
  }

  int copy_access(const UniqueFd& from, const UniqueFd& to) override {
    return zorvek::copy_access(from, to);
  }

  int make_private(const UniqueFd& file) override { return make_private_access(file); }

  bool owned_by_runner(const FileState& state) override { return state.owner == ::geteuid(); }
  bool owned_by_administrator(const FileState& state) override { return state.owner == 0; }
  bool runner_is_administrator() override { return ::geteuid() == 0; }
  bool owners_believed(const UniqueFd& held) override {
    struct statfs system;
    return ::fstatfs(held.get(), &system) == 0 && (system.f_flags & ST_NOSUID) == 0;
  }

  bool private_to_runner(const UniqueFd& file) override {
    struct stat st;
    if (::fstat(file.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      return false;
    }
    return !access_list_names_others(file);
  }

  int hold_at(const Directory& dir, const char* name, UniqueFd* hold) override {
    UniqueFd fd(::openat(dir.handle().get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return -1;
    *hold = std::move(fd);
    return 0;
  }

  int read_held_link(const UniqueFd& hold, std::string* target) override {
    char buffer[4096];
    const ssize_t length = ::readlinkat(hold.get(), "", buffer, sizeof buffer);
    if (length < 0) {
      // Older kernels answer ENOENT for a hold that is no link.
      if (errno == ENOENT) errno = EINVAL;
      return -1;
    }
    if (static_cast<size_t>(length) == sizeof buffer) {
      errno = ENAMETOOLONG;
      return -1;
    }
    target->assign(buffer, static_cast<size_t>(length));
    return 0;
  }

  int open_directory_at(const Directory& dir, const char* path, Directory* out) override {
    const int at = dir.handle().get();
    UniqueFd fd(::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    bool readable = fd.valid();
    if (!fd.valid() && errno == EACCES) {
      fd.reset(::openat(at, path, O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (!fd.valid()) return -1;
    out->fd = std::move(fd);
    out->readable = readable;
    return 0;
  }

  int open_held_for_reading(const Directory& dir, const char* name, const UniqueFd& hold,
                            UniqueFd* file) override {
    struct stat held;
    if (::fstat(hold.get(), &held) != 0) return -1;
    if (!S_ISREG(held.st_mode)) {
      errno = EINVAL;
      return -1;
    }
    // The descriptor's entry under /proc names the held file itself; it is
    // opened with the access checks of an open by name.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", hold.get());
    UniqueFd opened;
    if (open_regular_file_at(AT_FDCWD, path, &opened) != 0) {
      struct stat proc;
      if (errno != ENOENT || ::stat("/proc/self/fd", &proc) == 0) return -1;
      // No /proc: the name, never followed, and only while it is the held
      // file.
      opened.reset(::openat(dir.handle().get(), name,
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (!opened.valid()) {
        if (errno == ELOOP) errno = ENOENT;
        return -1;
      }
    }
    struct stat now;
    if (::fstat(opened.get(), &now) != 0) return -1;
    if (now.st_dev != held.st_dev || now.st_ino != held.st_ino) {
      errno = ENOENT;
      return -1;
    }
    *file = std::move(opened);
    return 0;
  }

  int empty_file(const UniqueFd& file) override {
    while (::ftruncate(file.get(), 0) != 0) {
      if (errno != EINTR) return -1;
    }
    return 0;
  }
};

}  // namespace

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

std::unique_ptr<FileSystem> new_system_file_system() {
  return std::unique_ptr<FileSystem>(new (std::nothrow) LinuxFileSystem);
}

}  // namespace zorvek
