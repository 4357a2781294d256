// The line reader: what a line of a listing is.
//
// A line ends at a line feed or at the end of the input. Carriage returns are
// dropped wherever they stand, so CR LF and LF listings read alike. A line is
// stored up to the room in the caller's buffer and cut there, while the
// stream still advances to the line's real end.
#ifndef ZORVEK_LISTING_LINE_READER_H_
#define ZORVEK_LISTING_LINE_READER_H_

#include <cstddef>
#include <cstdint>

#include "platform/input_stream.h"

namespace zorvek {

// Reads the next line of `input` into `line`, which holds `capacity` bytes
// (at least 1): at most capacity - 1 line bytes (every byte but CR and LF,
// NUL included), then a NUL. Returns the count of bytes consumed from the
// input, CRs, dropped bytes and the ending LF included: 0 exactly when no
// byte was left (or a read failed; see InputStream::failed()). Afterwards the
// input stands at the first byte of the next line.
int64_t read_listing_line(InputStream& input, char* line, size_t capacity);

}  // namespace zorvek

#endif  // ZORVEK_LISTING_LINE_READER_H_
