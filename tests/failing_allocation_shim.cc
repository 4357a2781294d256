// A shared library for LD_PRELOAD that makes one chosen heap allocation of
// a program fail, as an exhausted heap would: the Nth call of malloc,
// calloc, realloc or the aligned forms counted from the start of main
// (operator new reaches malloc), N taken from ZORVEK_FAIL_ALLOCATION. What
// the dynamic loader and the runtime allocate before main is not counted,
// so the numbers are the program's own. With ZORVEK_COUNT_ALLOCATIONS set
// to a path, the number of allocations counted is written there at a
// normal exit.
//
// Built only for tests; it calls glibc's own allocator underneath.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* memory, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

std::atomic<bool> counting{false};
std::atomic<long> counted{0};
long fail_at = 0;

// True when this allocation is the one to fail.
bool fails() {
  if (!counting.load(std::memory_order_relaxed)) return false;
  if (counted.fetch_add(1) + 1 != fail_at) return false;
  errno = ENOMEM;
  return true;
}

void write_count() {
  const char* path = std::getenv("ZORVEK_COUNT_ALLOCATIONS");
  if (path == nullptr) return;
  counting = false;
  if (FILE* out = std::fopen(path, "w")) {
    std::fprintf(out, "%ld\n", counted.load());
    std::fclose(out);
  }
}

using Main = int (*)(int, char**, char**);
Main real_main = nullptr;

int counted_main(int argc, char** argv, char** envp) {
  if (const char* at = std::getenv("ZORVEK_FAIL_ALLOCATION")) fail_at = std::atol(at);
  std::atexit(write_count);
  counting = true;
  return real_main(argc, argv, envp);
}

}  // namespace

extern "C" {

void* malloc(size_t size) { return fails() ? nullptr : __libc_malloc(size); }

void* calloc(size_t count, size_t size) {
  return fails() ? nullptr : __libc_calloc(count, size);
}

void* realloc(void* memory, size_t size) {
  return fails() ? nullptr : __libc_realloc(memory, size);
}

void* memalign(size_t alignment, size_t size) {
  return fails() ? nullptr : __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** memory, size_t alignment, size_t size) {
  if (fails()) return ENOMEM;
  void* got = __libc_memalign(alignment, size);
  if (got == nullptr) return ENOMEM;
  *memory = got;
  return 0;
}

// The program's start goes through here, so that counting starts with main.
int __libc_start_main(Main main, int argc, char** argv, void (*init)(), void (*fini)(),
                      void (*rtld_fini)(), void* stack_end) {
  using Start = int (*)(Main, int, char**, void (*)(), void (*)(), void (*)(), void*);
  const auto start = reinterpret_cast<Start>(dlsym(RTLD_NEXT, "__libc_start_main"));
  real_main = main;
  return start(counted_main, argc, argv, init, fini, rtld_fini, stack_end);
}

}  // extern "C"
