#include "listing/range_copy.h"

#include <cstdint>
#include <cstring>

#include "listing/block_sort.h"

namespace zorvek {
namespace {

// A block that is wholly in the input's window, from `window` (its first
// record's start) on, and whose every record ends with its line feed (or is
// empty): the records go one behind the other into `into`, which has room
// for the whole block. Returns the bytes written.
size_t copy_closed_records(unsigned char* into, const unsigned char* window, int64_t first,
                           const EntryTable& table, int count) {
  unsigned char* at = into;
  for (int i = 0; i < count; ++i) {
    const int slot = slot_of(table.order[i]);
    const int64_t start = table.starts[slot];
    const auto length = static_cast<size_t>(table.starts[slot + 1] - start);
    std::memcpy(at, window + (start - first), length);
    at += length;
  }
  return static_cast<size_t>(at - into);
}

// As copy_closed_records(), for a block whose record in `open_slot` ends
// without a line feed: CR LF goes behind that record when another follows
// it. Returns the bytes written.
size_t copy_records_around_open_line(unsigned char* into, const unsigned char* window,
                                     int64_t first, const EntryTable& table, int count,
                                     int open_slot) {
  unsigned char* at = into;
  bool line_left_open = false;
  for (int i = 0; i < count; ++i) {
    const int slot = slot_of(table.order[i]);
    const int64_t start = table.starts[slot];
    const int64_t length = table.starts[slot + 1] - start;
    if (length <= 0) continue;
    if (line_left_open) {
      at[0] = '\r';
      at[1] = '\n';
      at += 2;
    }
    std::memcpy(at, window + (start - first), static_cast<size_t>(length));
    at += length;
    line_left_open = slot == open_slot;
  }
  return static_cast<size_t>(at - into);
}

// A block wholly in the input's window when the output's buffer has no room
// for all of it: record by record through the output's writes.
ScanResult write_records(OutputStream& output, const unsigned char* window, int64_t first,
                         const EntryTable& table, int count, int open_slot) {
  bool line_left_open = false;
  for (int i = 0; i < count; ++i) {
    const int slot = slot_of(table.order[i]);
    const int64_t start = table.starts[slot];
    const int64_t length = table.starts[slot + 1] - start;
    if (length <= 0) continue;
    if (line_left_open) output.write("\r\n", 2);
    output.write(window + (start - first), static_cast<size_t>(length));
    line_left_open = slot == open_slot;
  }
  return output.failed() ? ScanResult::WRITE_ERROR : ScanResult::OK;
}

// A block that outgrew the window: each range is written from the window
// while it is there, and read again from the file straight into the
// output's buffer where it is not; records that follow each other in the
// file as in the order are one range.
ScanResult copy_from_file(OutputStream& output, InputStream& input, const EntryTable& table,
                          int count) {
  const int64_t* const starts = table.starts;
  bool line_left_open = false;
  for (int i = 0; i < count;) {
    const int slot = slot_of(table.order[i++]);
    int64_t start = starts[slot];
    int64_t end = starts[slot + 1] - 1;  // inclusive
    if (end < start) continue;  // an empty record
    // The records that come next in the file as in the order join the range.
    while (i < count) {
      const int next = slot_of(table.order[i]);
      const int64_t next_end = starts[next + 1] - 1;
      if (next_end >= starts[next] && starts[next] != end + 1) break;
      if (next_end >= starts[next]) end = next_end;
      ++i;
    }
    if (line_left_open) output.write("\r\n", 2);
    unsigned char last = 0;
    while (start <= end) {
      const int64_t left = end - start + 1;
      size_t available;
      const unsigned char* bytes = input.view_from(start, &available);
      size_t n;
      if (bytes != nullptr) {
        n = static_cast<int64_t>(available) < left ? available : static_cast<size_t>(left);
        output.write(bytes, n);
      } else {
        // Read straight into the output's buffer, as much of the range as
        // it has room for.
        const auto unsigned_left = static_cast<uint64_t>(left);
        const size_t wanted =
            unsigned_left < SIZE_MAX ? static_cast<size_t>(unsigned_left) : SIZE_MAX;
        unsigned char* into = output.reserve(wanted, &n);
        if (into == nullptr) return ScanResult::WRITE_ERROR;
        // Fewer bytes than scanned means a read error, or the file shrank.
        if (input.read_at(start, into, n) != n) return ScanResult::READ_ERROR;
        output.commit(n);
        bytes = into;
      }
      last = bytes[n - 1];
      start += static_cast<int64_t>(n);
    }
    line_left_open = last != '\n';
  }
  return output.failed() ? ScanResult::WRITE_ERROR : ScanResult::OK;
}

}  // namespace

ScanResult copy_entry_ranges(OutputStream& output, InputStream& input, const EntryTable& table,
                             int count) {
  if (count <= 0) return ScanResult::OK;
  // The records lie back to back, so the block runs from the first one's
  // start to the last one's end; only that last record can end without a
  // line feed (the input's last line).
  const int64_t first = table.starts[0];
  const int64_t last = table.starts[count] - 1;
  if (last < first) return ScanResult::OK;  // empty records only
  const unsigned char* const window = input.view(first, last - first + 1);
  if (window == nullptr) return copy_from_file(output, input, table, count);
  // Usually the whole block is still in the input's window, and the
  // output's buffer has room for it (and for a CR LF behind the one record
  // that may end without a line feed): then the records are copied into it
  // without a test of the room for each.
  const int open_slot = window[last - first] != '\n' ? count - 1 : -1;
  const auto block_bytes = static_cast<size_t>(last - first + 1) + 2;
  size_t room;
  unsigned char* const into = output.reserve(block_bytes, &room);
  if (room != block_bytes) return write_records(output, window, first, table, count, open_slot);
  output.commit(open_slot < 0
                    ? copy_closed_records(into, window, first, table, count)
                    : copy_records_around_open_line(into, window, first, table, count, open_slot));
  return ScanResult::OK;
}

}  // namespace zorvek
