// InputStream: a buffered binary input stream over one regular file whose
// position report is exact at every moment.
//
// Bytes arrive as stored: no line-end translation, no end-of-file byte.
// The stream keeps one window of the file in memory; view() and view_from()
// give recently read bytes again at no cost while they are in it, and
// retain_from() asks the stream to keep bytes from an offset on in the
// window while they fit. read_at() reads elsewhere without moving the
// position.
//
// Errors: a failed read sets failed() for good and ends the input, as if the
// file ended there; the caller tests failed() and reports it.
#ifndef ZORVEK_PLATFORM_INPUT_STREAM_H_
#define ZORVEK_PLATFORM_INPUT_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/file_io.h"
#include "platform/heap.h"
#include "platform/unique_fd.h"

namespace zorvek {

class InputStream {
 public:
  // The default window; memory use is this plus a few bytes (and a large
  // page more of address space, never touched, to align it).
  static constexpr size_t DEFAULT_WINDOW_SIZE = size_t{4} << 20;

  explicit InputStream(size_t window_size = DEFAULT_WINDOW_SIZE);

  // Reads from `file`, a regular file open for reading; `name` is how
  // messages name it. Takes the descriptor. With `large_pages` the window
  // lies on large pages (BufferMemory): for a file large enough to fill
  // them. 0, or -1 with errno ENOMEM when there is no memory for the window.
  int open(UniqueFd file, const char* name, bool large_pages = false);

  // The name given to open(), for messages.
  const std::string& name() const { return name_; }
  // The open file itself.
  const UniqueFd& file() const { return fd_; }
  UniqueFd& file() { return fd_; }

  // Offset of the next byte to be delivered.
  int64_t position() const { return window_start_ + static_cast<int64_t>(cursor_); }

  // Makes buffered bytes at the current position available without copying:
  // returns a pointer to them and stores their count (at least 1) in
  // *available; at the end of the input or after a read error, stores 0.
  const unsigned char* peek(size_t* available) {
    size_t n = length_ - cursor_;
    if (n == 0) n = refill();
    *available = n;
    return window_.get() + cursor_;
  }
  // Consumes `n` bytes of those that peek() made available.
  void skip(size_t n) { cursor_ += n; }

  // The bytes from `offset` to offset + n - 1 when all of them are in the
  // window, else nullptr. `n` is a file-sized count, so a range larger than
  // memory can hold is simply not in the window. Does not move the position.
  const unsigned char* view(int64_t offset, int64_t n) const {
    if (offset < window_start_ || n > static_cast<int64_t>(length_) ||
        offset - window_start_ + n > static_cast<int64_t>(length_)) {
      return nullptr;
    }
    return window_.get() + (offset - window_start_);
  }

  // The window's bytes from `offset` on: returns a pointer to them and
  // stores their count in *available; nullptr (and 0) when `offset` is not
  // in the window. Does not move the position.
  const unsigned char* view_from(int64_t offset, size_t* available) const {
    if (offset < window_start_ || offset >= window_start_ + static_cast<int64_t>(length_)) {
      *available = 0;
      return nullptr;
    }
    *available = length_ - static_cast<size_t>(offset - window_start_);
    return window_.get() + (offset - window_start_);
  }

  // Reads the `n` bytes at `offset` from the file straight into `dest`, with
  // reads of that length: the window and the position stay as they are.
  // Returns the count read; less than `n` only at the end of the file or on
  // a read error, which sets failed() as any other.
  size_t read_at(int64_t offset, void* dest, size_t n);

  // Bytes read from the file so far, into the window and by read_at(): what
  // the input costs in reading, whatever the listing's shape.
  int64_t bytes_read() const { return bytes_read_; }

  // Hint: bytes from `offset` on will be read again soon. The stream keeps
  // them in its window on refills while they take at most half of it.
  void retain_from(int64_t offset) { retain_from_ = offset; }

  // True once a read from the file failed; the errno of that read.
  bool failed() const { return read_errno_ != 0; }
  int read_errno() const { return read_errno_; }

 private:
  // Loads more of the file behind the current position. Returns the number
  // of bytes now available at the cursor (0 at the end or on error).
  size_t refill();

  UniqueFd fd_;
  std::string name_;
  BufferMemory window_;
  size_t window_size_;
  int64_t window_start_ = 0;  // file offset of window_[0]
  size_t length_ = 0;         // valid bytes in the window
  size_t cursor_ = 0;         // index of the next byte to deliver
  int64_t retain_from_ = -1;
  int64_t bytes_read_ = 0;
  bool at_end_ = false;
  int read_errno_ = 0;
};

}  // namespace zorvek

#endif  // ZORVEK_PLATFORM_INPUT_STREAM_H_
