// One sorting run: the frame around the scanner.
//
// Calling sequence of sort_listing_file: open the listing's directory and
// the listing in it; create and hold the temporary file TEMP_FILE_NAME in
// the current directory (waiting while another run holds it); sort_stream;
// give the sorted file the listing's owner and access, sync it; on success,
// replace the listing by the sorted file, keeping the old one under a backup
// name; release the temporary file.
//
// Errors: each step that fails prints its one message and the run returns
// RUN_FAILED; nothing after it happens. A failed run leaves the listing
// unchanged and the temporary file (closed) behind.
#ifndef ZORVEK_CLI_SORT_RUN_H_
#define ZORVEK_CLI_SORT_RUN_H_

#include "cli/run_status.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/input_stream.h"
#include "platform/output_stream.h"

namespace zorvek {

// The temporary file's fixed name, relative: it lies in the current directory.
inline constexpr char TEMP_FILE_NAME[] = "ZORVEK.$$$";

// Sorts the listing named `name` in place (see above), through `fs`, a
// file system made for this run alone (what it may spend on waiting for
// other programs is the run's: new_system_file_system), and `clock`, which
// lets the waits for other runs pass. RUN_OK or RUN_FAILED.
RunStatus sort_listing_file(FileSystem& fs, Clock& clock, const char* name);

// Allocates the entry table (on large pages with `large_pages`) and scans
// `input` into `output` with it.
// Prints "Zuwenig Speicher!" when the table cannot be had, and the message
// for what a failed scan came to (listing/scanner.h).
RunStatus sort_stream(InputStream& input, OutputStream& output, bool large_pages);

}  // namespace zorvek

#endif  // ZORVEK_CLI_SORT_RUN_H_
