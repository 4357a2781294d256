// Helpers shared by the Windows sources of the platform layer: names
// between the UTF-8 the rest of the tool carries and the UTF-16 of the file
// API, and Windows error codes as errno values. Not used on other systems.
//
// Names inside the tool are UTF-8 byte strings on every system; on Windows
// they are converted to UTF-16 at this boundary and back only for showing.
#ifndef ZORVEK_PLATFORM_WIN32_SUPPORT_H_
#define ZORVEK_PLATFORM_WIN32_SUPPORT_H_

#ifdef _WIN32

#include <windows.h>

#include <string>

namespace zorvek {

// Names are carried losslessly, as platform/wtf8.h says.

// `n` bytes of UTF-8 (WTF-8) as UTF-16. Bytes that are not UTF-8 become
// U+FFFD.
std::wstring wide_from_utf8(const char* text, size_t n);
// The UTF-16 `text` as UTF-8 (WTF-8 for a surrogate without its pair).
std::string utf8_from_wide(const wchar_t* text, size_t n);

// The name `path` (UTF-8) as the file API takes it: UTF-16, and in its long
// "\\?\" form when its full path reaches the classic length limit (260
// characters with the terminating NUL, 248 for a directory), whatever its
// typed length; "\\.\" paths are given their "\\?\" form too.
std::wstring wide_path(const char* path);

// The errno value nearest to the Windows error `error`. The thread keeps
// the last error mapped, so that the system's own message can be had for it
// (win32_error_behind).
int errno_from_win32(DWORD error);
// The Windows error behind the errno value `error_number`: the last one
// this thread mapped to it, else the usual error for that value.
DWORD win32_error_behind(int error_number);
// Sets errno from GetLastError() and returns -1, for "return fail_win32();".
int fail_win32();

}  // namespace zorvek

#endif  // _WIN32
#endif  // ZORVEK_PLATFORM_WIN32_SUPPORT_H_
