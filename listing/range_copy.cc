#include "listing/range_copy.h"

#include <cstdint>
#include <cstring>

#include "listing/block_sort.h"

namespace zorvek {

ScanResult copy_entry_ranges(OutputStream& output, InputStream& input, const EntryTable& table,
                             int count) {
  const EntryRecord* const records = table.records;
  if (count <= 0) return ScanResult::OK;
  // The records lie back to back, so the block runs from the first one's
  // start to the last one's end; only that last record can end without a
  // line feed (the input's last line).
  const int64_t first = records[0].start;
  const int64_t last = records[count - 1].end;
  if (last < first) return ScanResult::OK;  // empty records only
  bool line_left_open = false;
  // Usually the whole block is still in the input's window.
  if (const unsigned char* window = input.view(first, last - first + 1)) {
    const int open_slot = window[last - first] != '\n' ? count - 1 : -1;
    // Mostly the output's buffer has room for the whole block (and a CR LF
    // behind the one record that may end without a line feed): then the
    // records are copied into it without a test of the room for each.
    const auto block_bytes = static_cast<size_t>(last - first + 1) + 2;
    size_t room;
    if (unsigned char* const into = output.reserve(block_bytes, &room); room == block_bytes) {
      unsigned char* at = into;
      if (open_slot < 0) {
        // Every record ends with its line feed (or is empty: a length of
        // 0): nothing to add between them.
        for (int i = 0; i < count; ++i) {
          const EntryRecord& record = records[slot_of(table.order[i])];
          const auto length = static_cast<size_t>(record.end - record.start + 1);
          std::memcpy(at, window + (record.start - first), length);
          at += length;
        }
        output.commit(static_cast<size_t>(at - into));
        return ScanResult::OK;
      }
      for (int i = 0; i < count; ++i) {
        const int slot = slot_of(table.order[i]);
        const EntryRecord& record = records[slot];
        const int64_t length = record.end - record.start + 1;
        if (length <= 0) continue;
        if (line_left_open) {
          at[0] = '\r';
          at[1] = '\n';
          at += 2;
        }
        std::memcpy(at, window + (record.start - first), static_cast<size_t>(length));
        at += length;
        line_left_open = slot == open_slot;
      }
      output.commit(static_cast<size_t>(at - into));
      return ScanResult::OK;
    }
    for (int i = 0; i < count; ++i) {
      const int slot = slot_of(table.order[i]);
      const EntryRecord& record = records[slot];
      const int64_t length = record.end - record.start + 1;
      if (length <= 0) continue;
      if (line_left_open) output.write("\r\n", 2);
      output.write(window + (record.start - first), static_cast<size_t>(length));
      line_left_open = slot == open_slot;
    }
    return output.failed() ? ScanResult::WRITE_ERROR : ScanResult::OK;
  }
  for (int i = 0; i < count;) {
    const EntryRecord& record = records[slot_of(table.order[i++])];
    int64_t start = record.start;
    int64_t end = record.end;
    if (end < start) continue;  // an empty record
    // The records that come next in the file as in the order join the range.
    while (i < count) {
      const EntryRecord& next = records[slot_of(table.order[i])];
      if (next.end >= next.start && next.start != end + 1) break;
      if (next.end >= next.start) end = next.end;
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

}  // namespace zorvek
