/*
 * On POSIX, a file handle is closed with close(): 0, or -1.
 */
#include "platform/unique_fd.h"

#include <unistd.h>

namespace zorvek {

int close_file_handle(FileHandle handle) { return ::close(handle) == 0 ? 0 : -1; }

}  // namespace zorvek
