#include "messages/messages.h"

#include <cstdarg>
#include <cstdio>

namespace zorvek {

void print_formatted(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stdout, format, arguments);
  va_end(arguments);
}

void print_line(const char* text) {
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
}

}  // namespace zorvek
