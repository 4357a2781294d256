#include "listing/range_copy.h"

#include <algorithm>
#include <cstdint>

#include "listing/block_sort.h"
#include "platform/heap.h"

namespace zorvek {

ScanResult copy_entry_ranges(OutputStream& output, InputStream& input, const EntryTable& table,
                             int count) {
  // Every flush takes the copy buffer, whether it needs it or not, so that a
  // run that is short of memory fails the same way for every block.
  HeapArray<unsigned char> buffer = allocate_array<unsigned char>(COPY_CHUNK_SIZE);
  if (!buffer) return ScanResult::NO_COPY_BUFFER;
  const EntryRecord* const records = table.records;
  bool line_left_open = false;
  // Usually the whole block is still in the input's window.
  int64_t first = INT64_MAX;
  int64_t last = -1;
  for (int i = 0; i < count; ++i) {
    if (records[i].end < records[i].start) continue;
    first = std::min(first, records[i].start);
    last = std::max(last, records[i].end);
  }
  if (last < 0) return ScanResult::OK;
  if (const unsigned char* window = input.view(first, last - first + 1)) {
    for (int i = 0; i < count; ++i) {
      const EntryRecord& record = records[slot_of(table.order[i])];
      const int64_t length = record.end - record.start + 1;
      if (length <= 0) continue;
      if (line_left_open) output.write("\r\n", 2);
      const unsigned char* bytes = window + (record.start - first);
      output.write(bytes, static_cast<size_t>(length));
      line_left_open = bytes[length - 1] != '\n';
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
      } else {
        n = left < static_cast<int64_t>(COPY_CHUNK_SIZE) ? static_cast<size_t>(left)
                                                         : COPY_CHUNK_SIZE;
        // Fewer bytes than scanned means a read error, or the file shrank.
        if (input.read_at(start, buffer.get(), n) != n) return ScanResult::READ_ERROR;
        bytes = buffer.get();
      }
      output.write(bytes, n);
      last = bytes[n - 1];
      start += static_cast<int64_t>(n);
    }
    line_left_open = last != '\n';
  }
  return output.failed() ? ScanResult::WRITE_ERROR : ScanResult::OK;
}

}  // namespace zorvek
