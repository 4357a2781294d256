// Heap memory that says when there is none: plain malloc behind an owning
// pointer. Operator new is not used for the run's buffers because a failed
// allocation there raises an exception, and the exception itself may need
// memory that is not there, which ends the process.
#ifndef ZORVEK_PLATFORM_HEAP_H_
#define ZORVEK_PLATFORM_HEAP_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <type_traits>

namespace zorvek {

struct FreeDeleter {
  void operator()(void* memory) const { std::free(memory); }
};

// `n` uninitialised elements of a trivial type T, or null when memory ran out.
template <typename T>
using HeapArray = std::unique_ptr<T[], FreeDeleter>;

namespace heap_detail {
// Allocations that may still succeed under an AllocationLimit; -1: no limit.
// Every allocation of the run passes here, so that tests can make any one of
// them fail the way an exhausted heap would.
inline long allocations_left = -1;

inline void* allocate(size_t bytes) {
  if (allocations_left == 0) return nullptr;
  if (allocations_left > 0) --allocations_left;
  return std::malloc(bytes > 0 ? bytes : 1);
}
}  // namespace heap_detail

template <typename T>
HeapArray<T> allocate_array(size_t n) {
  static_assert(std::is_trivial_v<T>, "the memory is not initialised");
  if (n > SIZE_MAX / sizeof(T)) return nullptr;  // more bytes than a size can count
  return HeapArray<T>(static_cast<T*>(heap_detail::allocate(n * sizeof(T))));
}

// One uninitialised object of a trivial type T, or null.
template <typename T>
std::unique_ptr<T, FreeDeleter> allocate_object() {
  static_assert(std::is_trivial_v<T>, "the memory is not initialised");
  return std::unique_ptr<T, FreeDeleter>(static_cast<T*>(heap_detail::allocate(sizeof(T))));
}

// For tests: while an AllocationLimit lives, the next `allocations` calls of
// allocate_array and allocate_object succeed as usual and every later one
// returns null, as when memory has run out. Limits do not nest; one thread.
class AllocationLimit {
 public:
  explicit AllocationLimit(long allocations) { heap_detail::allocations_left = allocations; }
  ~AllocationLimit() { heap_detail::allocations_left = -1; }
  AllocationLimit(const AllocationLimit&) = delete;
  AllocationLimit& operator=(const AllocationLimit&) = delete;
};

}  // namespace zorvek

#endif  // ZORVEK_PLATFORM_HEAP_H_
