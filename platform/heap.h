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

#include "platform/file_io.h"

namespace zorvek {

struct FreeDeleter {
  void operator()(void* memory) const { std::free(memory); }
};

// `n` uninitialised elements of a trivial type T, or null when memory ran out.
template <typename T>
using HeapArray = std::unique_ptr<T[], FreeDeleter>;

// `bytes` (at least 1) of heap memory from malloc, or null when there is
// none: every allocation of the run passes here. Alone in heap.cc, so that
// the tests can link a definition of their own in its place, one that can
// be told to fail (tests/test_support.h, AllocationLimit).
void* allocate_bytes(size_t bytes);

template <typename T>
HeapArray<T> allocate_array(size_t n) {
  static_assert(std::is_trivial_v<T>, "the memory is not initialised");
  if (n > SIZE_MAX / sizeof(T)) return nullptr;  // more bytes than a size can count
  return HeapArray<T>(static_cast<T*>(allocate_bytes(n > 0 ? n * sizeof(T) : 1)));
}

// From this many bytes of listing on, a run takes its large buffers (the
// input window, the output buffer, the entry table) on large pages. A
// large page takes one page fault where small pages take one for every
// 4 KiB touched; on a virtual machine a small page's fault costs some
// 15 microseconds and a large page's some 150, so the large page pays from
// a few dozen small pages on. Below this size the buffers stay on small
// pages, which a small listing touches only in part.
inline constexpr int64_t LARGE_PAGES_FROM = int64_t{256} << 10;

// Memory for a buffer of `n` bytes (n >= 1), or none (get() null) when it
// cannot be had. With `large_pages`, the buffer starts at a large page's
// start and the system is asked to back it with large pages
// (LARGE_PAGE_SIZE, advise_large_pages): the memory is then taken up to a
// whole number of large pages and one more, and the part before the start
// is never touched.
class BufferMemory {
 public:
  BufferMemory() = default;
  BufferMemory(size_t n, bool large_pages) {
    const size_t whole =
        large_pages ? (n + LARGE_PAGE_SIZE - 1) / LARGE_PAGE_SIZE * LARGE_PAGE_SIZE : n;
    if (whole < n || whole > SIZE_MAX - LARGE_PAGE_SIZE) return;
    memory_ = allocate_array<unsigned char>(large_pages ? whole + LARGE_PAGE_SIZE : whole);
    start_ = memory_.get();
    if (start_ == nullptr || !large_pages) return;
    const auto address = reinterpret_cast<uintptr_t>(start_);
    start_ += (LARGE_PAGE_SIZE - address % LARGE_PAGE_SIZE) % LARGE_PAGE_SIZE;
    advise_large_pages(start_, whole);
  }
  unsigned char* get() const { return start_; }
  explicit operator bool() const { return start_ != nullptr; }

 private:
  HeapArray<unsigned char> memory_;
  unsigned char* start_ = nullptr;
};

}  // namespace zorvek

#endif  // ZORVEK_PLATFORM_HEAP_H_
