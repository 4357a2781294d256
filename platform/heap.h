// Heap memory that says when there is none: plain malloc behind an owning
// pointer. Operator new is not used for the run's buffers because a failed
// allocation there raises an exception, and the exception itself may need
// memory that is not there, which ends the process.
#ifndef ZORVEK_PLATFORM_HEAP_H_
#define ZORVEK_PLATFORM_HEAP_H_

#include <cstddef>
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

template <typename T>
HeapArray<T> allocate_array(size_t n) {
  static_assert(std::is_trivial_v<T>, "the memory is not initialised");
  return HeapArray<T>(static_cast<T*>(std::malloc((n > 0 ? n : 1) * sizeof(T))));
}

// One uninitialised object of a trivial type T, or null.
template <typename T>
std::unique_ptr<T, FreeDeleter> allocate_object() {
  static_assert(std::is_trivial_v<T>, "the memory is not initialised");
  return std::unique_ptr<T, FreeDeleter>(static_cast<T*>(std::malloc(sizeof(T))));
}

}  // namespace zorvek

#endif  // ZORVEK_PLATFORM_HEAP_H_
