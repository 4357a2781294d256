// Console output: how the tool's messages reach the user, on standard output.
//
// Message texts are stored as code page 850 bytes (their one character
// outside ASCII, a-umlaut, is 0x84) and are shown in the user's character
// set where the system can show them; file names are shown as the user gave
// them, never converted as text. Line ends in texts are single line feeds;
// each system writes them in its own convention.
//
// Errors: output is best effort, as for any console program; console_flush()
// reports whether everything written so far reached standard output.
#ifndef ZORVEK_PLATFORM_CONSOLE_H_
#define ZORVEK_PLATFORM_CONSOLE_H_

#include <cstddef>

namespace zorvek {

// Writes `n` bytes of message text (code page 850) to standard output.
void console_write_text(const char* text, size_t n);

// Writes `n` bytes of a file name, or of another argument the user typed,
// to standard output as the user gave it.
void console_write_name(const char* name, size_t n);

// Hands everything written so far to standard output. 0, or -1 when it
// could not be written.
int console_flush();

}  // namespace zorvek

#endif  // ZORVEK_PLATFORM_CONSOLE_H_
