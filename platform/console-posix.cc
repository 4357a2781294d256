#include "platform/console.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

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

}  // namespace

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

void console_write_name(const char* name, size_t n) { std::fwrite(name, 1, n, stdout); }

int console_flush() { return std::fflush(stdout) == 0 ? 0 : -1; }

}  // namespace zorvek
