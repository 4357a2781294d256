#include "platform/background_sync.h"

#include <cerrno>
#include <new>
#include <system_error>

#include "platform/file_io.h"

namespace zorvek {

void BackgroundSync::request() {
  if (!can_sync_beside_writes()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!thread_.joinable()) {
    stopping_ = false;
    // No thread (none can be started, or its state finds no memory): the
    // final sync does it all.
    try {
      thread_ = std::thread(&BackgroundSync::run, this);
    } catch (const std::system_error&) {
      return;
    } catch (const std::bad_alloc&) {
      return;
    }
  }
  requested_ = true;
  wake_.notify_one();
}

int BackgroundSync::finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
  if (error_ != 0) {
    errno = error_;
    return -1;
  }
  return 0;
}

void BackgroundSync::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return requested_ || stopping_; });
    // Every request is served, also one still open at the end: each
    // request has a sync of its own or shares a later one.
    if (!requested_) return;
    requested_ = false;
    lock.unlock();
    const int result = sync_data(handle_);
    const int error_number = errno;
    lock.lock();
    if (result != 0 && error_ == 0) error_ = error_number != 0 ? error_number : EIO;
  }
}

}  // namespace zorvek
