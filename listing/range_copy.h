// The range copy: writes a sorted block's entries, each as the exact bytes
// it has in the input.
#ifndef ZORVEK_LISTING_RANGE_COPY_H_
#define ZORVEK_LISTING_RANGE_COPY_H_

#include "listing/entry_table.h"
#include "listing/scanner.h"
#include "platform/input_stream.h"
#include "platform/output_stream.h"

namespace zorvek {

// Copies the ranges of the first `count` records of `table`, in the order
// that table.order[0, count) gives their slots, from `input` to `output`.
// The records lie back to back in the input in slot order, as the scanner
// makes them (empty ones included), the last ending before
// table.starts[count], so that only the last can end without a line feed.
// When a record whose last byte is not a line feed is followed by more
// bytes, CR LF is written after it.
//
// Writes only: the copy buffer a flush must hold is the caller's to take
// (the scanner takes it once for the scan). Bytes still in the input's
// window are written from there; the others are
// read from the file straight into the output's buffer, with reads of the
// range's length or of the room there (OutputStream::reserve), so each byte
// is read once here however the block is ordered.
// Records that follow each other in the file as in the order are copied as
// one range. The input's position and window stay as they are. A short read
// (the file shrank, or a read failed) returns READ_ERROR; a failed write,
// WRITE_ERROR.
ScanResult copy_entry_ranges(OutputStream& output, InputStream& input, const EntryTable& table,
                             int count);

}  // namespace zorvek

#endif  // ZORVEK_LISTING_RANGE_COPY_H_
