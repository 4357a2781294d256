// What the Windows sources of the file system share among themselves; not
// for use outside platform/. The file system's primitives (the members of
// Win32FileSystem) are spread over the sources by concern:
//
//   file_system-win32.cc      opening, states, creating, locking, flushing,
//                             and the helpers below that work on handles
//   win32_paths-win32.cc      paths and names: roots, splitting a path, the
//                             stored spelling of a name
//   win32_renames-win32.cc    renames, links and removals of names
//   win32_security-win32.cc   who runs the process, owners and access lists
//   file_access-win32.cc      the access a file is given (file_access.h)
//
// Every system call goes through the table of platform/nt_calls-win32.h.
// A source includes this header before <ntstatus.h>: the status codes it
// compares with are the NTSTATUS ones only when <windows.h> came first.
#ifndef ZORVEK_PLATFORM_WIN32_INTERNAL_WIN32_H_
#define ZORVEK_PLATFORM_WIN32_INTERNAL_WIN32_H_

#ifdef _WIN32

#include <windows.h>
#include <winternl.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "platform/file_system.h"
#include "platform/heap.h"
#include "platform/nt_calls-win32.h"

namespace zorvek {

inline constexpr ULONG SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The information classes' records, as the system lays them out.
struct BasicInformation {  // FILE_BASIC_INFORMATION
  LARGE_INTEGER creation_time;
  LARGE_INTEGER last_access_time;
  LARGE_INTEGER last_write_time;
  LARGE_INTEGER change_time;
  ULONG attributes;
};
struct StandardInformation {  // FILE_STANDARD_INFORMATION
  LARGE_INTEGER allocation_size;
  LARGE_INTEGER end_of_file;
  ULONG links;
  BOOLEAN delete_pending;
  BOOLEAN directory;
};
struct AttributeTagInformation {  // FILE_ATTRIBUTE_TAG_INFORMATION
  ULONG attributes;
  ULONG reparse_tag;
};
struct IdInformation {  // FILE_ID_INFORMATION
  ULONGLONG volume_serial;
  unsigned char id[16];
};
struct StreamInformation {  // FILE_STREAM_INFORMATION
  ULONG next_entry_offset;
  ULONG name_length;  // in bytes
  LARGE_INTEGER size;
  LARGE_INTEGER allocation_size;
  WCHAR name[1];
};
struct VolumeAttributeInformation {  // FILE_FS_ATTRIBUTE_INFORMATION
  ULONG attributes;
  LONG max_component_length;
  ULONG name_length;  // in bytes
  WCHAR name[32];
};

// Sets errno from `status` and returns -1, for "return fail_status(status);".
int fail_status(NTSTATUS status);

// The UTF-8 name `name` as UTF-16, as it is (no long form: it is relative).
std::wstring wide_name(const char* name);

// The information class `info_class` of `file`, queried or set. The NTSTATUS.
NTSTATUS query(HANDLE file, ULONG info_class, void* info, ULONG length);
NTSTATUS set_info(HANDLE file, ULONG info_class, void* info, ULONG length);
// Flushes `file` (NtFlushBuffersFile). The NTSTATUS.
NTSTATUS flush(HANDLE file);

// What the volume that holds `file` (or the directory) says of itself: its
// attributes and the name of its file system (the first 32 characters).
// False when it cannot be told.
bool volume_attributes(HANDLE file, VolumeAttributeInformation* volume);

// Another program holds the file in a way that goes by itself: it shares
// less than this open needs, or it is removing the file.
bool held_for_a_moment(NTSTATUS status);

// The name is not there (STATUS_NO_SUCH_FILE comes from a name removed
// while it was being opened).
bool not_found(NTSTATUS status);

// What a run may spend on pauses before tries again: one per file-system
// object, which is one per run. The pauses grow from the first to the
// longest, and come to no more than the budget in all.
class RetryBudget {
 public:
  // Pauses before try number `attempt` (1 and on). False, without a
  // pause, when the budget is spent.
  bool pause_before(unsigned attempt);

 private:
  static constexpr DWORD FIRST_PAUSE_MS = 10;
  static constexpr DWORD LONGEST_PAUSE_MS = 250;
  static constexpr DWORD BUDGET_MS = 2000;
  DWORD left_ms_ = BUDGET_MS;
};

// Opens `wide` relative to the handle `root` (a directory, or a file for
// one of its streams). The NTSTATUS.
NTSTATUS open_relative(HANDLE root, std::wstring wide, ACCESS_MASK access, ULONG share,
                       ULONG disposition, ULONG options, ULONG attributes_on_create,
                       UniqueFd* out, SECURITY_DESCRIPTOR* security);

// Opens `name` relative to `dir`; with a `retry` budget, tries again while
// another program holds the file for a moment. Names that would open
// something else than a file in `dir` ("", ".", "..", a stream) are
// refused. The NTSTATUS.
NTSTATUS open_at(const Directory& dir, const char* name, ACCESS_MASK access, ULONG share,
                 ULONG disposition, ULONG options, UniqueFd* out,
                 SECURITY_DESCRIPTOR* security = nullptr, RetryBudget* retry = nullptr,
                 ULONG attributes_on_create = FILE_ATTRIBUTE_NORMAL);

// A file's attributes (0 when they cannot be read), and setting them (0
// for none is FILE_ATTRIBUTE_NORMAL). 0, or -1.
DWORD attributes_of(HANDLE file);
int set_attributes(HANDLE file, DWORD attributes);

// Removes the name by which `file` was opened (it needs DELETE access),
// a read-only file's too. 0, or -1.
int delete_by_handle(HANDLE file);

// The state of the open `file`. 0, or -1.
int state_of_handle(HANDLE file, FileState* state);

// The length of the root at the start of `path` with its separator: "\",
// "X:\", "\\server\share\", "\\?\X:\", "\\.\X:\", "\\?\UNC\server\share\",
// "\\?\Volume{...}\"; 0 when the path has none (relative, or "X:NAME").
size_t root_length(const std::string& path);

// Opens the directory at `path` (absolute, or relative to the current
// directory). 0, or -1.
int open_directory_path(const char* path, Directory* out);

// The user this process runs as (TokenUser).
class RunnerSid {
 public:
  int init();
  PSID get() const { return reinterpret_cast<TOKEN_USER*>(user_.get())->User.Sid; }

 private:
  HeapArray<unsigned char> user_;  // TOKEN_USER
};

// A security descriptor that lets the current user alone at a file,
// protected from inheritance, and makes that user its owner (the token's
// default owner may be a group, Administrators for an elevated run, which
// would make the run's own files look like someone else's): what the run
// creates is private until it is given the listing's access. A process may
// always make its own user the owner of what it creates ("Owner of a New
// Object").
class PrivateSecurity {
 public:
  int init();
  SECURITY_DESCRIPTOR* get() { return &descriptor_; }
  PACL acl() { return reinterpret_cast<PACL>(acl_.get()); }

 private:
  SECURITY_DESCRIPTOR descriptor_;
  RunnerSid runner_;
  HeapArray<unsigned char> acl_;
};

// Runs `call`, a primitive's work, and turns memory that runs out inside it
// (a wide name, a buffer) into its failure with ENOMEM: no exception leaves
// the platform, so a run can end with its message, and nothing fails after
// the listing's name has changed hands but what may fail quietly there.
template <typename Result, typename Call>
Result guarded(Result failure, Call call) {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return failure;
  }
}

// The machine's file system. Each member is defined in the source of its
// concern (see above).
class Win32FileSystem final : public FileSystem {
 public:
  int open_directory(const char* path, Directory* dir) override;
  int state_of(const UniqueFd& file, FileState* state) override;
  int state_at(const Directory& dir, const char* name, bool follow_link,
               FileState* state) override;
  int names_beginning(const Directory& dir, const char* prefix, NameVisitor& visitor) override;
  std::string stored_name(const Directory& dir, const char* name, const UniqueFd& file) override;
  int read_link_at(const Directory& dir, const char* name, std::string* target) override;
  int open_for_reading_at(const Directory& dir, const char* name, UniqueFd* file) override;
  int open_to_wait_at(const Directory& dir, const char* name, UniqueFd* file) override;
  int open_own_file_at(const Directory& dir, const char* name, UniqueFd* file) override;
  int create_private_at(const Directory& dir, const char* name, bool encrypted,
                        UniqueFd* file) override;
  int lock(const UniqueFd& file, LockUse use, bool wait) override;
  int lock_directory(const Directory& dir, DirectoryLock how) override;
  int link_open_file(const UniqueFd& file, const Directory& dir, const char* name) override;
  int link_at(const Directory& dir, const char* from, const char* to) override;
  int copy_data(const UniqueFd& from, const UniqueFd& to) override;
  int rename_at(const Directory& dir, const char* from, const char* to, bool replace) override;
  int rename_between(const Directory& from_dir, const char* from, const Directory& to_dir,
                     const char* to, bool replace) override;
  bool shows_names_being_deleted() override;
  bool rename_over_held_file_may_delete(const Directory& dir) override;
  int exchange_at(const Directory& dir, const char* a, const char* b) override;
  int remove_at(const Directory& dir, const char* name) override;
  int sync_file(const UniqueFd& file) override;
  int sync_directory(const Directory& dir, const UniqueFd& file_inside) override;
  int copy_access(const UniqueFd& from, const UniqueFd& to) override;
  int make_private(const UniqueFd& file) override;
  bool owned_by_runner(const FileState& state) override;
  bool owned_by_administrator(const FileState& state) override;
  bool runner_is_administrator() override;
  bool owners_believed(const UniqueFd& held) override;
  bool names_may_be_links() override { return false; }
  bool private_to_runner(const UniqueFd& file) override;
  int hold_at(const Directory& dir, const char* name, UniqueFd* hold) override;
  int read_held_link(const UniqueFd& hold, std::string* target) override;
  int open_directory_at(const Directory& dir, const char* path, Directory* out) override;
  int open_held_for_reading(const Directory& dir, const char* name, const UniqueFd& hold,
                            UniqueFd* file) override;
  int empty_file(const UniqueFd& file) override;

 private:
  // Opens `name` in `dir` for reading, waiting out other programs from
  // the run's budget. 0, or -1.
  int open_reading(const Directory& dir, const char* name, UniqueFd* file);

  // The pauses this run may still make before tries again.
  RetryBudget retry_;
};

}  // namespace zorvek

#endif  // _WIN32
#endif  // ZORVEK_PLATFORM_WIN32_INTERNAL_WIN32_H_
