// The listing scanner: reads a listing line by line, tells head lines, entry
// lines, continuation lines and block separators apart, and writes the
// sorted listing.
//
// Output, in order: the head (every line before the first entry line) as the
// line reader delivers it, each followed by CR LF; then each block's entries
// in ascending key order, each entry as the exact bytes it had in the input,
// continuation lines and line ends included, and after every block but the
// last its separator line followed by CR LF.
//
// Errors: every failure is reported here, by one message on standard output,
// and ends the scan with RUN_FAILED: a block of more than MAX_ENTRIES
// records, a copy buffer that cannot be had, a failed read of the listing and
// a failed write of the output. The streams stay open either way.
#ifndef ZORVEK_LISTING_SCANNER_H_
#define ZORVEK_LISTING_SCANNER_H_

#include "listing/entry_table.h"
#include "platform/input_stream.h"
#include "platform/output_stream.h"

namespace zorvek {

// Sorts the listing `input` (positioned at offset 0) into `output` (empty),
// using `table` as working storage; its contents need not be initialised.
// Returns RUN_OK or RUN_FAILED.
RunStatus scan_listing(EntryTable& table, InputStream& input, OutputStream& output);

// True when every byte of the NUL-terminated `line` is a space; so also for
// the empty line. Such a line after the first entry line ends a block.
bool is_blank_line(const char* line);

// Stores the key of the entry line `line` in `key`: its leading bytes above
// 0x20, at most KEY_LENGTH of them, NUL-filled to KEY_LENGTH + 1 bytes.
// `line` is NUL-terminated and, like the line buffer, has at least
// KEY_LENGTH + 1 bytes that may be read.
void extract_entry_key(const char* line, unsigned char key[KEY_LENGTH + 1]);

// Orders two records by key: bytes compared as unsigned values, a key that
// ends first sorts first. Negative, zero or positive.
int compare_entry_keys(const EntryRecord& a, const EntryRecord& b);

// Sorts the first `count` records of `table` by key, keeping records with
// equal keys in input order: fills table.order[0, count) with their sort
// keys in that order, while the records stay where they are. Then copies
// their ranges to `output` with copy_entry_ranges and returns its result.
RunStatus flush_block(EntryTable& table, int count, InputStream& input, OutputStream& output);

// Copies the ranges of the first `count` records, in the order that
// table.order[0, count) gives their slots, from `input` to `output`, and
// leaves the input's position where it found it. When a record whose last
// byte is not a line feed (the input's last line, left without a line end)
// is followed by more bytes, CR LF is written after it, so that two entries
// never share a line.
// Takes the copy buffer (COPY_CHUNK_SIZE bytes) first, also when there is
// nothing to copy; without it, prints the out-of-memory message, writes
// nothing and returns RUN_FAILED. Ranges that lie in the input's window are
// written from there; the others are read again in pieces through the
// buffer. A short read (the file shrank) or a failed write is reported and
// returns RUN_FAILED.
RunStatus copy_entry_ranges(OutputStream& output, InputStream& input, const EntryTable& table,
                            int count);

}  // namespace zorvek

#endif  // ZORVEK_LISTING_SCANNER_H_
