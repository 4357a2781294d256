#include "platform/console.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/win32_support.h"

namespace zorvek {
namespace {

// Message texts are stored in this code page.
constexpr UINT TEXT_CODE_PAGE = 850;

// The errno of the first write to standard output that failed, 0 while
// none has.
int output_error = 0;

// A standard handle (STD_OUTPUT_HANDLE, STD_ERROR_HANDLE), and whether it
// is a console rather than a file or pipe; nullptr when the process has
// none (started without a console): what goes there is dropped, as on a
// POSIX system into /dev/null.
HANDLE standard_handle(DWORD which, bool* is_console) {
  HANDLE handle = GetStdHandle(which);
  if (handle == INVALID_HANDLE_VALUE) handle = nullptr;
  DWORD mode;
  *is_console = handle != nullptr && GetConsoleMode(handle, &mode);
  return handle;
}

HANDLE standard_output(bool* is_console) { return standard_handle(STD_OUTPUT_HANDLE, is_console); }

// A failed write to standard output is remembered; one to standard error
// has nowhere to be told.
void write_failed(HANDLE out) {
  const int error = errno_from_win32(GetLastError());
  if (output_error == 0 && out == GetStdHandle(STD_OUTPUT_HANDLE)) output_error = error;
}

void write_bytes(HANDLE out, const std::string& bytes) {
  if (out == nullptr) return;
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    if (!WriteFile(out, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written,
                   nullptr)) {
      write_failed(out);
      return;
    }
    if (written == 0) {
      SetLastError(ERROR_WRITE_FAULT);
      write_failed(out);
      return;
    }
    done += written;
  }
}

void write_wide(HANDLE out, const std::wstring& text) {
  size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    if (!WriteConsoleW(out, text.data() + done, static_cast<DWORD>(text.size() - done), &written,
                       nullptr)) {
      write_failed(out);
      return;
    }
    if (written == 0) {
      SetLastError(ERROR_WRITE_FAULT);
      write_failed(out);
      return;
    }
    done += written;
  }
}

// A name to the standard handle `which`: on a console as it shows it,
// redirected in the names' code page.
void write_name(DWORD which, const char* name, size_t n);

// The code page a redirected name is written in: the console's, else the
// system's OEM code page (the one console programs use by default).
UINT name_code_page() {
  const UINT console = GetConsoleOutputCP();
  return console != 0 ? console : GetOEMCP();
}

}  // namespace

std::wstring name_for_console(const char* name, size_t n) {
  std::wstring wide = wide_from_utf8(name, n);
  for (wchar_t& c : wide) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = L'?';
  }
  return wide;
}

std::string with_crlf(const char* text, size_t n) {
  std::string bytes;
  bytes.reserve(n + 8);
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == '\n') bytes += '\r';
    bytes += text[i];
  }
  return bytes;
}

std::wstring console_text_as_wide(const char* text, size_t n) {
  const std::string bytes = with_crlf(text, n);
  if (bytes.empty()) return std::wstring();
  const int count = MultiByteToWideChar(TEXT_CODE_PAGE, 0, bytes.data(),
                                        static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(count), L'\0');
  MultiByteToWideChar(TEXT_CODE_PAGE, 0, bytes.data(), static_cast<int>(bytes.size()),
                      wide.data(), count);
  return wide;
}

std::string name_in_code_page(const char* name, size_t n, unsigned code_page) {
  const std::wstring wide = wide_from_utf8(name, n);
  if (wide.empty()) return std::string();
  const int count = WideCharToMultiByte(code_page, 0, wide.data(), static_cast<int>(wide.size()),
                                        nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<size_t>(count), '\0');
  WideCharToMultiByte(code_page, 0, wide.data(), static_cast<int>(wide.size()), bytes.data(),
                      count, nullptr, nullptr);
  return bytes;
}

std::string text_in_code_page(const char* text, size_t n, unsigned code_page) {
  const std::string bytes = with_crlf(text, n);
  if (code_page == TEXT_CODE_PAGE || bytes.empty()) return bytes;
  const std::wstring wide = console_text_as_wide(text, n);
  const int count = WideCharToMultiByte(code_page, 0, wide.data(), static_cast<int>(wide.size()),
                                        nullptr, 0, nullptr, nullptr);
  std::string converted(static_cast<size_t>(count), '\0');
  WideCharToMultiByte(code_page, 0, wide.data(), static_cast<int>(wide.size()), converted.data(),
                      count, nullptr, nullptr);
  return converted;
}

void console_write_text(const char* text, size_t n) {
  bool is_console;
  HANDLE out = standard_output(&is_console);
  if (is_console) {
    write_wide(out, console_text_as_wide(text, n));
  } else {
    // Redirected: in the names' code page, so that a file holds one.
    write_bytes(out, text_in_code_page(text, n, name_code_page()));
  }
}

namespace {

void write_name(DWORD which, const char* name, size_t n) {
  bool is_console;
  HANDLE out = standard_handle(which, &is_console);
  if (is_console) {
    write_wide(out, name_for_console(name, n));
  } else {
    const std::string bytes = with_crlf(name, n);
    write_bytes(out, name_in_code_page(bytes.data(), bytes.size(), name_code_page()));
  }
}

}  // namespace

void console_write_name(const char* name, size_t n) { write_name(STD_OUTPUT_HANDLE, name, n); }

// Nothing is buffered: each piece was written when it came.
int console_flush() {
  if (output_error == 0) return 0;
  errno = output_error;
  return -1;
}

void console_error_text(const char* text, size_t n) {
  bool is_console;
  HANDLE err = standard_handle(STD_ERROR_HANDLE, &is_console);
  if (is_console) {
    write_wide(err, console_text_as_wide(text, n));
  } else {
    write_bytes(err, text_in_code_page(text, n, name_code_page()));
  }
}

void console_error_name(const char* name, size_t n) { write_name(STD_ERROR_HANDLE, name, n); }

void console_error_reason(int error_number) {
  // The system's message for the Windows error, in the user's language.
  wchar_t* message = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, win32_error_behind(error_number), 0, reinterpret_cast<wchar_t*>(&message), 0,
      nullptr);
  std::wstring reason = length > 0 && message != nullptr ? std::wstring(message, length) : L"";
  if (message != nullptr) LocalFree(message);
  // One line: without the line end the message comes with.
  while (!reason.empty() &&
         (reason.back() == L'\n' || reason.back() == L'\r' || reason.back() == L' ')) {
    reason.pop_back();
  }
  if (reason.empty()) {
    const char* text = std::strerror(error_number);
    reason = wide_from_utf8(text, std::strlen(text));
  }
  bool is_console;
  HANDLE err = standard_handle(STD_ERROR_HANDLE, &is_console);
  if (is_console) {
    write_wide(err, reason);
  } else {
    const std::string utf8 = utf8_from_wide(reason.data(), reason.size());
    write_bytes(err, name_in_code_page(utf8.data(), utf8.size(), name_code_page()));
  }
}

}  // namespace zorvek
