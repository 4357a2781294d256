#include "platform/heap.h"

namespace zorvek {

// Nothing else may live in this file: the tests' own allocate_bytes takes
// its place at link time only while nothing else of it is needed.
void* allocate_bytes(size_t bytes) { return std::malloc(bytes); }

}  // namespace zorvek
