#include "listing/scanner.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "listing/line_reader.h"
#include "messages/messages.h"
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

// Words are put together from bytes with shifts, so the same code gives the
// same numbers on either byte order; compilers turn each into one load or
// store (with a byte swap where the orders differ).

// Eight bytes from `at`, byte i in bits 8i to 8i + 7.
uint64_t load_little(const unsigned char* at) {
  return uint64_t{at[0]} | uint64_t{at[1]} << 8 | uint64_t{at[2]} << 16 | uint64_t{at[3]} << 24 |
         uint64_t{at[4]} << 32 | uint64_t{at[5]} << 40 | uint64_t{at[6]} << 48 |
         uint64_t{at[7]} << 56;
}

// Eight bytes from `at`, byte 0 in the highest bits: numbers that order as
// the bytes do.
uint64_t load_big(const unsigned char* at) {
  return uint64_t{at[0]} << 56 | uint64_t{at[1]} << 48 | uint64_t{at[2]} << 40 |
         uint64_t{at[3]} << 32 | uint64_t{at[4]} << 24 | uint64_t{at[5]} << 16 |
         uint64_t{at[6]} << 8 | uint64_t{at[7]};
}

void store_little(unsigned char* at, uint64_t word) {
  at[0] = static_cast<unsigned char>(word);
  at[1] = static_cast<unsigned char>(word >> 8);
  at[2] = static_cast<unsigned char>(word >> 16);
  at[3] = static_cast<unsigned char>(word >> 24);
  at[4] = static_cast<unsigned char>(word >> 32);
  at[5] = static_cast<unsigned char>(word >> 40);
  at[6] = static_cast<unsigned char>(word >> 48);
  at[7] = static_cast<unsigned char>(word >> 56);
}

// Sets the high bit of the first byte of `word` (in load_little order) that
// is at most 0x20, and possibly of later bytes; 0 when there is none.
uint64_t flag_key_ends(uint64_t word) {
  constexpr uint64_t ONES = 0x0101010101010101ULL;
  return (word - ONES * 0x21) & ~word & (ONES * 0x80);
}

// The lowest `bytes` bytes of `word` (bytes from 0 to 8).
uint64_t low_bytes(uint64_t word, int bytes) {
  return bytes >= 8 ? word : word & ((uint64_t{1} << (8 * bytes)) - 1);
}

int lowest_flag_byte(uint64_t flags) { return std::countr_zero(flags) / 8; }

// The key of the line at `line`, of which KEY_LENGTH + 1 bytes may be read:
// stored in `key` like extract_entry_key; returns the key's length. Every
// entry line passes here, so the key is found eight bytes at a time: in
// bytes 0 to 7, then in bytes 5 to 12.
#if defined(__GNUC__)
[[gnu::always_inline]]
#endif
inline int store_key(const unsigned char* line, unsigned char key[KEY_LENGTH + 1]) {
  static_assert(KEY_LENGTH == 12, "two overlapping words cover the key");
  const uint64_t head = load_little(line);
  const uint64_t tail = load_little(line + 5);
  int length;
  if (const uint64_t ends = flag_key_ends(head)) {
    length = lowest_flag_byte(ends);
  } else {
    const uint64_t later_ends = flag_key_ends(tail);
    length = later_ends ? 5 + lowest_flag_byte(later_ends) : KEY_LENGTH;
    if (length > KEY_LENGTH) length = KEY_LENGTH;
  }
  store_little(key + 5, length > 8 ? low_bytes(tail, length - 5) : 0);
  store_little(key, low_bytes(head, length));
  return length;
}

}  // namespace

bool is_blank_line(const char* line) {
  while (*line == ' ') ++line;
  return *line == '\0';
}

void extract_entry_key(const char* line, unsigned char key[KEY_LENGTH + 1]) {
  store_key(reinterpret_cast<const unsigned char*>(line), key);
}

int compare_entry_keys(const EntryRecord& a, const EntryRecord& b) {
  return std::memcmp(a.key, b.key, sizeof a.key);
}

namespace {

static_assert(KEY_LENGTH + 1 == 13 && MAX_ENTRIES <= (1 << 24), "key bytes and slot fit");
constexpr uint64_t SLOT_MASK = (uint64_t{1} << 24) - 1;

SortKey sort_key(const EntryRecord& record, int slot) {
  // Bytes 5 to 12 as a word; its low 40 bits are bytes 8 to 12.
  const uint64_t tail = load_big(record.key + 5) & ((uint64_t{1} << 40) - 1);
  return {load_big(record.key), tail << 24 | static_cast<uint64_t>(slot)};
}

bool sorts_before(const SortKey& a, const SortKey& b) {
  return a.high < b.high || (a.high == b.high && a.low < b.low);
}

int slot_of(const SortKey& key) { return static_cast<int>(key.low & SLOT_MASK); }

// Sorts `n` sort keys by insertion; for the short runs that the
// distribution leaves.
void insertion_sort(SortKey* keys, int n) {
  for (int i = 1; i < n; ++i) {
    const SortKey key = keys[i];
    int j = i;
    for (; j > 0 && sorts_before(key, keys[j - 1]); --j) keys[j] = keys[j - 1];
    keys[j] = key;
  }
}

// Fills table.order with the sort keys of the first `count` records in
// ascending order, records with equal keys in input order: two counting
// sorts distribute them by their first two key bytes (the second byte
// first, then, keeping that order, the first), and each run of keys that
// share both bytes is then sorted on its own.
void sort_block(EntryTable& table, int count) {
  const EntryRecord* const records = table.records;
  SortKey* const order = table.order;
  SortKey* const spare = table.spare;
  // Bucket b of a byte starts at index at[b] once the counts are summed.
  int first_at[257] = {};
  int second_at[257] = {};
  for (int i = 0; i < count; ++i) {
    ++first_at[records[i].key[0] + 1];
    ++second_at[records[i].key[1] + 1];
  }
  for (int b = 1; b < 256; ++b) {
    first_at[b] += first_at[b - 1];
    second_at[b] += second_at[b - 1];
  }
  for (int i = 0; i < count; ++i) spare[second_at[records[i].key[1]]++] = sort_key(records[i], i);
  for (int i = 0; i < count; ++i) order[first_at[spare[i].high >> 56]++] = spare[i];
  constexpr int SHORT_RUN = 16;
  for (int i = 0; i < count;) {
    const uint64_t prefix = order[i].high >> 48;
    int j = i + 1;
    while (j < count && order[j].high >> 48 == prefix) ++j;
    if (j - i <= SHORT_RUN) {
      insertion_sort(order + i, j - i);
    } else {
      std::sort(order + i, order + j,
                [](const SortKey& x, const SortKey& y) { return sorts_before(x, y); });
    }
    i = j;
  }
}

// Writes the ranges of the records in table.order. `window` holds the
// input's bytes from offset `window_offset` on, every range included.
void write_from_window(OutputStream& output, const unsigned char* window, int64_t window_offset,
                       const EntryTable& table, int count) {
  bool line_left_open = false;
  for (int i = 0; i < count; ++i) {
    const EntryRecord& record = table.records[slot_of(table.order[i])];
    const int64_t length = record.end - record.start + 1;
    if (length <= 0) continue;
    if (line_left_open) output.write("\r\n", 2);
    const unsigned char* bytes = window + (record.start - window_offset);
    output.write(bytes, static_cast<size_t>(length));
    line_left_open = bytes[length - 1] != '\n';
  }
}

}  // namespace

RunStatus flush_block(EntryTable& table, int count, InputStream& input, OutputStream& output) {
  sort_block(table, count);
  return copy_entry_ranges(output, input, table, count);
}

RunStatus copy_entry_ranges(OutputStream& output, InputStream& input, const EntryTable& table,
                            int count) {
  // Every flush takes the copy buffer, whether it needs it or not, so that a
  // run that is short of memory fails the same way for every block.
  HeapArray<unsigned char> buffer = allocate_array<unsigned char>(COPY_CHUNK_SIZE);
  if (!buffer) {
    print_line(MSG_NO_MEMORY_COPY);
    return RUN_FAILED;
  }
  // Usually the whole block is still in the input's window.
  int64_t first = INT64_MAX;
  int64_t last = -1;
  for (int i = 0; i < count; ++i) {
    const EntryRecord& record = table.records[i];
    if (record.end < record.start) continue;
    first = std::min(first, record.start);
    last = std::max(last, record.end);
  }
  if (last < 0) return RUN_OK;
  if (const unsigned char* window = input.view(first, last - first + 1)) {
    write_from_window(output, window, first, table, count);
    return output.failed() ? report_write_error() : RUN_OK;
  }
  const int64_t resume_at = input.position();
  bool line_left_open = false;
  for (int i = 0; i < count; ++i) {
    const EntryRecord& record = table.records[slot_of(table.order[i])];
    int64_t length = record.end - record.start + 1;
    if (length <= 0) continue;
    if (line_left_open) output.write("\r\n", 2);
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

namespace {

// The scan's state between lines.
struct ScanState {
  EntryRecord* records;
  int count = 0;      // closed records of the current block
  bool open = false;  // records[count] is the open record
};

// How the first byte of a line, as stored, classes it.
enum LineLead : unsigned char {
  ENTRY_LINE,     // any byte not named below
  CONTINUATION,   // tab, "+", ">": continues the open entry, or a head line
  SPACE_LED,      // a space: a separator, if nothing but spaces follow
  READER_NEEDED,  // LF (an empty line), NUL (counts as one), CR (not stored)
};

constexpr struct LineLeads {
  LineLead of[256];
  constexpr LineLeads() : of() {
    for (LineLead& lead : of) lead = ENTRY_LINE;
    of[static_cast<unsigned char>('\t')] = CONTINUATION;
    of[static_cast<unsigned char>('+')] = CONTINUATION;
    of[static_cast<unsigned char>('>')] = CONTINUATION;
    of[static_cast<unsigned char>(' ')] = SPACE_LED;
    of[static_cast<unsigned char>('\n')] = READER_NEEDED;
    of[static_cast<unsigned char>('\0')] = READER_NEEDED;
    of[static_cast<unsigned char>('\r')] = READER_NEEDED;
  }
} LINE_LEADS;

// Handles the lines that lie wholly in `bytes` (`available` bytes at input
// offset `offset`) as long as they need nothing but a look at their bytes:
// entry lines and continuation lines. Stops before the first line that
// needs the line reader's text (head lines, separators, lines led by a CR,
// keys that meet a CR, a full block) or that runs past the bytes. Returns
// the count of bytes handled.
size_t scan_in_place(ScanState& state, InputStream& input, const unsigned char* bytes,
                     size_t available, int64_t offset) {
  EntryRecord* const records = state.records;
  int count = state.count;
  bool open = state.open;
  const unsigned char* at = bytes;
  const unsigned char* const end = bytes + available;
  while (at < end) {
    const auto* lf = static_cast<const unsigned char*>(std::memchr(at, '\n', end - at));
    if (lf == nullptr) break;
    const LineLead lead = LINE_LEADS.of[*at];
    if (lead == ENTRY_LINE) {
      if (end - at < KEY_LENGTH + 1) break;
      if (open && count + 1 >= MAX_ENTRIES) break;
      // The new record's slot: behind the open record, or slot 0.
      const int slot = open ? count + 1 : 0;
      const int length = store_key(at, records[slot].key);
      if (length < KEY_LENGTH && at[length] == '\r') break;  // the key goes on behind the CR
      const int64_t line_start = offset + (at - bytes);
      if (open) {
        records[count].end = line_start - 1;
      } else {
        input.retain_from(line_start);
        open = true;
      }
      count = slot;
      records[slot].start = line_start;
    } else if (lead == CONTINUATION) {
      if (!open) break;  // a head line
    } else if (lead == SPACE_LED) {
      if (!open) break;
      // Not a separator when a byte other than a space comes early on; a
      // CR or NUL there is left to the reader.
      const unsigned char* p = at + 1;
      while (*p == ' ') ++p;
      if (LINE_LEADS.of[*p] == READER_NEEDED || p - at >= LINE_BUFFER_SIZE - 1) break;
    } else {
      break;
    }
    at = lf + 1;
  }
  state.count = count;
  state.open = open;
  return static_cast<size_t>(at - bytes);
}

}  // namespace

RunStatus scan_listing(EntryTable& table, InputStream& input, OutputStream& output) {
  RunStatus status = RUN_OK;
  ScanState state;
  state.records = table.records;
  EntryRecord* const records = table.records;
  char line[LINE_BUFFER_SIZE];

  while (status == RUN_OK) {
    size_t available;
    const unsigned char* bytes = input.peek(&available);
    if (available == 0) break;
    if (const size_t done = scan_in_place(state, input, bytes, available, input.position())) {
      input.skip(done);
      continue;
    }
    // A line that needs the reader's text, or one that crosses the
    // window's end.
    const int64_t line_start = input.position();
    if (read_listing_line(input, line, LINE_BUFFER_SIZE) == 0) break;
    if (input.failed()) break;
    const auto first = static_cast<unsigned char>(line[0]);
    const bool blank_led = first == '\0' || first == ' ' || first == '\t';
    const bool marked = first == '+' || first == '>';
    if (!state.open && (blank_led || marked)) {
      status = write_through(output, line);  // a head line
    } else if (blank_led && is_blank_line(line)) {
      // A separator: flush the block, write the separator, and reopen slot
      // 0 behind it. The reopened record has the empty key, so lines before
      // the next entry line (a heading, say) stay at the top of their block.
      records[state.count].end = line_start - 1;
      status = flush_block(table, state.count + 1, input, output);
      if (output.write_line(line) != 0 && status == RUN_OK) status = report_write_error();
      state.count = 0;
      records[0].start = input.position();
      std::memset(records[0].key, 0, sizeof records[0].key);
      input.retain_from(records[0].start);
    } else if (!blank_led && !marked) {
      // An entry line.
      if (state.open && state.count + 1 >= MAX_ENTRIES) {
        print_formatted(MSG_TOO_MANY_ENTRIES, MAX_ENTRIES);
        status = RUN_FAILED;
        break;
      }
      if (state.open) {
        records[state.count].end = line_start - 1;
        ++state.count;
      } else {
        input.retain_from(line_start);
        state.open = true;
      }
      records[state.count].start = line_start;
      extract_entry_key(line, records[state.count].key);
    }
    // Anything else continues the open record.
  }
  if (input.failed() && status == RUN_OK) return report_read_error(input);
  if (status != RUN_OK) return status;
  int count = state.count;
  if (state.open) {
    records[count].end = input.position() - 1;
    ++count;
  }
  return flush_block(table, count, input, output);
}

}  // namespace zorvek
