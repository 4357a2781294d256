// File I/O: the system calls behind InputStream and OutputStream, one
// source per system. Positions and sizes are 64-bit, so files past 4 GiB
// read and write like any other.
//
// Every function returns 0 (or the stated count) on success and -1 with
// errno set on failure; Windows errors are mapped to the nearest errno value
// (ENOSPC for a full disk, EACCES for a refused access, EIO otherwise).
#ifndef ZORVEK_PLATFORM_FILE_IO_H_
#define ZORVEK_PLATFORM_FILE_IO_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/unique_fd.h"

namespace zorvek {

// Reads up to `n` bytes at `offset` without moving any shared position.
// The count read; 0 at the end of the file; -1 on failure.
int64_t read_at(FileHandle handle, void* dest, size_t n, int64_t offset);

// Tells the system the file will be read from start to end (a hint).
void advise_sequential(FileHandle handle);

// The size and alignment of the large pages that advise_large_pages() asks
// for.
inline constexpr size_t LARGE_PAGE_SIZE = size_t{2} << 20;

// Tells the system that the `n` bytes of memory at `memory` (both multiples
// of LARGE_PAGE_SIZE) will be filled by reads and used whole (a hint): it
// may back them with large pages, which take one page fault where small
// pages take 512, and fewer misses of the address translation cache.
void advise_large_pages(void* memory, size_t n);

// Writes up to `n` bytes at the file's current position. The count
// written (0 only when nothing could be, e.g. a full disk), or -1.
int64_t write_some(FileHandle handle, const void* bytes, size_t n);

// Moves the file's position `n` bytes on without writing: where nothing was
// written the file reads as zeros and takes no room (a hole). 0 or -1.
int skip_ahead(FileHandle handle, size_t n);

// True when the `n` bytes at `bytes` are all zero (a block to skip over).
inline bool all_zero(const unsigned char* bytes, size_t n) {
  return n == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, n - 1) == 0);
}

// Sets the file's size to `size` bytes. 0 or -1.
int set_size(FileHandle handle, int64_t size);

// True where a file skipped over keeps a hole (POSIX); Windows would fill
// it with zeros on the disk all the same.
bool leaves_holes();

// Asks the system to start writing `n` bytes from `offset` to disk now (a
// hint; its outcome is what sync_file reports).
void start_writeback(FileHandle handle, int64_t offset, int64_t n);

// Makes the file's data and size durable.
int sync_handle(FileHandle handle);

// Makes the file's data written so far durable (its size may follow with
// the final sync_handle). 0 or -1.
int sync_data(FileHandle handle);

// True where a sync_data on one thread lets writes to the same file go on
// on another.
bool can_sync_beside_writes();

// read_at, write_some and sync_handle on a held file, whichever kind its
// handle is (UniqueFd::owner): the system's own, or a simulated one.
inline int64_t read_at(const UniqueFd& file, void* dest, size_t n, int64_t offset) {
  return file.owner() != nullptr ? file.owner()->read_at(file.get(), dest, n, offset)
                                 : read_at(file.get(), dest, n, offset);
}
inline int64_t write_some(const UniqueFd& file, const void* bytes, size_t n) {
  return file.owner() != nullptr ? file.owner()->write_some(file.get(), bytes, n)
                                 : write_some(file.get(), bytes, n);
}
inline int sync_handle(const UniqueFd& file) {
  return file.owner() != nullptr ? file.owner()->sync(file.get()) : sync_handle(file.get());
}

}  // namespace zorvek

#endif  // ZORVEK_PLATFORM_FILE_IO_H_
