/*
 * Windows side of the process layer: it stops the system's error dialogs, rebuilds the arguments
 * from the wide command line as UTF-8 strings, and measures a UTF-8 character by its lead byte.
 */
#include "platform/process.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/win32_support.h"

#include <shellapi.h>

namespace zorvek {

int prepare_process() {
  // Critical errors, crashes and files that cannot be opened are left to the calling code rather
  // than shown in a dialog.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  return 0;
}

int command_arguments(int, char**, char*** arguments) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return -1;
  // malloc, not new: running out of memory here is a message, not an abort.
  char** utf8 = static_cast<char**>(std::malloc(sizeof(char*) * static_cast<size_t>(count)));
  int taken = 0;
  // Entry 0, the program's own name, is skipped, and `taken` counts the copies made, so a failed
  // malloc ends the loop short.
  for (int i = 1; utf8 != nullptr && i < count; ++i, ++taken) {
    // Carried losslessly (WTF-8), so that every name reaches the file API
    // as typed.
    const std::string argument = utf8_from_wide(wide[i], std::wcslen(wide[i]));
    utf8[taken] = static_cast<char*>(std::malloc(argument.size() + 1));
    if (utf8[taken] == nullptr) break;
    std::memcpy(utf8[taken], argument.c_str(), argument.size() + 1);
  }
  LocalFree(wide);
  if (utf8 == nullptr || taken < count - 1) return -1;
  *arguments = utf8;
  return count - 1;
}

int exit_code(int status) { return status == 0 ? 0 : 255; }

bool is_option_switch(char c) { return c == '-' || c == '/'; }

size_t argument_character_length(const char* text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  // A lead byte such as 0xE2 gives 3, but the count stops at the first byte that is not a
  // continuation byte; the terminating NUL is one of those, so the count never runs past the end.
  const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  size_t n = 1;
  while (n < length && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) ++n;
  return n;
}

}  // namespace zorvek
