#include "listing/scanner.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "listing/block_sort.h"
#include "listing/entry_key.h"
#include "listing/line_class.h"
#include "listing/line_reader.h"
#include "listing/range_copy.h"
#include "platform/heap.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zorvek {
namespace {

// The line feeds among 16 bytes, found with one wide compare (SSE2), or
// else eight bytes at a time: first() is the index of the first one left,
// drop_first() takes it away.
#if defined(__SSE2__)
class LineFeeds {
 public:
  explicit LineFeeds(const unsigned char* at) {
    __m128i bytes;
    std::memcpy(&bytes, at, sizeof bytes);
    flags_ = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))));
  }
  explicit operator bool() const { return flags_ != 0; }
  int first() const { return std::countr_zero(flags_); }
  void drop_first() { flags_ &= flags_ - 1; }

 private:
  unsigned flags_;  // bit i: byte i is a line feed
};
#else
class LineFeeds {
 public:
  explicit LineFeeds(const unsigned char* at)
      : low_(flag_line_feeds(entry_key_detail::load_little(at))),
        high_(flag_line_feeds(entry_key_detail::load_little(at + 8))) {}
  explicit operator bool() const { return (low_ | high_) != 0; }
  int first() const {
    return low_ != 0 ? std::countr_zero(low_) / 8 : 8 + std::countr_zero(high_) / 8;
  }
  void drop_first() {
    if (low_ != 0) {
      low_ &= low_ - 1;
    } else {
      high_ &= high_ - 1;
    }
  }

 private:
  // The high bit of each byte of `word` (byte i in bits 8i to 8i + 7) that
  // is a line feed, and of no other.
  static uint64_t flag_line_feeds(uint64_t word) {
    constexpr uint64_t LOW_BITS = 0x7F7F7F7F7F7F7F7FULL;
    const uint64_t other = word ^ 0x0A0A0A0A0A0A0A0AULL;  // 0 where a line feed was
    return ~(((other & LOW_BITS) + LOW_BITS) | other | LOW_BITS);
  }
  uint64_t low_;   // bytes 0 to 7
  uint64_t high_;  // bytes 8 to 15
};
#endif

// Whether the line that begins at `line`, with bytes up to `end` to look
// at, continues an entry by its first two bytes alone: led by a tab, "+" or
// ">", or by a space and then a byte that is neither a space nor a CR nor a
// NUL nor its line's end. Other lines may still be continuations; the
// classifier decides those.
inline bool plainly_continues(const unsigned char* line, const unsigned char* end) {
  static constexpr struct Leads {
    // 1: a continuation; 2: a continuation when the next byte is not one
    // of those that 3 marks.
    unsigned char of[256];
    constexpr Leads() : of() {
      of[static_cast<unsigned char>('\t')] = 1;
      of[static_cast<unsigned char>('+')] = 1;
      of[static_cast<unsigned char>('>')] = 1;
      of[static_cast<unsigned char>(' ')] = 2 | 3 << 2;
      of[static_cast<unsigned char>('\r')] = 3 << 2;
      of[static_cast<unsigned char>('\n')] = 3 << 2;
      of[static_cast<unsigned char>('\0')] = 3 << 2;
    }
  } LEADS;
  if (line >= end) return false;
  const unsigned lead = LEADS.of[line[0]] & 3;
  if (lead == 1) return true;
  return lead == 2 && end - line >= 2 && (LEADS.of[line[1]] >> 2) == 0;
}

// For a line that begins at `line` (perhaps `end`) with a space: the first
// byte behind its leading spaces when that byte shows the line a
// continuation (neither a CR nor a NUL nor the line's end, behind fewer
// spaces than the reader stores), found 16 bytes at a time (SSE2; else
// eight); null when the line begins otherwise, may be anything else, or
// its spaces reach `end`.
inline const unsigned char* past_leading_spaces(const unsigned char* line,
                                                const unsigned char* end) {
  if (line >= end || *line != ' ') return nullptr;
  const unsigned char* at = line;
  for (;;) {
#if defined(__SSE2__)
    if (end - at < 16 || at - line >= LINE_BUFFER_SIZE) return nullptr;
    __m128i bytes;
    std::memcpy(&bytes, at, sizeof bytes);
    const auto others =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')))) ^ 0xFFFFu;
    if (others == 0) {
      at += 16;
      continue;
    }
    at += std::countr_zero(others);
#else
    if (end - at < 8 || at - line >= LINE_BUFFER_SIZE) return nullptr;
    uint64_t word;
    std::memcpy(&word, at, 8);
    const uint64_t others = word ^ 0x2020202020202020ULL;
    if (others == 0) {
      at += 8;
      continue;
    }
    // The first byte in memory that is not a space.
    at += (std::endian::native == std::endian::little ? std::countr_zero(others)
                                                      : std::countl_zero(others)) / 8;
#endif
    const unsigned char text = *at;
    if (at - line >= LINE_BUFFER_SIZE - 1 || text == '\r' || text == '\n' || text == '\0') {
      return nullptr;
    }
    return at;
  }
}

// From `line`, the start of a line in an open entry, passes over the lines
// that plainly continue it and end before `end`: lines led by a tab, "+"
// or ">", or by a space and then a byte that is neither a space nor a CR
// nor a NUL nor the line's end (plainly_continues()), and lines led by
// more spaces before such a byte (past_leading_spaces()). Their line feeds
// are found 16 bytes at a time, and each line is judged by its first two
// bytes (with SSE2, those of all 16 line starts at once), or by its
// leading spaces. Returns the start of the first line not passed over.
const unsigned char* skip_continuations(const unsigned char* line, const unsigned char* end) {
  const unsigned char* at = line;  // where the search for line feeds goes on
  if (!plainly_continues(line, end)) {
    if ((at = past_leading_spaces(line, end)) == nullptr) return line;
  }
#if defined(__SSE2__)
  // Bytes at+1 and at+2 are the first two of the line behind a line feed
  // at `at`; so 18 bytes are read for 16 line feeds.
  while (end - at >= 18) {
    __m128i here;
    std::memcpy(&here, at, sizeof here);
    const __m128i line_feeds = _mm_cmpeq_epi8(here, _mm_set1_epi8('\n'));
    const auto line_feed_bits = static_cast<unsigned>(_mm_movemask_epi8(line_feeds));
    if (line_feed_bits == 0) {
      at += 16;
      continue;
    }
    if ((line_feed_bits & (line_feed_bits - 1)) == 0) {
      // One line feed (lines longer than a few bytes): its line alone.
      line = at + std::countr_zero(line_feed_bits) + 1;
      if (plainly_continues(line, end)) [[likely]] {
        at += 16;
      } else if ((at = past_leading_spaces(line, end)) == nullptr) {
        return line;
      }
      continue;
    }
    __m128i first;
    __m128i second;
    std::memcpy(&first, at + 1, sizeof first);
    std::memcpy(&second, at + 2, sizeof second);
    const auto is = [](__m128i bytes, char c) { return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(c)); };
    const __m128i marked = _mm_or_si128(_mm_or_si128(is(first, '\t'), is(first, '+')), is(first, '>'));
    const __m128i space_ends =
        _mm_or_si128(_mm_or_si128(is(second, ' '), is(second, '\r')),
                     _mm_or_si128(is(second, '\n'), is(second, '\0')));
    const __m128i spaced = _mm_andnot_si128(space_ends, is(first, ' '));
    const __m128i stops = _mm_andnot_si128(_mm_or_si128(marked, spaced), line_feeds);
    if (const int stop = _mm_movemask_epi8(stops)) {
      line = at + std::countr_zero(static_cast<unsigned>(stop)) + 1;
      if ((at = past_leading_spaces(line, end)) == nullptr) return line;
      continue;  // an indented continuation line: on from its text
    }
    // Every line feed here begins a continuation line: the last one's is
    // the line in progress.
    line = at + (31 - std::countl_zero(line_feed_bits)) + 1;
    at += 16;
  }
#endif
  while (end - at >= 16) {
    const unsigned char* next = at + 16;
    for (LineFeeds line_feeds(at); line_feeds; line_feeds.drop_first()) {
      line = at + line_feeds.first() + 1;
      if (plainly_continues(line, end)) continue;
      if ((next = past_leading_spaces(line, end)) == nullptr) return line;
      break;  // an indented continuation line: on from its text
    }
    at = next;
  }
  return line;
}

// The scan's state between lines.
struct ScanState {
  EntryTable& table;
  InputStream& input;
  OutputStream& output;
  int count = 0;      // closed records of the current block
  bool open = false;  // slot `count` holds the open record
  // The copy buffer every flush must hold: taken by the scan's first flush
  // and kept to the scan's end, so that a block costs no heap call. Nothing
  // passes through it (a block's ranges are copied into the output's own
  // buffer); it is held for the failure it stands for: a run short of
  // memory ends at its first flush, with "Zuwenig Speicher!", the head and
  // the separators before it written and nothing of that block
  // (ScanResult::NO_COPY_BUFFER).
  HeapArray<unsigned char> copy_buffer;
};

// Opens the record of the entry line that begins at `line_start`, closing
// the open record before it: the new record's slot is state.count. False,
// with nothing done, when the block already holds MAX_ENTRIES records, the
// open one counted.
inline bool open_entry(ScanState& state, int64_t line_start) {
  if (state.open) {
    if (state.count + 1 >= MAX_ENTRIES) return false;
    ++state.count;
  } else {
    // From here on the block's bytes are wanted again by its flush.
    state.input.retain_from(line_start);
    state.open = true;
  }
  state.table.starts[state.count] = line_start;
  return true;
}

// Sorts the first `count` records (the last of them ending before
// table.starts[count]) and copies them to the output, once the copy buffer
// is held (NO_COPY_BUFFER, writing nothing, when it cannot be
// had).
ScanResult flush_block(ScanState& state, int count) {
  if (!state.copy_buffer) {
    state.copy_buffer = allocate_array<unsigned char>(COPY_CHUNK_SIZE);
    if (!state.copy_buffer) return ScanResult::NO_COPY_BUFFER;
  }
  if (count <= 0) return ScanResult::OK;
  // A block whose records are in key order already (one record, say, or
  // one behind the empty record that a separator reopens), and still in the
  // window: its bytes as they stand, in one piece, with no sort. Only the
  // last record can end without a line feed, and nothing follows it here.
  if (in_key_order(state.table, count)) {
    const int64_t first = state.table.starts[0];
    const int64_t length = state.table.starts[count] - first;
    if (length <= 0) return ScanResult::OK;
    if (const unsigned char* bytes = state.input.view(first, length)) {
      return state.output.write(bytes, static_cast<size_t>(length)) == 0 ? ScanResult::OK
                                                                          : ScanResult::WRITE_ERROR;
    }
  }
  sort_block(state.table, count);
  return copy_entry_ranges(state.output, state.input, state.table, count);
}

// Reopens slot 0, as the empty record that begins at `next_line`, behind a
// separator.
void reopen_block(ScanState& state, int64_t next_line) {
  state.count = 0;
  state.table.starts[0] = next_line;
  std::memset(state.table.keys[0], 0, KEY_LENGTH + 1);
  state.input.retain_from(next_line);
}

// Ends the block at the separator line that begins at `line_start`, whose
// text as the reader delivers it is `text` (`length` bytes), and which the
// next line follows at `next_line`: flushes the block, writes the
// separator, and reopens slot 0 behind it. The reopened record has the
// empty key, so lines before the next entry line (a heading, say) stay at
// the top of their block. The separator is written also after a failed
// flush, whose result is returned.
ScanResult end_block(ScanState& state, int64_t line_start, const char* text, size_t length,
                     int64_t next_line) {
  state.table.starts[state.count + 1] = line_start;
  ScanResult result = flush_block(state, state.count + 1);
  if (length > 0) state.output.write(text, length);
  if (state.output.write("\r\n", 2) != 0 && result == ScanResult::OK) {
    result = ScanResult::WRITE_ERROR;
  }
  reopen_block(state, next_line);
  return result;
}

// For a separator line whose bytes are its text and CR LF (so that they are
// also what is written for it), that begins at `line_start` and ends before
// `next_line`: when the block's records are in key order already and the
// block is still in the window, the block and the separator line are the
// output as they stand. Then the block is ended (slot 0 reopened behind the
// separator) and the bytes from the block's start to `next_line` are
// returned, for the caller to write; else null, with nothing done, and
// also before the scan's first flush, which takes the copy buffer.
const unsigned char* block_as_is(ScanState& state, int64_t line_start, int64_t next_line) {
  if (!state.copy_buffer) return nullptr;
  state.table.starts[state.count + 1] = line_start;
  if (!in_key_order(state.table, state.count + 1)) return nullptr;
  const int64_t first = state.table.starts[0];
  const unsigned char* const bytes = state.input.view(first, next_line - first);
  if (bytes != nullptr) reopen_block(state, next_line);
  return bytes;
}

// Bytes of the window that are output as they stand, one run of them
// gathered from block after block and written in one piece.
struct PendingBytes {
  const unsigned char* start = nullptr;
  const unsigned char* end = nullptr;
};

// Writes the pending bytes, if any (WRITE_ERROR in *result if that fails).
void write_pending(OutputStream& output, PendingBytes& pending, ScanResult* result) {
  if (pending.start == pending.end) return;
  if (output.write(pending.start, static_cast<size_t>(pending.end - pending.start)) != 0 &&
      *result == ScanResult::OK) {
    *result = ScanResult::WRITE_ERROR;
  }
  pending.start = pending.end = nullptr;
}

// The end of the run of empty lines (a line feed alone, or CR LF) that
// begins at `at` and lies wholly before `end`; stores their count in *lines.
const unsigned char* skip_empty_lines(const unsigned char* at, const unsigned char* end,
                                      size_t* lines) {
  // Eight line feeds, and four CR LFs, as words in either byte order.
  constexpr uint64_t LINE_FEEDS = 0x0A0A0A0A0A0A0A0AULL;
  const uint64_t CR_LFS = std::endian::native == std::endian::little ? 0x0A0D0A0D0A0D0A0DULL
                                                                       : 0x0D0A0D0A0D0A0D0AULL;
  size_t count = 0;
  for (;;) {
    uint64_t word = 0;
    if (end - at >= 8) std::memcpy(&word, at, 8);
    if (word == LINE_FEEDS) {
      at += 8;
      count += 8;
    } else if (word == CR_LFS) {
      at += 8;
      count += 4;
    } else if (at < end && *at == '\n') {
      at += 1;
      count += 1;
    } else if (end - at >= 2 && at[0] == '\r' && at[1] == '\n') {
      at += 2;
      count += 1;
    } else {
      break;
    }
  }
  *lines = count;
  return at;
}

// Writes `count` times CR LF.
void write_line_ends(OutputStream& output, size_t count) {
  static constexpr struct LineEnds {
    char bytes[512];
    constexpr LineEnds() : bytes() {
      for (size_t i = 0; i < sizeof bytes; i += 2) {
        bytes[i] = '\r';
        bytes[i + 1] = '\n';
      }
    }
  } LINE_ENDS;
  while (count > 0) {
    const size_t n = count < sizeof LINE_ENDS.bytes / 2 ? count : sizeof LINE_ENDS.bytes / 2;
    output.write(LINE_ENDS.bytes, 2 * n);
    count -= n;
  }
}

// Handles the empty lines that follow a separator directly, from `at` (at
// input offset `offset`) up to `end` at most: each is the separator of an
// empty block (slot 0 reopened and closed again with nothing in it), so
// each is written as CR LF, all in one go: the copy buffer is held already,
// and an empty block has nothing else to flush; the pending bytes go
// before them. Returns where the lines handled end.
const unsigned char* end_empty_blocks(ScanState& state, const unsigned char* at,
                                      const unsigned char* end, int64_t offset,
                                      PendingBytes& pending, ScanResult* result) {
  if (at == end || (*at != '\n' && *at != '\r')) return at;  // mostly
  size_t lines;
  const unsigned char* const run_end = skip_empty_lines(at, end, &lines);
  if (lines == 0) return at;
  write_pending(state.output, pending, result);
  write_line_ends(state.output, lines);
  if (state.output.failed()) *result = ScanResult::WRITE_ERROR;
  const int64_t next_line = offset + (run_end - at);
  state.table.starts[0] = next_line;
  state.input.retain_from(next_line);
  return run_end;
}

// The length of the text of the line [line, end) when that text is the
// line's bytes as they stand (no NUL, no CR but perhaps one before the line
// feed, at most LINE_BUFFER_SIZE - 1 bytes); -1 when the text must come
// from the line reader.
inline int plain_text_length(const unsigned char* line, const unsigned char* end) {
  if (end > line && end[-1] == '\r') --end;
  const size_t length = static_cast<size_t>(end - line);
  if (length == 0) return 0;
  if (length >= LINE_BUFFER_SIZE || std::memchr(line, '\r', length) != nullptr ||
      std::memchr(line, '\0', length) != nullptr) {
    return -1;
  }
  return static_cast<int>(length);
}

// Handles the lines that lie wholly in `bytes` (`available` bytes at input
// offset `offset`) as long as they need nothing but a look at their bytes:
// entry lines, continuation lines, and head lines and separators whose
// text is their bytes as they stand. Stops before the first line whose
// text must come from the line reader, that would overfill the block, or
// that runs past the bytes, and after a line whose writing or flush failed
// (its result in *result). Blocks output as they stand, with their
// separators, are left in `pending` (bytes of the window) for the caller to
// write, so that a run of them costs one write; whatever else is written
// writes the pending bytes first. Returns the count of bytes handled.
size_t scan_lines_in_place(ScanState& state, const unsigned char* bytes, size_t available,
                           int64_t offset, PendingBytes& pending, ScanResult* result) {
  // The listing's offset of a byte at `p` is `p` less `origin` as numbers
  // (modulo 2^64): one subtraction an entry line, where offset + (p -
  // bytes) took two more operations and a load.
  const uint64_t origin =
      static_cast<uint64_t>(reinterpret_cast<uintptr_t>(bytes)) - static_cast<uint64_t>(offset);
  const auto offset_of = [origin](const unsigned char* p) {
    return static_cast<int64_t>(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)) - origin);
  };
  const unsigned char* at = bytes;
  const unsigned char* const end = bytes + available;
  while (at < end) {
    const unsigned char* lf;
    LineClass line_class;
    int text_length = -1;  // of a separator or head line, when known here
    if (line_class_detail::LEADS.of[*at] == line_class_detail::LEAD_ENTRY) {
      // Mostly: the first byte alone makes it an entry line.
      lf = static_cast<const unsigned char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
      if (lf == nullptr) break;
      line_class = LineClass::ENTRY;
    } else if (*at == '\n') {
      lf = at;  // an empty line, mostly a separator
      line_class = LineClass::BLANK;
      text_length = 0;
    } else if (*at == '\r' && end - at >= 2 && at[1] == '\n') {
      lf = at + 1;
      line_class = LineClass::BLANK;
      text_length = 0;
    } else {
      lf = static_cast<const unsigned char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
      if (lf == nullptr) break;
      line_class = classify_line(at, lf);
    }
    if (line_class == LineClass::CONTINUATION && state.open) {
      // The lines that follow a continuation line are mostly continuation
      // lines too: they are passed over at the speed of the search for
      // their line feeds.
      at = skip_continuations(lf + 1, end);
      continue;
    }
    if (line_class == LineClass::ENTRY) {
      if (!open_entry(state, offset_of(at))) break;
      key_of_line(at, lf, end, state.table.keys[state.count]);
    } else if (!state.open || line_class == LineClass::BLANK) {
      // A head line, written through, or a separator.
      const int length = text_length == 0 ? 0 : plain_text_length(at, lf);
      if (length < 0) break;
      const auto* text = reinterpret_cast<const char*>(at);
      if (!state.open) {
        state.output.write(text, static_cast<size_t>(length));
        if (state.output.write("\r\n", 2) != 0) *result = ScanResult::WRITE_ERROR;
      } else {
        const int64_t line_start = offset_of(at);
        const int64_t next_line = line_start + (lf + 1 - at);
        const unsigned char* const as_is =
            lf - at == length + 1 ? block_as_is(state, line_start, next_line) : nullptr;
        if (as_is != nullptr) {
          // Joins the bytes pending when it follows them (blocks in a row).
          if (as_is != pending.end) {
            write_pending(state.output, pending, result);
            pending.start = as_is;
          }
          pending.end = lf + 1;
        } else {
          write_pending(state.output, pending, result);
          const ScanResult ended =
              end_block(state, line_start, text, static_cast<size_t>(length), next_line);
          if (*result == ScanResult::OK) *result = ended;
        }
        if (*result == ScanResult::OK) {
          at = end_empty_blocks(state, lf + 1, end, line_start + (lf + 1 - at), pending, result);
          if (*result != ScanResult::OK) return static_cast<size_t>(at - bytes);
          continue;
        }
      }
      if (*result != ScanResult::OK) return static_cast<size_t>(lf + 1 - bytes);
    }
    at = lf + 1;
  }
  return static_cast<size_t>(at - bytes);
}

// scan_lines_in_place() with the bytes that it leaves pending written.
size_t scan_in_place(ScanState& state, const unsigned char* bytes, size_t available,
                     int64_t offset, ScanResult* result) {
  PendingBytes pending;
  const size_t handled = scan_lines_in_place(state, bytes, available, offset, pending, result);
  write_pending(state.output, pending, result);
  return handled;
}

// Handles the next line through the line reader's text. Sets *more to
// false at the end of the input.
ScanResult scan_through_reader(ScanState& state, char (&line)[LINE_BUFFER_SIZE], bool* more) {
  InputStream& input = state.input;
  const int64_t line_start = input.position();
  if (read_listing_line(input, line, LINE_BUFFER_SIZE) == 0 || input.failed()) {
    *more = false;
    return ScanResult::OK;
  }
  const LineClass line_class = classify_text(line);
  if (line_class == LineClass::ENTRY) {
    if (!open_entry(state, line_start)) return ScanResult::TOO_MANY_ENTRIES;
    extract_entry_key(line, state.table.keys[state.count]);
    return ScanResult::OK;
  }
  if (!state.open) {  // a head line
    return state.output.write_line(line) == 0 ? ScanResult::OK : ScanResult::WRITE_ERROR;
  }
  if (line_class == LineClass::CONTINUATION) return ScanResult::OK;
  return end_block(state, line_start, line, std::strlen(line), input.position());
}

}  // namespace

ScanResult scan_listing(EntryTable& table, InputStream& input, OutputStream& output) {
  ScanState state{table, input, output, 0, false, nullptr};
  char line[LINE_BUFFER_SIZE];
  bool more = true;
  while (more) {
    size_t available;
    const unsigned char* bytes = input.peek(&available);
    if (available == 0) break;
    ScanResult result = ScanResult::OK;
    if (const size_t done = scan_in_place(state, bytes, available, input.position(), &result)) {
      input.skip(done);
      if (result != ScanResult::OK) return result;
      continue;
    }
    // A line that must be written, one that overfills the block, or one
    // that crosses the window's end.
    result = scan_through_reader(state, line, &more);
    if (result != ScanResult::OK) return result;
  }
  if (input.failed()) return ScanResult::READ_ERROR;
  int count = state.count;
  if (state.open) {
    ++count;
    table.starts[count] = input.position();
  }
  return flush_block(state, count);
}

}  // namespace zorvek
