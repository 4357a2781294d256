#include "messages/messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/console.h"

namespace zorvek {

// The texts are converted for the user's terminal, while the names put into
// them are not, so the placeholders are filled in here rather than by printf.
void print_formatted(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const char* literal = format;
  for (const char* at = format; *at != '\0'; ++at) {
    if (at[0] != '%' || at[1] == '\0') continue;
    console_write_text(literal, static_cast<size_t>(at - literal));
    ++at;
    switch (*at) {
      case 's': {
        const char* name = va_arg(arguments, const char*);
        console_write_name(name, std::strlen(name));
        break;
      }
      case 'c': {
        const char byte = static_cast<char>(va_arg(arguments, int));
        console_write_name(&byte, 1);
        break;
      }
      case 'd': {
        char digits[16];
        const int n = std::snprintf(digits, sizeof digits, "%d", va_arg(arguments, int));
        console_write_text(digits, static_cast<size_t>(n));
        break;
      }
      default:  // "%%" and anything unknown stand for themselves
        console_write_text(at, 1);
        break;
    }
    literal = at + 1;
  }
  console_write_text(literal, std::strlen(literal));
  va_end(arguments);
}

void print_line(const char* text) {
  console_write_text(text, std::strlen(text));
  console_write_text("\n", 1);
}

void print_text(const char* text) { console_write_text(text, std::strlen(text)); }

void print_reason(const char* name, int error_number) {
  if (error_number == 0) return;
  // Whatever standard output still holds comes first.
  console_flush();
  const char* literal = MSG_REASON;
  const char* placeholder = std::strstr(literal, "%s");
  console_error_text(literal, static_cast<size_t>(placeholder - literal));
  console_error_name(name, std::strlen(name));
  console_error_text(placeholder + 2, std::strlen(placeholder + 2));
  console_error_reason(error_number);
  console_error_text("\n", 1);
}

}  // namespace zorvek
