/*
 * Converts names between the tool's UTF-8 (WTF-8) bytes and Windows wide strings through the
 * 16-bit-unit code in wtf8, and turns a typed path into the form the file API takes. It also maps
 * Windows errors to errno values and back. errno_from_win32 records the last error it mapped in
 * two thread-local variables. win32_error_behind reads them, so an errno set through fail_win32
 * leads back to its exact Windows error on the same thread.
 */
#include "platform/win32_support.h"

#include <cerrno>
#include <cstdint>

#include "platform/nt_calls-win32.h"
#include "platform/wtf8.h"

namespace zorvek {

std::wstring wide_from_utf8(const char* text, size_t n) {
  const std::u16string wide = utf16_from_wtf8(text, n);
  // The copy goes unit for unit, since wchar_t and char16_t have the same size on Windows, as
  // utf8_from_wide asserts.
  return std::wstring(wide.begin(), wide.end());
}

std::string utf8_from_wide(const wchar_t* text, size_t n) {
  // wchar_t holds one UTF-16 unit on Windows.
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  return wtf8_from_utf16(reinterpret_cast<const char16_t*>(text), n);
}

std::wstring wide_path(const char* path) {
  std::wstring wide = wide_from_utf8(path, std::char_traits<char>::length(path));
  // "\\?\" paths go to the system as they are.
  if (wide.rfind(L"\\\\?\\", 0) == 0) return wide;
  // The first call, with no buffer, gives the size to allocate. If it fails, or the second call's
  // length does not fit that size, the name goes on as typed.
  const DWORD size = nt_calls().full_path(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0) return wide;
  std::wstring full(size, L'\0');
  const DWORD length = nt_calls().full_path(wide.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return wide;
  full.resize(length);
  // A device path ("\\.\X:\...") is the same path in the long form.
  if (full.rfind(L"\\\\.\\", 0) == 0) return L"\\\\?\\" + full.substr(4);
  // Directories are limited to MAX_PATH - 12 in the short form.
  if (full.size() < MAX_PATH - 12) return wide;
  // Full paths past that limit get the long form: "\\server\share\x" becomes
  // "\\?\UNC\server\share\x", and a drive path gets the plain prefix.
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

namespace {

// The last Windows error this thread mapped, and what it became.
thread_local DWORD last_mapped_error = ERROR_SUCCESS;
thread_local int last_mapped_errno = 0;

int errno_for(DWORD error);

}  // namespace

int errno_from_win32(DWORD error) {
  last_mapped_error = error;
  last_mapped_errno = errno_for(error);
  return last_mapped_errno;
}

DWORD win32_error_behind(int error_number) {
  // Zero never matches, since last_mapped_errno starts at 0. For example, once
  // ERROR_PATH_NOT_FOUND has been mapped to ENOENT, ENOENT gives back ERROR_PATH_NOT_FOUND rather
  // than ERROR_FILE_NOT_FOUND.
  if (error_number != 0 && error_number == last_mapped_errno) return last_mapped_error;
  switch (error_number) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case EBUSY:
      return ERROR_SHARING_VIOLATION;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case ENOSPC:
      return ERROR_DISK_FULL;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL:
      return ERROR_INVALID_NAME;
    case ENOSYS:
      return ERROR_NOT_SUPPORTED;
    case EMLINK:
      return ERROR_TOO_MANY_LINKS;
    case EISDIR:
      return ERROR_DIRECTORY;
    case EWOULDBLOCK:
      return ERROR_LOCK_VIOLATION;
    default:
      return ERROR_GEN_FAILURE;
  }
}

namespace {

// Several Windows errors share one errno, so the reverse table alone cannot tell them apart.
// Anything unlisted becomes EIO, which win32_error_behind's table turns into ERROR_GEN_FAILURE.
int errno_for(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
      return EINVAL;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return ENOSYS;
    case ERROR_TOO_MANY_LINKS:
      return EMLINK;
    default:
      return EIO;
  }
}

}  // namespace

int fail_win32() {
  // GetLastError is read first, so the call must come straight after the failing Windows call,
  // before another call changes the thread's last error.
  errno = errno_from_win32(GetLastError());
  return -1;
}

}  // namespace zorvek
