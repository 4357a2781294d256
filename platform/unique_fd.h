// UniqueFd: sole owner of one open file: a descriptor on POSIX systems, a
// file HANDLE on Windows. Closes it when it goes.
#ifndef ZORVEK_PLATFORM_UNIQUE_FD_H_
#define ZORVEK_PLATFORM_UNIQUE_FD_H_

#include <cstddef>
#include <cstdint>
#include <utility>

namespace zorvek {

#ifdef _WIN32
// A Win32 HANDLE; INVALID_HANDLE_VALUE when there is none.
using FileHandle = void*;
inline FileHandle const NO_FILE_HANDLE = reinterpret_cast<FileHandle>(static_cast<intptr_t>(-1));
#else
// A file descriptor; -1 when there is none.
using FileHandle = int;
inline constexpr FileHandle NO_FILE_HANDLE = -1;
#endif

// Closes `handle`. 0, or -1 with errno set; the handle is released either
// way (a failed close of a regular file still releases the descriptor on
// Linux, and CloseHandle never keeps one).
int close_file_handle(FileHandle handle);

// Who closes, reads, writes and syncs a handle that is not the system's
// own: a file system simulated in the tests hands out handles of its own
// kind.
class HandleOwner {
 public:
  // As close_file_handle.
  virtual int close_handle(FileHandle handle) = 0;
  // As read_at, write_some and sync_handle (file_io.h).
  virtual int64_t read_at(FileHandle handle, void* dest, size_t n, int64_t offset) = 0;
  virtual int64_t write_some(FileHandle handle, const void* bytes, size_t n) = 0;
  virtual int sync(FileHandle handle) = 0;

 protected:
  ~HandleOwner() = default;
};

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(FileHandle fd) : fd_(fd) {}
  // A handle of `owner`'s kind (null: the system's).
  UniqueFd(FileHandle fd, HandleOwner* owner) : fd_(fd), owner_(owner) {}
  UniqueFd(UniqueFd&& other) noexcept
      : fd_(std::exchange(other.fd_, NO_FILE_HANDLE)), owner_(other.owner_) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, NO_FILE_HANDLE);
      owner_ = other.owner_;
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  // A descriptor never closed explicitly is closed here, result unseen:
  // only paths that have already failed (or read-only ones) get this far.
  ~UniqueFd() { reset(); }

  FileHandle get() const { return fd_; }
  bool valid() const { return fd_ != NO_FILE_HANDLE; }
  // Who closes the handle; null for the system.
  HandleOwner* owner() const { return owner_; }

  // Closes the held file, if any, and holds the system's handle `fd` instead.
  void reset(FileHandle fd = NO_FILE_HANDLE) {
    if (valid()) close_by_owner(fd_);
    fd_ = fd;
    owner_ = nullptr;
  }

  // Gives up ownership without closing.
  FileHandle release() { return std::exchange(fd_, NO_FILE_HANDLE); }

  // Closes the file and reports the outcome: 0, or -1 with errno set.
  // Holds nothing afterwards, whatever the result.
  int close() {
    FileHandle fd = std::exchange(fd_, NO_FILE_HANDLE);
    if (fd == NO_FILE_HANDLE) return 0;
    return close_by_owner(fd);
  }

 private:
  int close_by_owner(FileHandle fd) const {
    return owner_ != nullptr ? owner_->close_handle(fd) : close_file_handle(fd);
  }

  FileHandle fd_ = NO_FILE_HANDLE;
  HandleOwner* owner_ = nullptr;
};

}  // namespace zorvek

#endif  // ZORVEK_PLATFORM_UNIQUE_FD_H_
