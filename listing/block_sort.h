// The block sort: puts the records of one block in key order without
// moving them.
#ifndef ZORVEK_LISTING_BLOCK_SORT_H_
#define ZORVEK_LISTING_BLOCK_SORT_H_

#include <cstdint>

#include "listing/entry_table.h"

namespace zorvek {

// Fills table.order[0, count) with the sort keys of the first `count`
// records in ascending key order (bytes compared as unsigned values, a key
// that ends first sorts first), records with equal keys in input order.
// The records stay where they are.
void sort_block(EntryTable& table, int count);

namespace block_sort_detail {

// Eight bytes from `at`, byte 0 in the highest bits: numbers that order as
// the bytes do.
inline uint64_t load_big(const unsigned char* at) {
  return uint64_t{at[0]} << 56 | uint64_t{at[1]} << 48 | uint64_t{at[2]} << 40 |
         uint64_t{at[3]} << 32 | uint64_t{at[4]} << 24 | uint64_t{at[5]} << 16 |
         uint64_t{at[6]} << 8 | uint64_t{at[7]};
}

}  // namespace block_sort_detail

// Whether the first `count` records are in key order already (keys that do
// not decrease from one record to the next): then sort_block() would leave
// them in input order, and the block's bytes may be written as they stand.
// Stops at the first key smaller than the one before it; the empty record
// that a separator reopens has the smallest key and is not compared.
inline bool in_key_order(const EntryTable& table, int count) {
  using block_sort_detail::load_big;
  static_assert(KEY_LENGTH + 1 == 13, "two overlapping words cover the key");
  const int first = count > 1 && table.starts[1] == table.starts[0] ? 1 : 0;
  for (int i = first + 1; i < count; ++i) {
    const unsigned char* const before = table.keys[i - 1];
    const unsigned char* const key = table.keys[i];
    const uint64_t high_before = load_big(before);
    const uint64_t high = load_big(key);
    if (high_before != high) {
      if (high_before > high) return false;
    } else if (load_big(before + 5) > load_big(key + 5)) {
      return false;
    }
  }
  return true;
}

// The slot (index in table.keys and table.starts) of the record that `key`
// stands for.
inline int slot_of(const SortKey& key) { return static_cast<int>(key.low & ((uint64_t{1} << 24) - 1)); }

}  // namespace zorvek

#endif  // ZORVEK_LISTING_BLOCK_SORT_H_
