#include "listing/block_sort.h"

#include <algorithm>

namespace zorvek {
namespace {

static_assert(KEY_LENGTH + 1 == 13 && MAX_ENTRIES <= (1 << 24), "key bytes and slot fit");

SortKey sort_key(const unsigned char* key, int slot) {
  // Bytes 5 to 12 as a word; its low 40 bits are bytes 8 to 12.
  const uint64_t tail = block_sort_detail::load_big(key + 5) & ((uint64_t{1} << 40) - 1);
  return {block_sort_detail::load_big(key), tail << 24 | static_cast<uint64_t>(slot)};
}

bool sorts_before(const SortKey& a, const SortKey& b) {
  return a.high < b.high || (a.high == b.high && a.low < b.low);
}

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

// The key byte `byte` (0 to KEY_LENGTH) of a sort key.
inline unsigned key_byte(const SortKey& key, int byte) {
  return byte < 8 ? static_cast<unsigned>(key.high >> (56 - 8 * byte)) & 0xFF
                  : static_cast<unsigned>(key.low >> (24 + 8 * (KEY_LENGTH - byte))) & 0xFF;
}

// Sorts the run [first, last) of keys that are already in slot order where
// they are equal (so the counting sorts, being stable, keep ties in input
// order): one counting sort per key byte that differs within the run, the
// last byte first, through `scratch` (room for the run). Keys that agree in
// their first bytes, however many, cost a pass per byte that differs, and
// no comparison.
void radix_sort_run(SortKey* first, SortKey* last, SortKey* scratch) {
  uint64_t high_differs = 0;
  uint64_t low_differs = 0;
  for (const SortKey* key = first; key < last; ++key) {
    high_differs |= key->high ^ first->high;
    low_differs |= key->low ^ first->low;
  }
  low_differs >>= 24;  // the slots differ, and order ties already
  const auto n = static_cast<size_t>(last - first);
  SortKey* from = first;
  SortKey* to = scratch;
  for (int byte = KEY_LENGTH; byte >= 0; --byte) {
    const uint64_t differs = byte < 8 ? high_differs >> (56 - 8 * byte)
                                      : low_differs >> (8 * (KEY_LENGTH - byte));
    if ((differs & 0xFF) == 0) continue;
    size_t at[256] = {};
    for (size_t i = 0; i < n; ++i) ++at[key_byte(from[i], byte)];
    size_t sum = 0;
    for (size_t& count : at) {
      const size_t here = count;
      count = sum;
      sum += here;
    }
    for (size_t i = 0; i < n; ++i) to[at[key_byte(from[i], byte)]++] = from[i];
    SortKey* const sorted = to;
    to = from;
    from = sorted;
  }
  if (from != first) std::copy(from, from + n, first);
}

}  // namespace

// Two counting sorts distribute the records by their first two key bytes
// (the second byte first, then, keeping that order, the first). That leaves
// the keys that share both bytes next to each other, in runs, and one
// insertion pass over the whole order then finishes the sort: a key moves
// only within its run. A run that grows longer than SHORT_RUN is sorted with
// std::sort instead, so that a block of keys that the two bytes do not split
// still costs n log n, and a run of LONG_RUN keys or more by counting sorts
// on the bytes that differ within it (radix_sort_run), so that keys that
// agree in many bytes, and ties, cost no comparisons. A short block is
// sorted by insertion alone.
void sort_block(EntryTable& table, int count) {
  const unsigned char(*const keys)[KEY_STRIDE] = table.keys;
  SortKey* const order = table.order;
  SortKey* const spare = table.spare;
  constexpr int SHORT_RUN = 16;
  constexpr int LONG_RUN = 256;
  if (count <= SHORT_RUN) {
    // A block this small costs less to sort than to count.
    for (int i = 0; i < count; ++i) order[i] = sort_key(keys[i], i);
    insertion_sort(order, count);
    return;
  }
  // Bucket b of a byte starts at index at[b] once the counts are summed.
  int first_at[257] = {};
  int second_at[257] = {};
  for (int i = 0; i < count; ++i) {
    ++first_at[keys[i][0] + 1];
    ++second_at[keys[i][1] + 1];
  }
  for (int b = 1; b < 256; ++b) {
    first_at[b] += first_at[b - 1];
    second_at[b] += second_at[b - 1];
  }
  for (int i = 0; i < count; ++i) spare[second_at[keys[i][1]]++] = sort_key(keys[i], i);
  for (int i = 0; i < count; ++i) order[first_at[spare[i].high >> 56]++] = spare[i];
  // Each key goes behind the keys before it in its run that are smaller.
  SortKey* run = order;  // the first key of the run that *key is in
  SortKey* const end = order + count;
  for (SortKey* key = order + 1; key < end; ++key) {
    if ((key->high ^ key[-1].high) >> 48 != 0) {
      run = key;  // a new run; the key is in place
    } else if (key - run < SHORT_RUN) {
      const SortKey moving = *key;
      SortKey* to = key;
      for (; to > run && sorts_before(moving, to[-1]); --to) *to = to[-1];
      *to = moving;
    } else {
      SortKey* run_end = key + 1;
      while (run_end < end && (run_end->high ^ key->high) >> 48 == 0) ++run_end;
      // The insertion pass left the run's first keys in key and slot
      // order, the rest in slot order: equal keys are in slot order.
      if (run_end - run >= LONG_RUN) {
        radix_sort_run(run, run_end, spare);
      } else {
        std::sort(run, run_end,
                  [](const SortKey& x, const SortKey& y) { return sorts_before(x, y); });
      }
      key = run_end - 1;
    }
  }
}

}  // namespace zorvek
