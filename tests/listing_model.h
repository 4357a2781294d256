// A plain model of how a listing is read and sorted, written for clarity
// rather than speed and sharing no code with the tool, to check the tool's
// output against: whole strings, byte loops, a stable sort on key strings.
#ifndef ZORVEK_TESTS_LISTING_MODEL_H_
#define ZORVEK_TESTS_LISTING_MODEL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zorvek::testing {

struct ModelLine {
  std::string stored;  // the bytes the reader stores (CRs removed, cut)
  int64_t consumed;    // the bytes it consumes, line end included
};

// The lines of `data` as a reader with a buffer of `capacity` bytes sees them.
std::vector<ModelLine> model_lines(const std::string& data, size_t capacity);

struct ModelSort {
  bool too_many_entries;  // the run stops at a block of more than 4096 records
  std::string output;     // what the sorted file holds (so far, when stopped)
};

// The sorted listing for `data`.
ModelSort model_sort(const std::string& data);

}  // namespace zorvek::testing

#endif  // ZORVEK_TESTS_LISTING_MODEL_H_
