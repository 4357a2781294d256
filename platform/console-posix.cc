#include "platform/console.h"

#include <cstdio>

namespace zorvek {

void console_write_text(const char* text, size_t n) { std::fwrite(text, 1, n, stdout); }

void console_write_name(const char* name, size_t n) { std::fwrite(name, 1, n, stdout); }

int console_flush() { return std::fflush(stdout) == 0 ? 0 : -1; }

}  // namespace zorvek
