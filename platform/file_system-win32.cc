// The file-system primitives on Windows. Every operation on a name is made
// relative to the held directory's handle (NtCreateFile with a root
// directory, the native form of the POSIX *at calls), so a directory in the
// path that is swapped after it was opened redirects nothing. This source
// has the primitives that open, look at, create, lock, copy and flush files,
// and the helpers on handles the other sources share; the rest are in the
// sources of their concern (platform/win32_internal-win32.h lists them).
//
// Every system call goes through the table of platform/nt_calls-win32.h, so
// tests can answer as file systems that wine does not imitate.
//
// Other programs open files for a moment (virus scanners, the indexer, sync
// clients): an open, link or rename that one of them stands in the way of is
// tried again with a growing pause, for about two seconds in all per run
// (per file-system object: each run has one of its own).
#include "platform/file_system.h"

#include "platform/win32_internal-win32.h"

#include <ntstatus.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/file_access.h"
#include "platform/file_io.h"
#include "platform/heap.h"
#include "platform/win32_support.h"

namespace zorvek {

bool RetryBudget::pause_before(unsigned attempt) {
  DWORD pause = FIRST_PAUSE_MS;
  for (unsigned i = 1; i < attempt && pause < LONGEST_PAUSE_MS; ++i) pause *= 2;
  if (pause > LONGEST_PAUSE_MS) pause = LONGEST_PAUSE_MS;
  if (left_ms_ == 0) return false;
  if (pause > left_ms_) pause = left_ms_;
  left_ms_ -= pause;
  nt_calls().sleep(pause);
  return true;
}

bool held_for_a_moment(NTSTATUS status) {
  return status == STATUS_SHARING_VIOLATION || status == STATUS_DELETE_PENDING;
}

bool not_found(NTSTATUS status) {
  return status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND ||
         status == STATUS_NO_SUCH_FILE;
}

int fail_status(NTSTATUS status) {
  errno = errno_from_win32(RtlNtStatusToDosError(status));
  return -1;
}

NTSTATUS query(HANDLE file, ULONG info_class, void* info, ULONG length) {
  IO_STATUS_BLOCK io;
  return nt_calls().query_information(file, &io, info, length, info_class);
}

NTSTATUS set_info(HANDLE file, ULONG info_class, void* info, ULONG length) {
  IO_STATUS_BLOCK io;
  return nt_calls().set_information(file, &io, info, length, info_class);
}

NTSTATUS flush(HANDLE file) {
  IO_STATUS_BLOCK io;
  return nt_calls().flush(file, &io);
}

bool volume_attributes(HANDLE file, VolumeAttributeInformation* volume) {
  *volume = {};
  IO_STATUS_BLOCK io;
  const NTSTATUS status =
      nt_calls().query_volume(file, &io, volume, sizeof *volume, VOLUME_ATTRIBUTE);
  return NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW;
}

NTSTATUS open_relative(HANDLE root, std::wstring wide, ACCESS_MASK access, ULONG share,
                       ULONG disposition, ULONG options, ULONG attributes_on_create,
                       UniqueFd* out, SECURITY_DESCRIPTOR* security) {
  UNICODE_STRING object_name;
  object_name.Buffer = wide.data();
  object_name.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, root, security);
  IO_STATUS_BLOCK io;
  HANDLE handle = nullptr;
  const NTSTATUS status = nt_calls().create_file(
      &handle, access | SYNCHRONIZE, &attributes, &io, nullptr, attributes_on_create, share,
      disposition, options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT, nullptr,
      0);
  if (NT_SUCCESS(status)) out->reset(handle);
  return status;
}

NTSTATUS open_at(const Directory& dir, const char* name, ACCESS_MASK access, ULONG share,
                 ULONG disposition, ULONG options, UniqueFd* out, SECURITY_DESCRIPTOR* security,
                 RetryBudget* retry, ULONG attributes_on_create) {
  const std::wstring wide = wide_name(name);
  // The empty name and "." or ".." would open the directory or its parent;
  // a colon would name a stream of a file instead of a file.
  if (wide.empty() || wide == L"." || wide == L".." || wide.find(L':') != std::wstring::npos) {
    return STATUS_OBJECT_NAME_INVALID;
  }
  for (unsigned attempt = 1;; ++attempt) {
    const NTSTATUS status = open_relative(dir.handle().get(), wide, access, share, disposition,
                                          options, attributes_on_create, out, security);
    if (retry == nullptr || !held_for_a_moment(status) || !retry->pause_before(attempt)) {
      return status;
    }
  }
}

int set_attributes(HANDLE file, DWORD attributes) {
  BasicInformation basic = {};
  basic.attributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  const NTSTATUS status = set_info(file, INFO_BASIC, &basic, sizeof basic);
  return NT_SUCCESS(status) ? 0 : fail_status(status);
}

DWORD attributes_of(HANDLE file) {
  BasicInformation basic;
  if (!NT_SUCCESS(query(file, INFO_BASIC, &basic, sizeof basic))) return 0;
  return basic.attributes;
}

// A read-only file cannot be removed, so the attribute goes first and comes
// back after: other names of the file keep it.
int delete_by_handle(HANDLE file) {
  const DWORD attributes = attributes_of(file);
  const bool read_only = attributes & FILE_ATTRIBUTE_READONLY;
  if (read_only && set_attributes(file, attributes & ~FILE_ATTRIBUTE_READONLY) != 0) return -1;
  BOOLEAN disposition = TRUE;
  const NTSTATUS status = set_info(file, INFO_DISPOSITION, &disposition, sizeof disposition);
  if (read_only) set_attributes(file, attributes);
  return NT_SUCCESS(status) ? 0 : fail_status(status);
}

int state_of_handle(HANDLE file, FileState* state) {
  BasicInformation basic;
  StandardInformation standard;
  AttributeTagInformation tag = {};
  NTSTATUS status = query(file, INFO_BASIC, &basic, sizeof basic);
  if (NT_SUCCESS(status)) status = query(file, INFO_STANDARD, &standard, sizeof standard);
  if (!NT_SUCCESS(status)) return fail_status(status);
  // The reparse tag says what a reparse point is; a file system without
  // them answers with none.
  if ((basic.attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      !NT_SUCCESS(query(file, INFO_ATTRIBUTE_TAG, &tag, sizeof tag))) {
    tag.reparse_tag = IO_REPARSE_TAG_SYMLINK;
  }
  // The 128-bit id (unique also on ReFS) where the system has it, else the
  // 64-bit index and the volume's serial number.
  IdInformation id;
  if (NT_SUCCESS(query(file, INFO_ID, &id, sizeof id))) {
    state->device = id.volume_serial;
    std::memcpy(&state->inode, id.id, 8);
    std::memcpy(&state->inode_high, id.id + 8, 8);
  } else {
    BY_HANDLE_FILE_INFORMATION info;
    if (!nt_calls().file_information(file, &info)) return fail_win32();
    state->device = info.dwVolumeSerialNumber;
    state->inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    state->inode_high = 0;
  }
  state->size = standard.end_of_file.QuadPart;
  // 100 ns units.
  state->modified_ns = basic.last_write_time.QuadPart * 100;
  state->changed_ns = basic.change_time.QuadPart * 100;
  state->links = standard.links;
  state->directory = standard.directory || (basic.attributes & FILE_ATTRIBUTE_DIRECTORY);
  // A reparse point that stands for another name (a symbolic link, a
  // junction) is not a regular file; one that keeps the file's own data
  // elsewhere (a cloud placeholder, deduplication) is.
  const bool name_surrogate =
      (basic.attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag.reparse_tag);
  state->regular =
      !state->directory && !name_surrogate && nt_calls().file_type(file) == FILE_TYPE_DISK;
  state->encrypted = basic.attributes & FILE_ATTRIBUTE_ENCRYPTED;
  return 0;
}

namespace {

constexpr DWORD RETRY_MS = 50;
constexpr int PENDING_TRIES = 100;
constexpr size_t COPY_BUFFER_SIZE = size_t{1} << 20;

// True on file systems that journal their metadata, where the flush of a
// file also makes the renames before it durable (NTFS, ReFS).
bool journaled(HANDLE file) {
  VolumeAttributeInformation volume;
  if (!volume_attributes(file, &volume)) return false;
  const std::wstring name(volume.name, std::min<size_t>(volume.name_length / sizeof(wchar_t), 32));
  return name == L"NTFS" || name == L"ReFS";
}

// True when the volume that holds `file` (or the directory) can keep files
// encrypted.
bool can_encrypt(HANDLE file) {
  VolumeAttributeInformation volume;
  if (!volume_attributes(file, &volume)) return false;
  return volume.attributes & FILE_SUPPORTS_ENCRYPTION;
}

// Refusals of a flush that mean "not here": the file system (a network
// share, a directory on some systems) offers none.
bool flush_not_offered(NTSTATUS status) {
  return status == STATUS_INVALID_DEVICE_REQUEST || status == STATUS_NOT_SUPPORTED ||
         status == STATUS_INVALID_PARAMETER || status == STATUS_NOT_IMPLEMENTED;
}

// Takes the run's lock on the file: with `wait`, waiting while another run
// holds it; without, EWOULDBLOCK at once when it is held.
int lock_run_file(HANDLE file, bool wait) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(RUN_LOCK_OFFSET);
  at.OffsetHigh = static_cast<DWORD>(RUN_LOCK_OFFSET >> 32);
  const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (nt_calls().lock(file, flags, 0, 1, 0, &at)) return 0;
  if (GetLastError() == ERROR_LOCK_VIOLATION || GetLastError() == ERROR_IO_PENDING) {
    errno = EWOULDBLOCK;
    return -1;
  }
  return fail_win32();
}

}  // namespace

int Win32FileSystem::state_of(const UniqueFd& file, FileState* state) {
  return guarded(-1, [&] { return state_of_handle(file.get(), state); });
}

int Win32FileSystem::state_at(const Directory& dir, const char* name, bool follow_link,
                              FileState* state) {
  return guarded(-1, [&] {
    UniqueFd file;
    const NTSTATUS status = open_at(dir, name, FILE_READ_ATTRIBUTES, SHARE_ALL, FILE_OPEN,
                                    follow_link ? 0 : FILE_OPEN_REPARSE_POINT, &file);
    if (not_found(status)) {
      errno = ENOENT;
      return -1;
    }
    // A name whose file is being deleted is still taken until it goes.
    if (status == STATUS_DELETE_PENDING) {
      *state = FileState();
      return 0;
    }
    if (!NT_SUCCESS(status)) return fail_status(status);
    return state_of_handle(file.get(), state);
  });
}

// The directory's entries, read through its handle, a buffer at a time;
// each name is handed on as it is met.
int Win32FileSystem::names_beginning(const Directory& dir, const char* prefix,
                                     NameVisitor& visitor) {
  return guarded(-1, [&] {
    const std::wstring wide_prefix = wide_name(prefix);
    std::vector<unsigned char> buffer(64 * 1024);
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    for (;;) {
      if (!nt_calls().file_information_ex(dir.handle().get(), kind, buffer.data(),
                                          static_cast<DWORD>(buffer.size()))) {
        if (GetLastError() == ERROR_NO_MORE_FILES) return 0;
        return fail_win32();
      }
      kind = FileIdBothDirectoryInfo;
      for (size_t offset = 0;;) {
        const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + offset);
        const size_t length = entry->FileNameLength / sizeof(wchar_t);
        if (length >= wide_prefix.size() &&
            std::wstring(entry->FileName, wide_prefix.size()) == wide_prefix &&
            !visitor.visit(utf8_from_wide(entry->FileName, length).c_str())) {
          return 0;
        }
        if (entry->NextEntryOffset == 0) break;
        offset += entry->NextEntryOffset;
      }
    }
  });
}

// Reparse points are never reported as links (FileState::link): the system
// follows them when the listing is opened.
int Win32FileSystem::read_link_at(const Directory&, const char*, std::string*) {
  errno = EINVAL;
  return -1;
}

int Win32FileSystem::open_reading(const Directory& dir, const char* name, UniqueFd* file) {
  UniqueFd opened;
  const NTSTATUS status =
      open_at(dir, name, GENERIC_READ, SHARE_ALL, FILE_OPEN,
              FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY, &opened, nullptr, &retry_);
  if (!NT_SUCCESS(status)) return fail_status(status);
  FileState state;
  if (state_of_handle(opened.get(), &state) != 0) return -1;
  if (!state.regular) {
    errno = EINVAL;
    return -1;
  }
  *file = std::move(opened);
  return 0;
}

int Win32FileSystem::open_for_reading_at(const Directory& dir, const char* name, UniqueFd* file) {
  return guarded(-1, [&] { return open_reading(dir, name, file); });
}

// Opened with delete access, so that the name can be removed through it
// once its run is over; a name being removed by someone, or held by a
// program that shares less, is waited for a while.
int Win32FileSystem::open_to_wait_at(const Directory& dir, const char* name, UniqueFd* file) {
  return guarded(-1, [&] {
    for (int tries = 0;; ++tries) {
      UniqueFd leftover;
      const NTSTATUS status = open_at(dir, name, GENERIC_READ | DELETE | FILE_WRITE_ATTRIBUTES,
                                      SHARE_ALL, FILE_OPEN, FILE_OPEN_REPARSE_POINT, &leftover);
      if (NT_SUCCESS(status)) {
        *file = std::move(leftover);
        return 0;
      }
      if (not_found(status)) {
        errno = ENOENT;
        return -1;
      }
      if ((status == STATUS_DELETE_PENDING || status == STATUS_SHARING_VIOLATION ||
           status == STATUS_ACCESS_DENIED) &&
          tries < PENDING_TRIES) {
        nt_calls().sleep(RETRY_MS);
        continue;
      }
      return fail_status(status);
    }
  });
}

// With the access and sharing the run's file had when it was created, so
// that it serves the same (its access, its flush, its name's removal).
int Win32FileSystem::open_own_file_at(const Directory& dir, const char* name, UniqueFd* file) {
  UniqueFd opened;
  const NTSTATUS status =
      open_at(dir, name, GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC,
              FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_OPEN,
              FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, &opened);
  if (!NT_SUCCESS(status)) return fail_status(status);
  FileState state;
  if (state_of_handle(opened.get(), &state) != 0) return -1;
  if (!state.regular) {
    errno = EINVAL;
    return -1;
  }
  *file = std::move(opened);
  return 0;
}

// Others may read, and may remove the name (the sorted file reaches the
// listing under a second name, which sharing covers as well); nobody else
// may write. An encrypted file is made only where the volume says it can
// encrypt (FILE_SUPPORTS_ENCRYPTION), asked for by its attribute, and
// checked: what a file system does with the attribute where it cannot
// encrypt varies, and a file created plain is removed at once, empty.
int Win32FileSystem::create_private_at(const Directory& dir, const char* name, bool encrypted,
                                       UniqueFd* file) {
  return guarded(-1, [&] {
    if (encrypted && !can_encrypt(dir.handle().get())) {
      errno = NOT_SUPPORTED;
      return -1;
    }
    PrivateSecurity security;
    if (security.init() != 0) return -1;
    UniqueFd created;
    const NTSTATUS status =
        open_at(dir, name, GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC,
                FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_CREATE, FILE_NON_DIRECTORY_FILE,
                &created, security.get(), nullptr,
                encrypted ? FILE_ATTRIBUTE_ENCRYPTED : FILE_ATTRIBUTE_NORMAL);
    if (status == STATUS_OBJECT_NAME_COLLISION || status == STATUS_DELETE_PENDING) {
      errno = EEXIST;
      return -1;
    }
    if (!NT_SUCCESS(status)) return fail_status(status);
    FileState state;
    if (encrypted && (state_of_handle(created.get(), &state) != 0 || !state.encrypted)) {
      delete_by_handle(created.get());
      errno = NOT_SUPPORTED;
      return -1;
    }
    *file = std::move(created);
    return 0;
  });
}

int Win32FileSystem::lock(const UniqueFd& file, LockUse, bool wait) {
  return lock_run_file(file.get(), wait);
}

// A directory handle takes no byte-range lock.
int Win32FileSystem::lock_directory(const Directory&, DirectoryLock) {
  errno = NOT_SUPPORTED;
  return -1;
}

int Win32FileSystem::copy_data(const UniqueFd& source, const UniqueFd& copy) {
  return guarded(-1, [&] {
    HeapArray<unsigned char> buffer = allocate_array<unsigned char>(COPY_BUFFER_SIZE);
    if (!buffer) {
      errno = ENOMEM;
      return -1;
    }
    for (int64_t offset = 0;;) {
      const int64_t got = read_at(source.get(), buffer.get(), COPY_BUFFER_SIZE, offset);
      if (got < 0) return -1;
      if (got == 0) return 0;
      for (int64_t done = 0; done < got;) {
        const int64_t written = write_some(copy.get(), buffer.get() + done,
                                           static_cast<size_t>(got - done));
        if (written < 0) return -1;
        if (written == 0) {
          errno = ENOSPC;
          return -1;
        }
        done += written;
      }
      offset += got;
    }
  });
}

int Win32FileSystem::sync_file(const UniqueFd& file) {
  const NTSTATUS status = flush(file.get());
  return NT_SUCCESS(status) ? 0 : fail_status(status);
}

// A directory is made durable through the files in it: NTFS and ReFS
// journal their directories, so that the flush of a file moved into one
// makes the move durable. The flush goes through the caller's handle, the
// one the run wrote the file with: a flush needs write access, which the
// listing's own access or its read-only attribute may deny a new handle.
// Elsewhere (FAT, exFAT) the directory is flushed too, where the system
// offers that.
int Win32FileSystem::sync_directory(const Directory& dir, const UniqueFd& file_inside) {
  return guarded(-1, [&] {
    NTSTATUS status = flush(file_inside.get());
    if (!NT_SUCCESS(status) && !flush_not_offered(status)) return fail_status(status);
    if (journaled(dir.handle().get())) return 0;
    UniqueFd directory;
    status = open_relative(dir.handle().get(), std::wstring(), FILE_ADD_FILE, SHARE_ALL,
                           FILE_OPEN, FILE_DIRECTORY_FILE, 0, &directory, nullptr);
    if (NT_SUCCESS(status)) status = flush(directory.get());
    if (!NT_SUCCESS(status) && !flush_not_offered(status) && status != STATUS_ACCESS_DENIED) {
      return fail_status(status);
    }
    return 0;
  });
}

int Win32FileSystem::copy_access(const UniqueFd& from, const UniqueFd& to) {
  return guarded(-1, [&] { return zorvek::copy_access(from, to); });
}

int Win32FileSystem::make_private(const UniqueFd& file) {
  return guarded(-1, [&] { return make_private_access(file); });
}


// A reparse point is held itself; one that stands for another name shows as
// no regular file (state_of), and is never opened for reading.
int Win32FileSystem::hold_at(const Directory& dir, const char* name, UniqueFd* hold) {
  UniqueFd held;
  const NTSTATUS status = open_at(dir, name, FILE_READ_ATTRIBUTES, SHARE_ALL, FILE_OPEN,
                                  FILE_OPEN_REPARSE_POINT, &held);
  if (not_found(status)) {
    errno = ENOENT;
    return -1;
  }
  if (!NT_SUCCESS(status)) return fail_status(status);
  *hold = std::move(held);
  return 0;
}

// Reparse points are never reported as links (FileState::link).
int Win32FileSystem::read_held_link(const UniqueFd&, std::string*) {
  errno = EINVAL;
  return -1;
}

// Windows opens names only: the name is opened and must still be the held
// file.
int Win32FileSystem::open_held_for_reading(const Directory& dir, const char* name,
                                           const UniqueFd& hold, UniqueFd* file) {
  FileState held;
  if (state_of_handle(hold.get(), &held) != 0) return -1;
  if (!held.regular) {
    errno = EINVAL;
    return -1;
  }
  UniqueFd opened;
  FileState now;
  if (open_reading(dir, name, &opened) != 0 || state_of_handle(opened.get(), &now) != 0) {
    return -1;
  }
  if (!same_file(now, held)) {
    errno = ENOENT;
    return -1;
  }
  *file = std::move(opened);
  return 0;
}

int Win32FileSystem::empty_file(const UniqueFd& file) {
  LARGE_INTEGER end;
  end.QuadPart = 0;
  const NTSTATUS status = set_info(file.get(), INFO_END_OF_FILE, &end, sizeof end);
  return NT_SUCCESS(status) ? 0 : fail_status(status);
}

std::unique_ptr<FileSystem> new_system_file_system() {
  return std::unique_ptr<FileSystem>(new (std::nothrow) Win32FileSystem);
}

}  // namespace zorvek
