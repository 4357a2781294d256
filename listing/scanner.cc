#include "listing/scanner.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "messages/messages.h"
#include "listing/line_reader.h"
#include "platform/heap.h"

namespace zorvek {
namespace {

RunStatus report_read_error(const InputStream& input) {
  print_formatted(MSG_READ_ERROR, input.name().c_str());
  return RUN_FAILED;
}

RunStatus report_write_error() {
  print_line(MSG_WRITE_ERROR);
  return RUN_FAILED;
}

// A head or separator line goes out as the reader delivered it, then CR LF.
RunStatus write_through(OutputStream& output, const char* line) {
  return output.write_line(line) == 0 ? RUN_OK : report_write_error();
}

}  // namespace

bool is_blank_line(const char* line) {
  while (*line == ' ') ++line;
  return *line == '\0';
}

namespace {

// Eight bytes from `at` as one word, in the machine's byte order.
uint64_t load_word(const void* at) {
  uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

}  // namespace

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__

namespace {

// Sets the high bit of the first byte of `word` (in memory order) that is at
// most 0x20, and possibly of later bytes; 0 when there is none.
uint64_t flag_key_ends(uint64_t word) {
  constexpr uint64_t ONES = 0x0101010101010101ULL;
  return (word - ONES * 0x21) & ~word & (ONES * 0x80);
}

// The lowest `bytes` bytes of `word` (bytes from 0 to 8).
uint64_t low_bytes(uint64_t word, int bytes) {
  return bytes >= 8 ? word : word & ((uint64_t{1} << (8 * bytes)) - 1);
}

}  // namespace

// Every entry line passes here, so the key is found eight bytes at a time:
// in bytes 0 to 7, then in bytes 5 to 12.
void extract_entry_key(const char* line, unsigned char key[KEY_LENGTH + 1]) {
  static_assert(KEY_LENGTH == 12, "two overlapping words cover the key");
  const uint64_t head = load_word(line);
  const uint64_t tail = load_word(line + 5);
  int length;
  if (const uint64_t ends = flag_key_ends(head)) {
    length = __builtin_ctzll(ends) / 8;
  } else {
    const uint64_t later_ends = flag_key_ends(tail);
    length = later_ends ? 5 + __builtin_ctzll(later_ends) / 8 : KEY_LENGTH;
    if (length > KEY_LENGTH) length = KEY_LENGTH;
  }
  const uint64_t key_tail = length > 8 ? low_bytes(tail, length - 5) : 0;
  const uint64_t key_head = low_bytes(head, length);
  std::memcpy(key + 5, &key_tail, sizeof key_tail);
  std::memcpy(key, &key_head, sizeof key_head);
}

#else

void extract_entry_key(const char* line, unsigned char key[KEY_LENGTH + 1]) {
  std::memset(key, 0, KEY_LENGTH + 1);
  for (int i = 0; i < KEY_LENGTH; ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if (byte <= 0x20) break;
    key[i] = byte;
  }
}

#endif

namespace {

// Eight key bytes from `at` as one number whose order is the bytes' order.
uint64_t key_word(const unsigned char* at) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return __builtin_bswap64(load_word(at));
#else
  return load_word(at);
#endif
}

// A record's place in the sort order as one 128-bit number: key bytes 0 to
// 7, then key bytes 8 to 12, then the record's slot in the lowest 24 bits.
// Keys are NUL-filled, so the numbers order keys byte by byte, and the slot
// (the input order) breaks ties.
#ifdef __SIZEOF_INT128__
__extension__ typedef unsigned __int128 SortKey;

SortKey make_sort_key(uint64_t high, uint64_t low) {
  return static_cast<SortKey>(high) << 64 | low;
}
#else
// Targets without a 128-bit integer (32-bit ones) order the two halves.
struct SortKey {
  uint64_t high;
  uint64_t low;
  SortKey() = default;
  explicit SortKey(uint64_t value) : high(0), low(value) {}
  explicit operator uint64_t() const { return low; }
  friend bool operator<(const SortKey& a, const SortKey& b) {
    return a.high != b.high ? a.high < b.high : a.low < b.low;
  }
};

SortKey make_sort_key(uint64_t high, uint64_t low) {
  SortKey key;
  key.high = high;
  key.low = low;
  return key;
}
#endif
static_assert(KEY_LENGTH + 1 == 13 && MAX_ENTRIES <= (1 << 24), "key bytes and slot fit");
constexpr uint64_t SLOT_MASK = (uint64_t{1} << 24) - 1;

SortKey sort_key(const EntryRecord& record, int slot) {
  // Bytes 5 to 12 as a word; its low 40 bits are bytes 8 to 12.
  const uint64_t tail = key_word(record.key + 5) & ((uint64_t{1} << 40) - 1);
  return make_sort_key(key_word(record.key), tail << 24 | static_cast<uint64_t>(slot));
}

int slot_of(SortKey key) { return static_cast<int>(static_cast<uint64_t>(key) & SLOT_MASK); }

// Sorts `count` records by key, records with equal keys in input order.
// The sort runs over the 128-bit sort keys, first distributed by their first
// key byte, and then moves each record once.
void sort_records(EntryRecord* records, int count) {
  HeapArray<SortKey> keys = allocate_array<SortKey>(2 * static_cast<size_t>(count));
  if (!keys) {
    // No room for the sort keys: sort the records themselves.
    std::stable_sort(records, records + count, [](const EntryRecord& a, const EntryRecord& b) {
      return compare_entry_keys(a, b) < 0;
    });
    return;
  }
  SortKey* const unsorted = keys.get() + count;
  // Bucket b (the keys whose first byte is b) is keys[start[b], start[b + 1]).
  int start[257] = {};
  for (int i = 0; i < count; ++i) {
    unsorted[i] = sort_key(records[i], i);
    ++start[records[i].key[0] + 1];
  }
  for (int b = 1; b <= 256; ++b) start[b] += start[b - 1];
  int next[256];
  std::memcpy(next, start, sizeof next);
  for (int i = 0; i < count; ++i) keys[next[records[i].key[0]]++] = unsorted[i];
  for (int b = 0; b < 256; ++b) {
    if (start[b + 1] - start[b] > 1) std::sort(keys.get() + start[b], keys.get() + start[b + 1]);
  }
  // Move the records into the sorted order, one cycle of the permutation at
  // a time; a placed slot is marked by pointing at itself.
  for (int i = 0; i < count; ++i) {
    if (slot_of(keys[i]) == i) continue;
    const EntryRecord first = records[i];
    int at = i;
    for (;;) {
      const int from = slot_of(keys[at]);
      keys[at] = static_cast<SortKey>(at);
      if (from == i) {
        records[at] = first;
        break;
      }
      records[at] = records[from];
      at = from;
    }
  }
}

}  // namespace

int compare_entry_keys(const EntryRecord& a, const EntryRecord& b) {
  return std::memcmp(a.key, b.key, sizeof a.key);
}

RunStatus flush_block(EntryTable& table, int count, InputStream& input, OutputStream& output) {
  sort_records(table.records, count);
  return copy_entry_ranges(output, input, table, count);
}

RunStatus copy_entry_ranges(OutputStream& output, InputStream& input, const EntryTable& table,
                            int count) {
  HeapArray<unsigned char> buffer;  // only for records outside the window
  const int64_t resume_at = input.position();
  bool line_left_open = false;
  for (int i = 0; i < count; ++i) {
    const EntryRecord& record = table.records[i];
    int64_t length = record.end - record.start + 1;
    if (length <= 0) continue;
    if (line_left_open) output.write("\r\n", 2);
    // Usually the whole block is still in the input's window.
    if (const unsigned char* bytes = input.view(record.start, static_cast<size_t>(length))) {
      output.write(bytes, static_cast<size_t>(length));
      line_left_open = bytes[length - 1] != '\n';
      continue;
    }
    if (!buffer) {
      buffer = allocate_array<unsigned char>(COPY_CHUNK_SIZE);
      if (!buffer) {
        print_line(MSG_NO_MEMORY_COPY);
        input.seek(resume_at);
        return RUN_FAILED;
      }
    }
    input.seek(record.start);
    while (length > 0) {
      const size_t n = length < static_cast<int64_t>(COPY_CHUNK_SIZE)
                           ? static_cast<size_t>(length)
                           : COPY_CHUNK_SIZE;
      // Fewer bytes than scanned means a read error, or the file shrank.
      if (input.read(buffer.get(), n) != n) return report_read_error(input);
      output.write(buffer.get(), n);
      length -= static_cast<int64_t>(n);
      line_left_open = buffer[n - 1] != '\n';
    }
  }
  input.seek(resume_at);
  return output.failed() ? report_write_error() : RUN_OK;
}

RunStatus scan_listing(EntryTable& table, InputStream& input, OutputStream& output) {
  RunStatus status = RUN_OK;
  EntryRecord* const records = table.records;
  int count = 0;       // closed records of the current block
  bool open = false;   // records[count] is the open record
  int64_t line_start = 0;
  char line[LINE_BUFFER_SIZE];

  while (status == RUN_OK) {
    if (read_listing_line(input, line, LINE_BUFFER_SIZE) == 0) break;
    if (input.failed()) break;
    const auto first = static_cast<unsigned char>(line[0]);
    const bool blank_led = first == '\0' || first == ' ' || first == '\t';
    const bool marked = first == '+' || first == '>';
    if (!open && (blank_led || marked)) {
      status = write_through(output, line);  // a head line
    } else if (blank_led && is_blank_line(line)) {
      // A separator: flush the block, write the separator, and reopen slot
      // 0 behind it. The reopened record has the empty key, so lines before
      // the next entry line (a heading, say) stay at the top of their block.
      records[count].end = line_start - 1;
      ++count;
      status = flush_block(table, count, input, output);
      if (output.write_line(line) != 0 && status == RUN_OK) status = report_write_error();
      count = 0;
      records[0].start = input.position();
      std::memset(records[0].key, 0, sizeof records[0].key);
      input.retain_from(records[0].start);
    } else if (!blank_led && !marked) {
      // An entry line.
      if (open && count + 1 >= MAX_ENTRIES) {
        print_formatted(MSG_TOO_MANY_ENTRIES, MAX_ENTRIES);
        status = RUN_FAILED;
        break;
      }
      if (open) {
        records[count].end = line_start - 1;
        ++count;
      } else {
        input.retain_from(line_start);
        open = true;
      }
      records[count].start = line_start;
      extract_entry_key(line, records[count].key);
    }
    // Anything else continues the open record.
    line_start = input.position();
  }
  if (input.failed() && status == RUN_OK) return report_read_error(input);
  if (status != RUN_OK) return status;
  if (open) {
    records[count].end = input.position() - 1;
    ++count;
  }
  return flush_block(table, count, input, output);
}

}  // namespace zorvek
