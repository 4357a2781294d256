// The sort key of an entry line: its leading bytes above 0x20, at most
// KEY_LENGTH of them, taken from the line's text as the line reader stores
// it (so CRs inside the key are dropped), NUL-filled to KEY_LENGTH + 1 bytes
// so that whole keys compare with one memcmp.
#ifndef ZORVEK_LISTING_ENTRY_KEY_H_
#define ZORVEK_LISTING_ENTRY_KEY_H_

#include <bit>
#include <cstdint>
#include <cstring>

#include "listing/entry_table.h"

namespace zorvek {

// Stores the key of the entry line `line` in `key`. `line` is NUL-terminated
// text without CRs and, like the line buffer, has at least KEY_LENGTH + 1
// bytes that may be read.
void extract_entry_key(const char* line, unsigned char key[KEY_LENGTH + 1]);

namespace entry_key_detail {

// Words are put together from bytes with shifts, so the same code gives the
// same numbers on either byte order; compilers turn each into one load (with
// a byte swap where the orders differ). A word is stored as a whole, swapped
// first on a big-endian machine: stored byte by byte, the two overlapping
// stores of a key came out as a dozen shifts.

// Eight bytes from `at`, byte i in bits 8i to 8i + 7.
inline uint64_t load_little(const unsigned char* at) {
  return uint64_t{at[0]} | uint64_t{at[1]} << 8 | uint64_t{at[2]} << 16 | uint64_t{at[3]} << 24 |
         uint64_t{at[4]} << 32 | uint64_t{at[5]} << 40 | uint64_t{at[6]} << 48 |
         uint64_t{at[7]} << 56;
}

inline void store_little(unsigned char* at, uint64_t word) {
  if constexpr (std::endian::native != std::endian::little) {
    word = load_little(reinterpret_cast<const unsigned char*>(&word));
  }
  std::memcpy(at, &word, sizeof word);
}

// Sets the high bit of the first byte of `word` (in load_little order) that
// is at most 0x20, and possibly of later bytes; 0 when there is none.
inline uint64_t flag_key_ends(uint64_t word) {
  constexpr uint64_t ONES = 0x0101010101010101ULL;
  return (word - ONES * 0x21) & ~word & (ONES * 0x80);
}

// The lowest `bytes` bytes of `word` (bytes from 0 to 8).
inline uint64_t low_bytes(uint64_t word, int bytes) {
  return bytes >= 8 ? word : word & ((uint64_t{1} << (8 * bytes)) - 1);
}

inline int lowest_flag_byte(uint64_t flags) { return std::countr_zero(flags) / 8; }

// The key of the bytes at `line`, of which KEY_LENGTH + 1 may be read, CRs
// taken as bytes like any other: stored in `key`; returns its length. The
// key is found eight bytes at a time: in bytes 0 to 7, then in bytes 5 to 12.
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

// key_of_line() for a key with a CR in it, or near the input's end.
void store_key_of_text(const unsigned char* line, const unsigned char* end,
                       unsigned char key[KEY_LENGTH + 1]);

}  // namespace entry_key_detail

// Stores in `key` the key of the entry line whose bytes in the input run
// from `line` to `end` (its line feed or the input's end, exclusive), as
// extract_entry_key() would from the reader's text of that line. Bytes up to
// `readable` (at least `end`) may be read.
inline void key_of_line(const unsigned char* line, const unsigned char* end,
                        const unsigned char* readable, unsigned char key[KEY_LENGTH + 1]) {
  if (readable - line > KEY_LENGTH) {
    const int length = entry_key_detail::store_key(line, key);
    // A key that stops at a CR goes on behind it, unless the line ends there
    // or the CR is the line's last byte (CR LF).
    if (length == KEY_LENGTH || line[length] != '\r' || line + length + 1 >= end) return;
  }
  entry_key_detail::store_key_of_text(line, end, key);
}

}  // namespace zorvek

#endif  // ZORVEK_LISTING_ENTRY_KEY_H_
