#include "platform/console.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace zorvek {
namespace {

const iconv_t NO_CONVERSION = reinterpret_cast<iconv_t>(static_cast<intptr_t>(-1));

// The conversion from code page 850 to the character set of the user's
// locale (LC_ALL, LC_CTYPE, LANG), opened on first use; NO_CONVERSION when
// the texts go out as they are: in the C and POSIX locales, whose set is
// ASCII, in a locale whose set is code page 850 itself, and wherever the
// system has no such conversion.
// The process keeps the user's LC_CTYPE from then on; nothing else in it
// depends on the character set.
iconv_t text_conversion() {
  static const iconv_t conversion = [] {
    if (::setlocale(LC_CTYPE, "") == nullptr) return NO_CONVERSION;
    const char* codeset = ::nl_langinfo(CODESET);
    if (codeset == nullptr || *codeset == '\0' || std::strcmp(codeset, "ANSI_X3.4-1968") == 0 ||
        std::strcmp(codeset, "IBM850") == 0 || std::strcmp(codeset, "CP850") == 0) {
      return NO_CONVERSION;
    }
    return ::iconv_open(codeset, "CP850");
  }();
  return conversion;
}

// `n` bytes of code page 850 through `conversion` to standard output; a byte
// the user's character set cannot show goes out unchanged.
void write_converted(iconv_t conversion, const char* text, size_t n) {
  ::iconv(conversion, nullptr, nullptr, nullptr, nullptr);  // the initial shift state
  char* in = const_cast<char*>(text);
  size_t in_left = n;
  char buffer[256];
  while (in_left > 0) {
    char* out = buffer;
    size_t out_left = sizeof buffer;
    const bool failed = ::iconv(conversion, &in, &in_left, &out, &out_left) == static_cast<size_t>(-1);
    const int error = errno;
    std::fwrite(buffer, 1, sizeof buffer - out_left, stdout);
    if (failed && error != E2BIG) {
      std::fputc(*in, stdout);
      ++in;
      --in_left;
    }
  }
  // A stateful character set may need a closing shift sequence.
  char* out = buffer;
  size_t out_left = sizeof buffer;
  ::iconv(conversion, nullptr, nullptr, &out, &out_left);
  std::fwrite(buffer, 1, sizeof buffer - out_left, stdout);
}

// True when the locale's character set is UTF-8 (LC_CTYPE taken from the
// user's settings first).
bool utf8_locale() {
  static const bool utf8 = [] {
    text_conversion();
    const char* codeset = ::nl_langinfo(CODESET);
    return codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
  }();
  return utf8;
}

// True when descriptor `fd` is a terminal, asked once.
bool is_terminal(int fd) {
  static const bool terminal[3] = {false, ::isatty(1) == 1, ::isatty(2) == 1};
  return terminal[fd];
}

// The length of the valid UTF-8 sequence at `at` (`left` bytes left), or 0
// when none begins there: no overlong form, no surrogate, nothing past
// U+10FFFF.
size_t utf8_sequence(const unsigned char* at, size_t left) {
  const unsigned char lead = at[0];
  size_t length;
  uint32_t code;
  uint32_t least;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (left < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((at[i] & 0xC0) != 0x80) return 0;
    code = (code << 6) | (at[i] & 0x3F);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

void write_name(int fd, const char* name, size_t n) {
  FILE* stream = fd == 1 ? stdout : stderr;
  if (!is_terminal(fd)) {
    std::fwrite(name, 1, n, stream);
    return;
  }
  const std::string shown = name_for_terminal(name, n, utf8_locale());
  std::fwrite(shown.data(), 1, shown.size(), stream);
}

}  // namespace

std::string name_for_terminal(const char* name, size_t n, bool utf8) {
  std::string shown;
  shown.reserve(n);
  const auto* bytes = reinterpret_cast<const unsigned char*>(name);
  for (size_t i = 0; i < n;) {
    const unsigned char byte = bytes[i];
    if (byte < 0x20 || byte == 0x7F) {
      shown += '?';
      ++i;
    } else if (!utf8) {
      shown += byte >= 0x80 && byte <= 0x9F ? '?' : static_cast<char>(byte);
      ++i;
    } else if (const size_t length = utf8_sequence(bytes + i, n - i); length == 0) {
      shown += '?';
      ++i;
    } else if (length == 2 && byte == 0xC2 && bytes[i + 1] <= 0x9F) {
      shown += '?';  // U+0080-U+009F
      i += 2;
    } else {
      shown.append(name + i, length);
      i += length;
    }
  }
  return shown;
}

void console_write_text(const char* text, size_t n) {
  bool ascii = true;
  for (size_t i = 0; i < n && ascii; ++i) ascii = static_cast<unsigned char>(text[i]) < 0x80;
  const iconv_t conversion = ascii ? NO_CONVERSION : text_conversion();
  if (conversion == NO_CONVERSION) {
    std::fwrite(text, 1, n, stdout);
    return;
  }
  write_converted(conversion, text, n);
}

void console_write_name(const char* name, size_t n) { write_name(1, name, n); }

int console_flush() { return std::fflush(stdout) == 0 ? 0 : -1; }

void console_error_text(const char* text, size_t n) { std::fwrite(text, 1, n, stderr); }

void console_error_name(const char* name, size_t n) { write_name(2, name, n); }

void console_error_reason(int error_number) {
  // The system's texts in the user's language and character set.
  static const bool localized = [] {
    text_conversion();
    ::setlocale(LC_MESSAGES, "");
    return true;
  }();
  (void)localized;
  const char* reason = std::strerror(error_number);
  std::fwrite(reason, 1, std::strlen(reason), stderr);
}

}  // namespace zorvek
