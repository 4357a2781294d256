// OutputStream: a buffered binary output stream over one open file, with
// every write checked.
//
// Calling sequence: construct over an open descriptor; write() / write_line()
// any number of times; then sync() if the bytes must be durable, and close().
//
// Whole blocks of zeros at block-aligned offsets are skipped over where the
// file then keeps a hole: a sparse input stays sparse rather than filling
// the disk with the zeros its holes read as.
//
// Errors: writes loop until every byte is out; a short write that makes no
// progress, or any failed write, flush, sync or close, puts the stream into a
// failed state for good (failed(), error_number()) and every later call
// returns -1 without touching the file. Callers may therefore write freely
// and test once, at a point where they can report.
#ifndef ZORVEK_PLATFORM_OUTPUT_STREAM_H_
#define ZORVEK_PLATFORM_OUTPUT_STREAM_H_

#include <cstddef>
#include <cstring>
#include <memory>

#include "platform/background_sync.h"
#include "platform/file_io.h"
#include "platform/heap.h"
#include "platform/unique_fd.h"

namespace zorvek {

class OutputStream {
 public:
  static constexpr size_t DEFAULT_BUFFER_SIZE = size_t{1} << 20;
  // After this many bytes written, the stream asks the kernel to start
  // writing them to disk, so that a final sync() has little left to wait for.
  static constexpr int64_t WRITEBACK_STEP = int64_t{8} << 20;
  // After this many bytes more, a sync of what is written runs beside the
  // writes (BackgroundSync), so that sync() waits for the last part only.
  static constexpr int64_t SYNC_STEP = int64_t{32} << 20;

  // Takes ownership of `fd`. If the buffer cannot be allocated the stream
  // starts in the failed state with ENOMEM. With `large_pages` the buffer
  // lies on large pages (BufferMemory): for output large enough to fill it.
  explicit OutputStream(UniqueFd fd, size_t buffer_size = DEFAULT_BUFFER_SIZE,
                        bool large_pages = false);
  // A file the caller keeps holding: writes to `handle`, which close()
  // leaves open. (Closing a second descriptor of a locked file would drop
  // its lock on some network file systems.)
  struct Borrowed {
    FileHandle handle;
    HandleOwner* owner = nullptr;  // the handle's kind (null: the system's)
  };
  explicit OutputStream(Borrowed file, size_t buffer_size = DEFAULT_BUFFER_SIZE,
                        bool large_pages = false);
  ~OutputStream() {
    if (borrowed_) fd_.release();
  }
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  FileHandle fd() const { return fd_.get(); }

  // Appends `n` bytes. Returns 0, or -1 once the stream has failed.
  int write(const void* bytes, size_t n) {
    if (n < capacity_ - used_ && errno_ == 0) {
      std::memcpy(buffer_.get() + used_, bytes, n);
      used_ += n;
      return 0;
    }
    return write_through(bytes, n);
  }
  // Room at the end of the buffered bytes for the caller to fill in place
  // (reading straight into it) and then hand over with commit(): returns it
  // and stores its size, from 1 to `n` bytes (n at least 1), in *room. When
  // less than min(n, a quarter of the buffer) is free, the buffered bytes
  // are written out first. nullptr once the stream has failed.
  unsigned char* reserve(size_t n, size_t* room);
  // Appends the first `n` bytes (at most the room) of what reserve() gave.
  void commit(size_t n) { used_ += n; }

  // Appends the NUL-terminated `text` followed by CR LF.
  int write_line(const char* text);
  // Hands all buffered bytes to the file. 0 or -1.
  int flush();
  // flush(), then makes the file's data and size durable. 0 or -1.
  int sync();
  // flush(), then closes the descriptor (not a borrowed one), checking the
  // close. 0 or -1. The descriptor is released in any case.
  int close();

  bool failed() const { return errno_ != 0; }
  // The bytes handed to the file so far.
  int64_t bytes_written() const { return written_; }
  int error_number() const { return errno_; }

 private:
  // write() when the bytes do not fit in the buffer.
  int write_through(const void* bytes, size_t n);
  int fail(int error_number);
  int write_out(const unsigned char* bytes, size_t n);
  int write_data(const unsigned char* bytes, size_t n);

  UniqueFd fd_;
  bool borrowed_ = false;
  BufferMemory buffer_;
  size_t capacity_;
  size_t used_ = 0;
  int64_t written_ = 0;         // bytes handed to the file so far
  bool ends_in_hole_ = false;   // the last of them were skipped over
  int64_t writeback_from_ = 0;  // first byte not yet sent to disk
  int64_t sync_asked_at_ = 0;   // written_ when a sync was last asked for
  int errno_ = 0;
  // Last, so that it is finished before the descriptor is closed.
  BackgroundSync background_sync_;
};

}  // namespace zorvek

#endif  // ZORVEK_PLATFORM_OUTPUT_STREAM_H_
