// BackgroundSync: makes what has been written to a file durable on a second
// thread while the writer goes on, so that the final sync has only the last
// part left to wait for. A sync makes the device write its cache as well,
// and that wait grows with what is pending: spread over the run, it is
// mostly hidden behind the work of sorting.
//
// Calling sequence: construct over the open file; request() after each
// large piece written (returns at once; requests made while a sync runs
// are merged into one); finish() before the final sync and before the file
// is closed: it waits for the thread and reports the first failed sync.
// The destructor finishes as well.
//
// Errors: a failed sync is kept and reported by finish(), the only place
// it can still be seen (the system reports a write-back error to a file
// once). Where no thread can be started, or where the system would hold
// the writes while a sync runs (can_sync_beside_writes() is false),
// request() does nothing and the final sync does all the work.
#ifndef ZORVEK_PLATFORM_BACKGROUND_SYNC_H_
#define ZORVEK_PLATFORM_BACKGROUND_SYNC_H_

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/unique_fd.h"

namespace zorvek {

class BackgroundSync {
 public:
  explicit BackgroundSync(FileHandle handle) : handle_(handle) {}
  BackgroundSync(const BackgroundSync&) = delete;
  BackgroundSync& operator=(const BackgroundSync&) = delete;
  ~BackgroundSync() { finish(); }

  // Asks for the file's data written so far to be made durable.
  void request();

  // Waits for the syncs asked for and for the thread to end. 0, or -1 with
  // errno set to the error of the first failed sync. Later requests start a
  // new thread.
  int finish();

 private:
  void run();

  FileHandle handle_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  bool requested_ = false;
  bool stopping_ = false;
  int error_ = 0;
};

}  // namespace zorvek

#endif  // ZORVEK_PLATFORM_BACKGROUND_SYNC_H_
