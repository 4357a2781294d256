// The records a sort keeps for the entries of one block, and the limits of
// the listing scanner.
#ifndef ZORVEK_LISTING_ENTRY_TABLE_H_
#define ZORVEK_LISTING_ENTRY_TABLE_H_

#include <cstddef>
#include <cstdint>

namespace zorvek {

// Records in the table: the most records one block may hold.
inline constexpr int MAX_ENTRIES = 4096;
// Bytes of the scanner's line buffer: at most 1023 line bytes and a NUL.
inline constexpr int LINE_BUFFER_SIZE = 1024;
// The most bytes of an entry line taken into its key.
inline constexpr int KEY_LENGTH = 12;
// Bytes of the copy buffer: the largest piece moved at once by a flush.
inline constexpr size_t COPY_CHUNK_SIZE = 16384;

// Bytes a record's key takes in the table: KEY_LENGTH + 1, rounded up so
// that a key is found from its slot with a shift.
inline constexpr int KEY_STRIDE = 16;
static_assert(KEY_LENGTH + 1 <= KEY_STRIDE, "a key fits its place");

// A record's place in the sort order, as two numbers compared high first:
// `high` holds key bytes 0 to 7, `low` key bytes 8 to 12 and, in its lowest
// 24 bits, the record's slot. Keys are NUL-filled, so the numbers order keys
// byte by byte, and the slot (the input order) breaks ties.
struct SortKey {
  uint64_t high;
  uint64_t low;
};

// The fixed table a run uses for the current block: its records (the
// entries, each a key and a byte range of the listing), and the order in
// which a flush writes them (a sort of keys and slots, so that the records
// themselves never move).
//
// The records lie back to back in the listing, so record i occupies the
// bytes from starts[i] up to starts[i + 1], exclusive, and a flush of
// `count` records finds the end of the last one in starts[count]: one
// offset stored per entry, not two. A record that ends where it starts is
// empty.
struct EntryTable {
  // The key of record i: 0 to KEY_LENGTH key bytes, NUL-filled to
  // KEY_LENGTH + 1 bytes, so whole keys compare with one memcmp.
  unsigned char keys[MAX_ENTRIES][KEY_STRIDE];
  int64_t starts[MAX_ENTRIES + 1];
  SortKey order[MAX_ENTRIES];
  SortKey spare[MAX_ENTRIES];  // the sort's working storage
};

}  // namespace zorvek

#endif  // ZORVEK_LISTING_ENTRY_TABLE_H_
