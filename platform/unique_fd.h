// UniqueFd: sole owner of one open file descriptor; closes it when it goes.
#ifndef ZORVEK_PLATFORM_UNIQUE_FD_H_
#define ZORVEK_PLATFORM_UNIQUE_FD_H_

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace zorvek {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  // A descriptor never closed explicitly is closed here, result unseen:
  // only paths that have already failed (or read-only ones) get this far.
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Closes the held descriptor, if any, and holds `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

  // Stores in *copy a second descriptor of the same open file (sharing its
  // position and locks). 0, or -1 with errno set.
  int duplicate(UniqueFd* copy) const {
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return -1;
    copy->reset(fd);
    return 0;
  }

  // Closes the descriptor and reports the outcome: 0, or -1 with errno set.
  // Holds nothing afterwards, whatever the result (a failed close of a
  // regular file still releases the descriptor on Linux).
  int close() {
    int fd = std::exchange(fd_, -1);
    if (fd < 0) return 0;
    return ::close(fd) == 0 ? 0 : -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace zorvek

#endif  // ZORVEK_PLATFORM_UNIQUE_FD_H_
