#include "platform/unique_fd.h"

#include "platform/win32_support.h"

namespace zorvek {

int close_file_handle(FileHandle handle) { return CloseHandle(handle) ? 0 : fail_win32(); }

int duplicate_file_handle(FileHandle handle, FileHandle* copy) {
  HANDLE process = GetCurrentProcess();
  return DuplicateHandle(process, handle, process, copy, 0, FALSE, DUPLICATE_SAME_ACCESS)
             ? 0
             : fail_win32();
}

}  // namespace zorvek
