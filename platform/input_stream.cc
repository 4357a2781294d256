#include "platform/input_stream.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace zorvek {

InputStream::InputStream(size_t window_size)
    : window_size_(window_size < 1 ? 1 : window_size) {}

int InputStream::open(const char* path) {
  UniqueFd fd;
  if (open_for_reading(path, &fd) != 0) return -1;
  return open(std::move(fd), path);
}

int InputStream::open(UniqueFd file, const char* name, bool large_pages) {
  window_ = BufferMemory(window_size_, large_pages);
  if (!window_) {
    errno = ENOMEM;
    return -1;
  }
  if (file.owner() == nullptr) advise_sequential(file.get());
  fd_ = std::move(file);
  name_ = name;
  window_start_ = 0;
  length_ = cursor_ = 0;
  at_end_ = false;
  read_errno_ = 0;
  bytes_read_ = 0;
  return 0;
}

int InputStream::seek(int64_t offset) {
  if (offset < 0) return -1;
  at_end_ = false;
  if (offset >= window_start_ &&
      offset <= window_start_ + static_cast<int64_t>(length_)) {
    cursor_ = static_cast<size_t>(offset - window_start_);
    return 0;
  }
  window_start_ = offset;
  length_ = cursor_ = 0;
  return 0;
}

size_t InputStream::read(void* dest, size_t n) {
  auto* out = static_cast<unsigned char*>(dest);
  size_t done = 0;
  while (done < n) {
    size_t available;
    const unsigned char* bytes = peek(&available);
    if (available == 0) break;
    size_t take = available < n - done ? available : n - done;
    std::memcpy(out + done, bytes, take);
    skip(take);
    done += take;
  }
  return done;
}

size_t InputStream::read_at(int64_t offset, void* dest, size_t n) {
  auto* out = static_cast<unsigned char*>(dest);
  size_t done = 0;
  while (done < n && !failed() && fd_.valid()) {
    const int64_t got =
        zorvek::read_at(fd_, out + done, n - done, offset + static_cast<int64_t>(done));
    if (got < 0) read_errno_ = errno;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
    bytes_read_ += got;
  }
  return done;
}

size_t InputStream::refill() {
  if (at_end_ || failed() || !fd_.valid()) return 0;
  const int64_t here = position();
  // Keep the retained range when it still fits in half the window; otherwise
  // start the window afresh at the current position.
  size_t keep_from = cursor_;
  if (retain_from_ >= window_start_ && retain_from_ <= here &&
      static_cast<size_t>(here - retain_from_) <= window_size_ / 2) {
    keep_from = static_cast<size_t>(retain_from_ - window_start_);
  }
  if (keep_from > 0) {
    std::memmove(window_.get(), window_.get() + keep_from, length_ - keep_from);
    window_start_ += static_cast<int64_t>(keep_from);
    length_ -= keep_from;
    cursor_ -= keep_from;
  }
  int64_t got = zorvek::read_at(fd_, window_.get() + length_, window_size_ - length_,
                        window_start_ + static_cast<int64_t>(length_));
  if (got > 0) {
    bytes_read_ += got;
    length_ += static_cast<size_t>(got);
    return length_ - cursor_;
  }
  if (got == 0) {
    at_end_ = true;
  } else {
    read_errno_ = errno;
  }
  return 0;
}

}  // namespace zorvek
