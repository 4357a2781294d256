// The process around a run: its arguments as the user typed them, what
// introduces an option, and the process settings a run needs.
#ifndef ZORVEK_PLATFORM_PROCESS_H_
#define ZORVEK_PLATFORM_PROCESS_H_

#include <cstddef>

namespace zorvek {

// Settings every run needs before it touches a file; called before the
// process opens anything. On POSIX systems a file-size limit or a closed
// standard output must surface as a failed write (SIGXFSZ and SIGPIPE
// ignored), not kill the run half-way through replacing a file; and the
// standard descriptors 0, 1 and 2 must be open, so that no file the run
// opens takes one of their numbers (messages would go into it): each
// closed one is opened on /dev/null. On Windows no error dialog may wait
// for a user; a missing standard handle (a program started without a
// console) needs nothing, output to it is dropped (platform/console.h).
// 0, or -1 with errno set when a closed descriptor could not be opened.
int prepare_process();

// The process's exit code for the run's status `status` (0 success, -1
// failure): 0, or 255 for a failure on every system. A POSIX system keeps
// the low byte of -1, which is 255; Windows would keep all 32 bits, and
// 0xFFFFFFFF reads as -1, which "if errorlevel 1" in a batch file takes
// for success.
int exit_code(int status);

// The arguments after the program's own name: stores in *arguments an
// array of them that lasts as long as the process and returns their count,
// or -1 when there was no memory for them (nothing throws). On POSIX
// systems they are the bytes of `argv` as given; on Windows the wide
// command line divided the system's way (blanks, tabs, double quotes; no
// wildcards expanded) and carried as UTF-8, so that every name reaches the
// file API as the user typed it.
int command_arguments(int argc, char** argv, char*** arguments);

// True when an argument beginning with `c` is an option: "-" on every
// system, and "/" on Windows too, where it is the usual switch character
// (on POSIX systems "/" begins an absolute path).
bool is_option_switch(char c);

// The number of bytes of the character that begins at `text` (which is not
// at its end): 1 on POSIX systems, where an argument is bytes; on Windows,
// where it is UTF-8, those of the whole character (1 to 4, never past the
// end), so that an option is shown with the character the user typed.
size_t argument_character_length(const char* text);

}  // namespace zorvek

#endif  // ZORVEK_PLATFORM_PROCESS_H_
