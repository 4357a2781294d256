/*
 * Closes a Windows handle through the nt_calls table; failure goes through fail_win32.
 */
#include "platform/unique_fd.h"

#include "platform/nt_calls-win32.h"
#include "platform/win32_support.h"

namespace zorvek {

int close_file_handle(FileHandle handle) { return nt_calls().close(handle) ? 0 : fail_win32(); }

}  // namespace zorvek
