#include "platform/output_stream.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace zorvek {

OutputStream::OutputStream(UniqueFd fd, size_t buffer_size, bool large_pages)
    : fd_(std::move(fd)),
      buffer_(buffer_size < 1 ? 1 : buffer_size, large_pages),
      capacity_(buffer_size < 1 ? 1 : buffer_size),
      background_sync_(fd_.get()) {
  if (!buffer_) errno_ = ENOMEM;
  if (!fd_.valid() && errno_ == 0) errno_ = EBADF;
}

OutputStream::OutputStream(Borrowed file, size_t buffer_size, bool large_pages)
    : OutputStream(UniqueFd(file.handle, file.owner), buffer_size, large_pages) {
  borrowed_ = true;
}

int OutputStream::fail(int error_number) {
  if (errno_ == 0) errno_ = error_number != 0 ? error_number : EIO;
  return -1;
}

namespace {

constexpr size_t HOLE_BLOCK = 4096;

}  // namespace

// Hands `n` bytes to the file, leaving the whole zero blocks among them as
// holes.
int OutputStream::write_out(const unsigned char* bytes, size_t n) {
  if (!leaves_holes()) return write_data(bytes, n);
  while (n > 0) {
    // Where the next block boundary lies, counted from `bytes`.
    const size_t to_boundary = (HOLE_BLOCK - static_cast<size_t>(written_) % HOLE_BLOCK) % HOLE_BLOCK;
    size_t zeros = 0;
    if (to_boundary == 0) {
      while (n - zeros >= HOLE_BLOCK && all_zero(bytes + zeros, HOLE_BLOCK)) {
        zeros += HOLE_BLOCK;
      }
    }
    if (zeros > 0) {
      if (skip_ahead(fd_.get(), zeros) != 0) return fail(errno);
      bytes += zeros;
      n -= zeros;
      written_ += static_cast<int64_t>(zeros);
      ends_in_hole_ = true;
      continue;
    }
    // Data up to the next zero block.
    size_t data = to_boundary == 0 ? HOLE_BLOCK : to_boundary;
    while (data < n && (n - data < HOLE_BLOCK || !all_zero(bytes + data, HOLE_BLOCK))) {
      data += HOLE_BLOCK;
    }
    if (data > n) data = n;
    if (write_data(bytes, data) != 0) return -1;
    ends_in_hole_ = false;
    bytes += data;
    n -= data;
  }
  return 0;
}

int OutputStream::write_data(const unsigned char* bytes, size_t n) {
  while (n > 0) {
    int64_t written = write_some(fd_, bytes, n);
    if (written < 0) return fail(errno);
    // A write that takes nothing would loop for ever; the only ways it can
    // happen on a regular file amount to no space.
    if (written == 0) return fail(ENOSPC);
    bytes += written;
    n -= static_cast<size_t>(written);
    written_ += written;
  }
  // The early writeback and sync are the system's own (a handle of another
  // kind has nothing behind it to write back).
  if (fd_.owner() != nullptr) return 0;
  if (written_ - writeback_from_ >= WRITEBACK_STEP) {
    // Only a hint to start writing back early; its outcome is what sync()
    // checks, so a failure here is not an error yet.
    start_writeback(fd_.get(), writeback_from_, written_ - writeback_from_);
    writeback_from_ = written_;
  }
  if (written_ - sync_asked_at_ >= SYNC_STEP) {
    background_sync_.request();
    sync_asked_at_ = written_;
  }
  return 0;
}

int OutputStream::write_through(const void* bytes, size_t n) {
  if (flush() != 0) return -1;
  auto* from = static_cast<const unsigned char*>(bytes);
  // Large pieces go straight to the file rather than through the buffer.
  if (n >= capacity_) return write_out(from, n);
  std::memcpy(buffer_.get() + used_, from, n);
  used_ += n;
  return 0;
}

unsigned char* OutputStream::reserve(size_t n, size_t* room) {
  *room = 0;
  if (failed()) return nullptr;
  const size_t wanted = n < capacity_ / 4 ? n : capacity_ / 4;
  if (capacity_ - used_ < wanted || used_ == capacity_) {
    if (flush() != 0) return nullptr;
  }
  const size_t free = capacity_ - used_;
  *room = n < free ? n : free;
  return buffer_.get() + used_;
}

int OutputStream::write_line(const char* text) {
  if (write(text, std::strlen(text)) != 0) return -1;
  return write("\r\n", 2);
}

int OutputStream::flush() {
  if (failed()) return -1;
  size_t n = used_;
  used_ = 0;
  if (write_out(buffer_.get(), n) != 0) return -1;
  // A file that ends in a hole gets its size.
  if (ends_in_hole_) {
    if (set_size(fd_.get(), written_) != 0) return fail(errno);
    ends_in_hole_ = false;
  }
  return 0;
}

int OutputStream::sync() {
  if (flush() != 0) return -1;
  if (background_sync_.finish() != 0) return fail(errno);
  if (sync_handle(fd_) != 0) return fail(errno);
  return 0;
}

int OutputStream::close() {
  int result = flush();
  // Its thread must be done with the descriptor before it goes.
  if (background_sync_.finish() != 0) result = fail(errno);
  if (borrowed_) {
    fd_.release();
  } else if (fd_.valid() && fd_.close() != 0) {
    result = fail(errno);
  }
  return failed() ? -1 : result;
}

}  // namespace zorvek
