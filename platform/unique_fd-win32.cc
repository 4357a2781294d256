#include "platform/unique_fd.h"

#include "platform/nt_calls-win32.h"
#include "platform/win32_support.h"

namespace zorvek {

int close_file_handle(FileHandle handle) { return nt_calls().close(handle) ? 0 : fail_win32(); }

int duplicate_file_handle(FileHandle handle, FileHandle* copy) {
  HANDLE process = GetCurrentProcess();
  return nt_calls().duplicate(process, handle, process, copy, 0, FALSE, DUPLICATE_SAME_ACCESS)
             ? 0
             : fail_win32();
}

}  // namespace zorvek
