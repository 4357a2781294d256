#include "platform/file_system.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace zorvek {

int file_exists(const char* name) {
  struct stat status;
  if (::lstat(name, &status) == 0) return 1;
  return errno == ENOENT ? 0 : -1;
}

int link_file(const char* from, const char* to) {
  return ::linkat(AT_FDCWD, from, AT_FDCWD, to, 0) == 0 ? 0 : -1;
}

int rename_noreplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0 ? 0 : -1;
}

int rename_replace(const char* from, const char* to) {
  return ::rename(from, to) == 0 ? 0 : -1;
}

int remove_file(const char* name) { return ::unlink(name) == 0 ? 0 : -1; }

std::string directory_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int sync_directory_of(const char* path) {
  UniqueFd dir(::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return -1;
  if (::fsync(dir.get()) != 0) return -1;
  return dir.close();
}

int lock_directory(const char* dir, UniqueFd* lock) {
  UniqueFd fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return -1;
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return -1;
  }
  *lock = std::move(fd);
  return 0;
}

int open_private_output(const char* name, const FileStatus& keep, UniqueFd* out) {
  // No O_TRUNC: the checks below must come before anything is emptied.
  UniqueFd fd(::open(name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                     0600));
  if (!fd.valid()) return -1;
  struct stat status;
  if (::fstat(fd.get(), &status) != 0) return -1;
  if (!S_ISREG(status.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  if (same_file(status, keep)) {
    errno = EEXIST;
    return -1;
  }
  if (status.st_nlink > 1) {
    errno = EMLINK;
    return -1;
  }
  // A stale file of that name may carry wider permissions than a fresh one.
  if (::fchmod(fd.get(), 0600) != 0) return -1;
  if (::ftruncate(fd.get(), 0) != 0) return -1;
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
  *out = std::move(fd);
  return 0;
}

int hold_private_output(FileHandle, UniqueFd*) { return 0; }

int copy_file_metadata(FileHandle fd, const FileStatus& like) {
  mode_t mode = like.st_mode & 07777;
  // Root can give both; a user may still give a group that it belongs to.
  if (::fchown(fd, like.st_uid, like.st_gid) != 0) ::fchown(fd, static_cast<uid_t>(-1), like.st_gid);
  struct stat now;
  if (::fstat(fd, &now) != 0) return -1;
  if (now.st_gid != like.st_gid) mode &= ~static_cast<mode_t>(070);
  return ::fchmod(fd, mode) == 0 ? 0 : -1;
}

bool same_file(const FileStatus& a, const FileStatus& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace zorvek
