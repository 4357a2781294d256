// Helpers shared by the POSIX sources of the platform layer. Not used on
// other systems.
#ifndef ZORVEK_PLATFORM_POSIX_SUPPORT_H_
#define ZORVEK_PLATFORM_POSIX_SUPPORT_H_

#ifndef _WIN32

#include "platform/unique_fd.h"

namespace zorvek {

// Opens `name`, relative to the directory descriptor `at` (AT_FDCWD for the
// current directory), for reading a regular file. Anything else (a
// directory, a FIFO, a device) fails with EINVAL, and opening never blocks.
// 0, or -1 with errno set.
int open_regular_file_at(int at, const char* name, UniqueFd* out);

}  // namespace zorvek

#endif  // _WIN32

#endif  // ZORVEK_PLATFORM_POSIX_SUPPORT_H_
