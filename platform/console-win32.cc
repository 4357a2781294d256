#include "platform/console.h"

#include <string>

#include "platform/win32_support.h"

namespace zorvek {
namespace {

// Message texts are stored in this code page.
constexpr UINT TEXT_CODE_PAGE = 850;

bool output_failed = false;

// Standard output, and whether it is a console rather than a file or pipe.
HANDLE standard_output(bool* is_console) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode;
  *is_console = out != nullptr && out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode);
  return out;
}

void write_bytes(HANDLE out, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    if (!WriteFile(out, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written,
                   nullptr) ||
        written == 0) {
      output_failed = true;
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
                       nullptr) ||
        written == 0) {
      output_failed = true;
      return;
    }
    done += written;
  }
}

// The code page a redirected name is written in: the console's, else the
// system's OEM code page (the one console programs use by default).
UINT name_code_page() {
  const UINT console = GetConsoleOutputCP();
  return console != 0 ? console : GetOEMCP();
}

}  // namespace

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

void console_write_name(const char* name, size_t n) {
  bool is_console;
  HANDLE out = standard_output(&is_console);
  // A switch character alone is shown through here too, with its line ends.
  const std::string bytes = with_crlf(name, n);
  if (is_console) {
    write_wide(out, wide_from_utf8(bytes.data(), bytes.size()));
  } else {
    write_bytes(out, name_in_code_page(bytes.data(), bytes.size(), name_code_page()));
  }
}

// Nothing is buffered: each piece was written when it came.
int console_flush() { return output_failed ? -1 : 0; }

}  // namespace zorvek
