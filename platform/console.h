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
// Names on a terminal: where the stream a name goes to is a terminal, the
// control characters in it are shown as "?" (C0 0x00-0x1F, DEL 0x7F and
// C1: in a UTF-8 locale the characters U+0080-U+009F and every byte that is
// not part of valid UTF-8, in other locales the bytes 0x80-0x9F; on a
// Windows console the characters U+0000-U+001F, U+007F, U+0080-U+009F), so
// that a file's name cannot move the cursor, retitle the window or forge a
// line. To a file or pipe a name goes out exactly as it is.
//
// Standard error carries one line only, why a run failed: the console_error
// calls below.
//
// Errors: output is best effort, as for any console program; console_flush()
// reports whether everything written so far reached standard output (errno
// set when it did not).
#ifndef ZORVEK_PLATFORM_CONSOLE_H_
#define ZORVEK_PLATFORM_CONSOLE_H_

#include <cstddef>

#include <string>

namespace zorvek {

// Writes `n` bytes of message text (code page 850) to standard output.
void console_write_text(const char* text, size_t n);

// Writes `n` bytes of a file name, or of another argument the user typed,
// to standard output as the user gave it.
void console_write_name(const char* name, size_t n);

// Hands everything written so far to standard output. 0, or -1 when it
// could not be written.
int console_flush();

// Writes `n` bytes of ASCII text to standard error.
void console_error_text(const char* text, size_t n);
// Writes a name to standard error, as console_write_name does to standard
// output.
void console_error_name(const char* name, size_t n);
// Writes the system's own text for the error `error_number` (an errno
// value) to standard error, in the user's language (LC_MESSAGES; on
// Windows the system's message for the Windows error behind it).
void console_error_reason(int error_number);

#ifndef _WIN32
// `n` bytes of a name as a terminal is shown them (see above), in a UTF-8
// locale when `utf8`. For tests.
std::string name_for_terminal(const char* name, size_t n, bool utf8);
#endif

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
// A name (UTF-8) as a console shows it: UTF-16, its control characters
// shown as "?" (see above).
std::wstring name_for_console(const char* name, size_t n);
#endif

}  // namespace zorvek

#endif  // ZORVEK_PLATFORM_CONSOLE_H_
