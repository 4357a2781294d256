#include "platform/file_io.h"

#include <cerrno>

#include "platform/nt_calls-win32.h"
#include "platform/win32_support.h"

namespace zorvek {
namespace {

// The most one ReadFile or WriteFile call is asked to move.
constexpr size_t MAX_TRANSFER = size_t{1} << 30;

}  // namespace

int64_t read_at(FileHandle handle, void* dest, size_t n, int64_t offset) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD got = 0;
  if (!nt_calls().read(handle, dest, static_cast<DWORD>(n < MAX_TRANSFER ? n : MAX_TRANSFER), &got,
                       &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    return fail_win32();
  }
  return got;
}

// The listing is opened with FILE_SEQUENTIAL_ONLY, which says the same.
void advise_sequential(FileHandle) {}

// Large pages need a privilege that a user's process does not have.
void advise_large_pages(void*, size_t) {}

int64_t write_some(FileHandle handle, const void* bytes, size_t n) {
  DWORD written = 0;
  if (!nt_calls().write(handle, bytes, static_cast<DWORD>(n < MAX_TRANSFER ? n : MAX_TRANSFER),
                        &written, nullptr)) {
    return fail_win32();
  }
  return written;
}

int skip_ahead(FileHandle handle, size_t n) {
  LARGE_INTEGER distance;
  distance.QuadPart = static_cast<LONGLONG>(n);
  return nt_calls().seek(handle, distance, nullptr, FILE_CURRENT) ? 0 : fail_win32();
}

int set_size(FileHandle handle, int64_t size) {
  LARGE_INTEGER at;
  at.QuadPart = size;
  if (!nt_calls().seek(handle, at, nullptr, FILE_BEGIN) || !nt_calls().set_end(handle)) {
    return fail_win32();
  }
  return 0;
}

bool leaves_holes() { return false; }

// Windows has no ranged write-back request; FlushFileBuffers does it all.
void start_writeback(FileHandle, int64_t, int64_t) {}

int sync_handle(FileHandle handle) {
  return nt_calls().flush_buffers(handle) ? 0 : fail_win32();
}

int sync_data(FileHandle handle) { return sync_handle(handle); }

// The run's files are opened for synchronous I/O, on which Windows lets one
// call at a time go on: a flush would hold the writes.
bool can_sync_beside_writes() { return false; }

}  // namespace zorvek
