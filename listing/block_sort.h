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

// The slot (index in table.records) of the record that `key` stands for.
inline int slot_of(const SortKey& key) { return static_cast<int>(key.low & ((uint64_t{1} << 24) - 1)); }

}  // namespace zorvek

#endif  // ZORVEK_LISTING_BLOCK_SORT_H_
