/*
 * Implements opening the stream, reading at an offset without moving the position, and loading
 * more of the file into the window. open() takes the window memory and resets every counter.
 * peek() calls refill() once the cursor has reached length_. refill() moves the bytes it keeps to
 * the window's front, then reads in behind them. Both reads add to bytes_read_, and they store
 * errno on a failure, which makes failed() true and stops all later reads.
 */
#include "platform/input_stream.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace zorvek {

// A size of 0 is raised to 1, since BufferMemory needs at least one byte.
InputStream::InputStream(size_t window_size)
    : window_size_(window_size < 1 ? 1 : window_size) {}

int InputStream::open(UniqueFd file, const char* name, bool large_pages) {
  window_ = BufferMemory(window_size_, large_pages);
  // BufferMemory does not set errno, so it is set here to keep the promise made in the header.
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

size_t InputStream::read_at(int64_t offset, void* dest, size_t n) {
  auto* out = static_cast<unsigned char*>(dest);
  size_t done = 0;
  while (done < n && !failed() && fd_.valid()) {
    const int64_t got =
        zorvek::read_at(fd_, out + done, n - done, offset + static_cast<int64_t>(done));
    // A negative count records errno and ends the loop, as does 0 at the end of the file.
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
  // Example: with a window of 64, window_start_ 0, cursor_ 40 and retain_from_ 10, 30 <= 32, so
  // bytes 10 to 39 stay; with retain_from_ 5, 35 > 32 and only the cursor's bytes onward remain.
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
  // The kept span is at most half the window, so this read has room for new bytes just past the
  // window's end.
  int64_t got = zorvek::read_at(fd_, window_.get() + length_, window_size_ - length_,
                        window_start_ + static_cast<int64_t>(length_));
  if (got > 0) {
    bytes_read_ += got;
    length_ += static_cast<size_t>(got);
    return length_ - cursor_;
  }
  // at_end_ stays set, so later refills return 0 without reading.
  if (got == 0) {
    at_end_ = true;
  } else {
    read_errno_ = errno;
  }
  return 0;
}

}  // namespace zorvek
