// Console output: how the tool's messages reach the user, on standard output.
//
// Message texts are stored as code page 850 bytes (their one character
// outside ASCII, a-umlaut, is 0x84) and are shown in the user's character
// set where the system can show them; file names are shown as the user gave
// them, never converted as text. On Windows, output redirected to a file or
// pipe is written in one code page, the console's (else the OEM one), for
// messages and names alike. Line ends in texts are single line feeds;
// each system writes them in its own convention.
//
// Errors: output is best effort, as for any console program; console_flush()
// reports whether everything written so far reached standard output.
#ifndef ZORVEK_PLATFORM_CONSOLE_H_
#define ZORVEK_PLATFORM_CONSOLE_H_

#include <cstddef>

#ifdef _WIN32
#include <string>
#endif

namespace zorvek {

// Writes `n` bytes of message text (code page 850) to standard output.
void console_write_text(const char* text, size_t n);

// Writes `n` bytes of a file name, or of another argument the user typed,
// to standard output as the user gave it.
void console_write_name(const char* name, size_t n);

// Hands everything written so far to standard output. 0, or -1 when it
// could not be written.
int console_flush();

#ifdef _WIN32
// The pieces of the Windows console output, for tests.

// `n` bytes of text with each line feed written as CR LF.
std::string with_crlf(const char* text, size_t n);
// Message text (code page 850) as a console shows it: CR LF line ends, in
// UTF-16 for WriteConsoleW, so it reads right whatever the console's code
// page.
std::wstring console_text_as_wide(const char* text, size_t n);
// Message text (code page 850) in the code page `code_page`, with CR LF
// line ends, as written to a redirected standard output: in the same code
// page as the names beside it.
std::string text_in_code_page(const char* text, size_t n, unsigned code_page);
// A name (UTF-8) in the code page `code_page`, as written to a redirected
// standard output; characters that code page lacks become "?".
std::string name_in_code_page(const char* name, size_t n, unsigned code_page);
#endif

}  // namespace zorvek

#endif  // ZORVEK_PLATFORM_CONSOLE_H_
