// The listing scanner: reads a listing, tells head lines, entry lines,
// continuation lines and block separators apart (listing/line_class.h), and
// writes the sorted listing.
//
// Output, in order: the head (every line before the first entry line) as the
// line reader delivers it, each followed by CR LF; then each block's entries
// in ascending key order, each entry as the exact bytes it had in the input,
// continuation lines and line ends included, and after every block but the
// last its separator line, as the reader delivers it, followed by CR LF.
// When an entry whose last byte is not a line feed (the input's last line,
// left without a line end) is followed by more output, CR LF is written
// after it, so that two entries never share a line.
//
// Cost: every byte of the input is read from the file at most twice (once
// by the scan, once more for a block that outgrows the input's window) and
// moved a small constant number of times, whatever the listing's shape;
// memory is the caller's table and streams plus a copy buffer of
// COPY_CHUNK_SIZE bytes, which the scan's first flush takes (a run short of
// memory fails there) and the scan keeps to its end, so that no block pays
// a heap call. Runs of continuation lines are passed over at the speed of
// the search for their line feeds. A block whose keys are in order already
// is not sorted but written as it stands; when it ends at a separator line
// that is its text and CR LF, with that line, and such blocks that follow
// each other are written in one piece.
//
// Errors: the scan stops at the first failure and returns what it was; the
// caller reports it. Nothing is printed here. The streams stay open either
// way.
#ifndef ZORVEK_LISTING_SCANNER_H_
#define ZORVEK_LISTING_SCANNER_H_

#include "listing/entry_table.h"
#include "platform/input_stream.h"
#include "platform/output_stream.h"

namespace zorvek {

// What a scan came to.
enum class ScanResult {
  OK,
  // An entry line met while its block already held MAX_ENTRIES records, the
  // open one counted. No further line was read; the block in progress is
  // not written, the blocks before it and their separators are.
  TOO_MANY_ENTRIES,
  // No copy buffer could be had for the scan's first flush: nothing of that
  // block is written. At a separator the separator line is still written.
  NO_COPY_BUFFER,
  // A read of the listing failed, or the listing shrank during the run
  // (input.read_errno() tells which: 0 for a shrunk file).
  READ_ERROR,
  // A write of the output failed (the output stream's error_number()).
  WRITE_ERROR,
};

// Sorts the listing `input` (positioned at offset 0) into `output` (empty),
// using `table` as working storage; its contents need not be initialised.
ScanResult scan_listing(EntryTable& table, InputStream& input, OutputStream& output);

}  // namespace zorvek

#endif  // ZORVEK_LISTING_SCANNER_H_
