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

// One entry of the current block: its key and the inclusive byte range it
// occupies in the listing. A record whose end is start - 1 is empty.
struct EntryRecord {
  // 0 to KEY_LENGTH key bytes, NUL-filled to the end, so whole keys compare
  // with one memcmp.
  unsigned char key[KEY_LENGTH + 1];
  int64_t start;
  int64_t end;
};

// A record's place in the sort order, as two numbers compared high first:
// `high` holds key bytes 0 to 7, `low` key bytes 8 to 12 and, in its lowest
// 24 bits, the record's slot. Keys are NUL-filled, so the numbers order keys
// byte by byte, and the slot (the input order) breaks ties.
struct SortKey {
  uint64_t high;
  uint64_t low;
};

// The fixed table a run uses for the current block: the records, and the
// order in which a flush writes them (a sort of keys and slots, so that the
// records themselves never move).
struct EntryTable {
  EntryRecord records[MAX_ENTRIES];
  SortKey order[MAX_ENTRIES];
  SortKey spare[MAX_ENTRIES];  // the sort's working storage
};

}  // namespace zorvek

#endif  // ZORVEK_LISTING_ENTRY_TABLE_H_
