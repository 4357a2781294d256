/*
 * Reads one line from the input window by window, copying the text between CRs into the caller's
 * buffer up to capacity - 1 bytes and skipping the rest, so the stream stops just past the line's
 * LF.
 */
#include "listing/line_reader.h"

#include <cstring>

namespace zorvek {

int64_t read_listing_line(InputStream& input, char* line, size_t capacity) {
  const size_t limit = capacity - 1;
  size_t stored = 0;
  int64_t consumed = 0;
  for (;;) {
    size_t available;
    const unsigned char* bytes = input.peek(&available);
    if (available == 0) break;
    const auto* lf = static_cast<const unsigned char*>(std::memchr(bytes, '\n', available));
    const size_t length = lf ? static_cast<size_t>(lf - bytes) : available;
    // Store the pieces between CRs while there is room; the rest is dropped.
    size_t at = 0;
    while (at < length && stored < limit) {
      const auto* cr = static_cast<const unsigned char*>(std::memchr(bytes + at, '\r', length - at));
      const size_t piece_end = cr ? static_cast<size_t>(cr - bytes) : length;
      size_t n = piece_end - at;
      if (n > limit - stored) n = limit - stored;
      std::memcpy(line + stored, bytes + at, n);
      stored += n;
      at += n;
      // When n was cut short by the room left, at stays inside the piece and the loop ends because
      // stored reached limit; with no CR, at passes length and ends the loop.
      if (at == piece_end) at = piece_end + 1;  // step over the CR
    }
    const size_t taken = lf ? length + 1 : length;
    input.skip(taken);
    consumed += static_cast<int64_t>(taken);
    if (lf) break;
  }
  line[stored] = '\0';
  return consumed;
}

}  // namespace zorvek
