// The file-system primitives on Windows. Every operation on a name is made
// relative to the held directory's handle (NtCreateFile with a root
// directory, the native form of the POSIX *at calls), so a directory in the
// path that is swapped after it was opened redirects nothing. New names for
// an open file come from its handle (FileLinkInformation), and renames move
// the file the run opened (FileRenameInformationEx with POSIX semantics, else
// FileRenameInformation), replacing in one step.
//
// Every system call goes through the table of platform/nt_calls-win32.h, so
// tests can answer as file systems that wine does not imitate.
//
// Other programs open files for a moment (virus scanners, the indexer, sync
// clients): an open, link or rename that one of them stands in the way of is
// tried again with a growing pause, for about two seconds in all per run
// (per file-system object: each run has one of its own).
#include "platform/file_system.h"

#include <winternl.h>
#include <ntstatus.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/file_access.h"
#include "platform/file_io.h"
#include "platform/heap.h"
#include "platform/nt_calls-win32.h"
#include "platform/private_name.h"
#include "platform/win32_support.h"

namespace zorvek {
namespace {

constexpr ULONG SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD RETRY_MS = 50;
constexpr int PENDING_TRIES = 100;
constexpr size_t COPY_BUFFER_SIZE = size_t{1} << 20;

// The pauses between tries: growing from the first to the longest, and
// no more than the budget in all, per run.
constexpr DWORD FIRST_PAUSE_MS = 10;
constexpr DWORD LONGEST_PAUSE_MS = 250;
constexpr DWORD RETRY_BUDGET_MS = 2000;

// What a run may spend on pauses before tries again: one per file-system
// object, which is one per run.
class RetryBudget {
 public:
  // Pauses before try number `attempt` (1 and on). False, without a
  // pause, when the budget is spent.
  bool pause_before(unsigned attempt) {
    DWORD pause = FIRST_PAUSE_MS;
    for (unsigned i = 1; i < attempt && pause < LONGEST_PAUSE_MS; ++i) pause *= 2;
    if (pause > LONGEST_PAUSE_MS) pause = LONGEST_PAUSE_MS;
    if (left_ms_ == 0) return false;
    if (pause > left_ms_) pause = left_ms_;
    left_ms_ -= pause;
    nt_calls().sleep(pause);
    return true;
  }

 private:
  DWORD left_ms_ = RETRY_BUDGET_MS;
};

// Another program holds the file in a way that goes by itself: it shares
// less than this open needs, or it is removing the file.
bool held_for_a_moment(NTSTATUS status) {
  return status == STATUS_SHARING_VIOLATION || status == STATUS_DELETE_PENDING;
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

// The information classes' records, as the system lays them out.
struct BasicInformation {
  LARGE_INTEGER creation_time;
  LARGE_INTEGER last_access_time;
  LARGE_INTEGER last_write_time;
  LARGE_INTEGER change_time;
  ULONG attributes;
};
struct StandardInformation {
  LARGE_INTEGER allocation_size;
  LARGE_INTEGER end_of_file;
  ULONG links;
  BOOLEAN delete_pending;
  BOOLEAN directory;
};
struct AttributeTagInformation {
  ULONG attributes;
  ULONG reparse_tag;
};
struct IdInformation {
  ULONGLONG volume_serial;
  unsigned char id[16];
};
struct VolumeAttributeInformation {
  ULONG attributes;
  LONG max_component_length;
  ULONG name_length;  // in bytes
  WCHAR name[32];
};

int fail_status(NTSTATUS status) {
  errno = errno_from_win32(RtlNtStatusToDosError(status));
  return -1;
}

std::wstring wide_name(const char* name) { return wide_from_utf8(name, std::strlen(name)); }

// Opens `name` relative to the handle `root` (a directory, or a file for
// one of its streams). The NTSTATUS.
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

// Opens `name` relative to `dir`; with a `retry` budget, tries again while
// another program holds the file for a moment. The NTSTATUS.
NTSTATUS open_at(const Directory& dir, const char* name, ACCESS_MASK access, ULONG share,
                 ULONG disposition, ULONG options, UniqueFd* out,
                 SECURITY_DESCRIPTOR* security = nullptr, RetryBudget* retry = nullptr,
                 ULONG attributes_on_create = FILE_ATTRIBUTE_NORMAL) {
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

// STATUS_NO_SUCH_FILE comes from a name removed while it was being opened.
bool not_found(NTSTATUS status) {
  return status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND ||
         status == STATUS_NO_SUCH_FILE;
}

int set_attributes(FileHandle file, DWORD attributes) {
  BasicInformation basic = {};
  basic.attributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  const NTSTATUS status = set_info(file, INFO_BASIC, &basic, sizeof basic);
  return NT_SUCCESS(status) ? 0 : fail_status(status);
}

DWORD attributes_of(FileHandle file) {
  BasicInformation basic;
  if (!NT_SUCCESS(query(file, INFO_BASIC, &basic, sizeof basic))) return 0;
  return basic.attributes;
}

// Removes the name by which `file` was opened (it needs DELETE access). A
// read-only file cannot be removed, so the attribute goes first and comes
// back after: other names of the file keep it.
int delete_by_handle(FileHandle file) {
  const DWORD attributes = attributes_of(file);
  const bool read_only = attributes & FILE_ATTRIBUTE_READONLY;
  if (read_only && set_attributes(file, attributes & ~FILE_ATTRIBUTE_READONLY) != 0) return -1;
  BOOLEAN disposition = TRUE;
  const NTSTATUS status = set_info(file, INFO_DISPOSITION, &disposition, sizeof disposition);
  if (read_only) set_attributes(file, attributes);
  return NT_SUCCESS(status) ? 0 : fail_status(status);
}

// The user this process runs as (TokenUser).
class RunnerSid {
 public:
  int init() {
    HANDLE opened;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) return fail_win32();
    const UniqueFd token(opened);
    DWORD size = 0;
    nt_calls().token_information(token.get(), TokenUser, nullptr, 0, &size);
    DWORD error = GetLastError();
    BOOL got = FALSE;
    if (size != 0) {
      user_.reset(new (std::nothrow) unsigned char[size]);
      if (!user_) {
        error = ERROR_NOT_ENOUGH_MEMORY;
      } else {
        got = nt_calls().token_information(token.get(), TokenUser, user_.get(), size, &size);
        error = GetLastError();
      }
    }
    if (!got) {
      errno = errno_from_win32(error);
      return -1;
    }
    return 0;
  }
  PSID get() const { return reinterpret_cast<TOKEN_USER*>(user_.get())->User.Sid; }

 private:
  std::unique_ptr<unsigned char[]> user_;  // TOKEN_USER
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
  int init() {
    if (runner_.init() != 0) return -1;
    const PSID sid = runner_.get();
    const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    acl_.reset(new (std::nothrow) unsigned char[acl_size]);
    if (!acl_) {
      errno = ENOMEM;
      return -1;
    }
    if (!InitializeAcl(acl(), acl_size, ACL_REVISION) ||
        !AddAccessAllowedAce(acl(), ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&descriptor_, sid, FALSE) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl(), FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return fail_win32();
    }
    return 0;
  }
  SECURITY_DESCRIPTOR* get() { return &descriptor_; }
  PACL acl() { return reinterpret_cast<PACL>(acl_.get()); }

 private:
  SECURITY_DESCRIPTOR descriptor_;
  RunnerSid runner_;
  std::unique_ptr<unsigned char[]> acl_;
};

// True when nobody but the user this process runs as could have opened the
// open `file` (with READ_CONTROL): its owner is that user and its access
// list allows no one else anything. False also when that cannot be told,
// and on a file system that keeps no owners or access lists (FAT, exFAT:
// no FILE_PERSISTENT_ACLS), where anyone may open any file.
bool private_to_runner(HANDLE file) {
  VolumeAttributeInformation volume = {};
  IO_STATUS_BLOCK io;
  const NTSTATUS status =
      nt_calls().query_volume(file, &io, &volume, sizeof volume, VOLUME_ATTRIBUTE);
  if (!(NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) ||
      !(volume.attributes & FILE_PERSISTENT_ACLS)) {
    return false;
  }
  RunnerSid runner;
  if (runner.init() != 0) return false;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (nt_calls().get_security(file, SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const std::unique_ptr<void, HLOCAL (*)(HLOCAL)> held(descriptor, LocalFree);
  if (owner == nullptr || !IsValidSid(owner) || !EqualSid(owner, runner.get())) return false;
  // No list at all lets everyone in.
  if (dacl == nullptr) return false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;  // callback, object: unknown
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Mask == 0) continue;
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (!EqualSid(sid, runner.get())) return false;
  }
  return true;
}

}  // namespace

// Here rather than beside copy_access: it shares the private security
// descriptor of the files the run creates.
int make_private_access(const UniqueFd& file) {
  PrivateSecurity security;
  if (security.init() != 0) return -1;
  const DWORD error = nt_calls().set_security(
      file.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, security.acl(), nullptr);
  if (error == ERROR_SUCCESS) return 0;
  errno = errno_from_win32(error);
  return -1;
}

namespace {

// Sets FileLinkInformation or FileRenameInformation(Ex) on `file`, naming
// `name` in `dir`.
NTSTATUS set_name(FileHandle file, ULONG info_class, ULONG flags, const Directory& dir,
                  const char* name) {
  const std::wstring wide = wide_name(name);
  std::vector<unsigned char> buffer(sizeof(NameInformation) + wide.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<NameInformation*>(buffer.data());
  info->flags = flags;
  info->root_directory = dir.handle().get();
  info->name_length = static_cast<ULONG>(wide.size() * sizeof(wchar_t));
  std::memcpy(info->name, wide.data(), wide.size() * sizeof(wchar_t));
  return set_info(file, info_class, info, static_cast<ULONG>(buffer.size()));
}

int name_result(NTSTATUS status) {
  if (NT_SUCCESS(status)) return 0;
  if (status == STATUS_OBJECT_NAME_COLLISION) {
    errno = EEXIST;
    return -1;
  }
  // No hard links here (FAT, some network shares), another volume, or a
  // link refused by the file's access.
  if (status == STATUS_NOT_SUPPORTED || status == STATUS_INVALID_DEVICE_REQUEST ||
      status == STATUS_NOT_SAME_DEVICE || status == STATUS_ACCESS_DENIED ||
      status == STATUS_INVALID_INFO_CLASS || status == STATUS_NOT_IMPLEMENTED ||
      status == STATUS_TOO_MANY_LINKS || status == STATUS_INVALID_PARAMETER) {
    errno = NOT_SUPPORTED;
    return -1;
  }
  return fail_status(status);
}

// Removes the name by which `file` was opened at once. A file that other
// programs hold open keeps its name on Windows until they close it, so it
// is first moved to a name of its own, then removed.
int remove_name_now(const Directory& dir, FileHandle file) {
  for (unsigned attempt = 0;; ++attempt) {
    const PrivateName aside = make_private_name();
    const NTSTATUS status = set_name(file, INFO_RENAME, FALSE, dir, aside.c_str());
    if (NT_SUCCESS(status)) break;
    if (status != STATUS_OBJECT_NAME_COLLISION || attempt > 100) return fail_status(status);
  }
  return delete_by_handle(file);
}

// Opens the file with the id `id` on the volume of `dir` for setting its
// attributes.
int open_by_id(const Directory& dir, uint64_t id, UniqueFd* out) {
  const std::wstring name(reinterpret_cast<const wchar_t*>(&id), sizeof id / sizeof(wchar_t));
  const NTSTATUS status =
      open_relative(dir.handle().get(), name, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                    SHARE_ALL, FILE_OPEN, FILE_OPEN_BY_FILE_ID, 0, out, nullptr);
  return NT_SUCCESS(status) ? 0 : fail_status(status);
}

// Takes the run's lock on the file: with `wait`, waiting while another run
// holds it; without, EWOULDBLOCK at once when it is held.
int lock_run_file(FileHandle file, bool wait) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(RUN_LOCK_OFFSET);
  at.OffsetHigh = static_cast<DWORD>(RUN_LOCK_OFFSET >> 32);
  const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (LockFileEx(file, flags, 0, 1, 0, &at)) return 0;
  if (GetLastError() == ERROR_LOCK_VIOLATION || GetLastError() == ERROR_IO_PENDING) {
    errno = EWOULDBLOCK;
    return -1;
  }
  return fail_win32();
}

// The length of the root at the start of `path` with its separator: "\",
// "X:\", "\\server\share\", "\\?\X:\", "\\.\X:\", "\\?\UNC\server\share\",
// "\\?\Volume{...}\"; 0 when the path has none (relative, or "X:NAME").
size_t root_length(const std::string& path) {
  auto separator = [&](size_t i) { return i < path.size() && (path[i] == '\\' || path[i] == '/'); };
  // The end of the component that starts at `from`, past its separator.
  auto past_component = [&](size_t from) {
    size_t i = from;
    while (i < path.size() && !separator(i)) ++i;
    return i < path.size() ? i + 1 : i;
  };
  auto drive_at = [&](size_t i) {
    return i + 1 < path.size() && path[i + 1] == ':' && std::isalpha(static_cast<unsigned char>(path[i]));
  };
  if (separator(0) && separator(1)) {
    if ((path.size() > 3 && (path[2] == '?' || path[2] == '.')) && separator(3)) {
      if (drive_at(4)) return separator(6) ? 7 : 6;
      if (path.compare(4, 4, "UNC\\") == 0) return past_component(past_component(8));
      return past_component(4);
    }
    return past_component(past_component(2));
  }
  if (drive_at(0)) return separator(2) ? 3 : 0;
  return separator(0) ? 1 : 0;
}

// True on file systems that journal their metadata, where the flush of a
// file also makes the renames before it durable (NTFS, ReFS).
bool journaled(FileHandle file) {
  VolumeAttributeInformation volume = {};
  IO_STATUS_BLOCK io;
  const NTSTATUS status =
      nt_calls().query_volume(file, &io, &volume, sizeof volume, VOLUME_ATTRIBUTE);
  if (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW) return false;
  const std::wstring name(volume.name, std::min<size_t>(volume.name_length / sizeof(wchar_t), 32));
  return name == L"NTFS" || name == L"ReFS";
}

// True when the volume that holds `file` (or the directory) can keep files
// encrypted.
bool can_encrypt(FileHandle file) {
  VolumeAttributeInformation volume = {};
  IO_STATUS_BLOCK io;
  const NTSTATUS status =
      nt_calls().query_volume(file, &io, &volume, sizeof volume, VOLUME_ATTRIBUTE);
  if (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW) return false;
  return volume.attributes & FILE_SUPPORTS_ENCRYPTION;
}

// Refusals of a flush that mean "not here": the file system (a network
// share, a directory on some systems) offers none.
bool flush_not_offered(NTSTATUS status) {
  return status == STATUS_INVALID_DEVICE_REQUEST || status == STATUS_NOT_SUPPORTED ||
         status == STATUS_INVALID_PARAMETER || status == STATUS_NOT_IMPLEMENTED;
}

}  // namespace

namespace {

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
    if (!GetFileInformationByHandle(file, &info)) return fail_win32();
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
  state->regular = !state->directory && !name_surrogate && GetFileType(file) == FILE_TYPE_DISK;
  state->encrypted = basic.attributes & FILE_ATTRIBUTE_ENCRYPTED;
  return 0;
}

int state_of(const UniqueFd& file, FileState* state) { return state_of_handle(file.get(), state); }

}  // namespace

// "\" and "/" both separate; a drive prefix is a directory of its own ("C:"
// means the current directory of that drive, held as "C:."); a root keeps
// its separator ("C:\", "\\?\C:\", "\\server\share\"). The own name loses
// the dots and spaces at its end, as everywhere in Windows but after "\\?\".
void split_path(const std::string& path, std::string* directory, std::string* name) {
  const size_t root = root_length(path);
  const size_t drive = root == 0 && path.size() >= 2 && path[1] == ':' ? 2 : 0;
  const size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos || slash < drive) {
    *directory = drive ? path.substr(0, drive) + "." : ".";
    *name = path.substr(drive);
  } else {
    *directory = path.substr(0, slash + 1 <= root ? root : slash);
    *name = path.substr(slash + 1);
  }
  if (path.rfind("\\\\?\\", 0) != 0) {
    const size_t kept = name->find_last_not_of(". ");
    // Only dots would be "." or ".."; those stay, and are refused.
    if (kept != std::string::npos) name->resize(kept + 1);
  }
}

namespace {

int open_directory(const char* path, Directory* out) {
  UniqueFd dir(CreateFileW(wide_path(path).c_str(),
                           FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dir.valid()) return fail_win32();
  FileState state;
  if (state_of(dir, &state) != 0) return -1;
  if (!state.directory) {
    errno = ENOTDIR;
    return -1;
  }
  out->fd = std::move(dir);
  out->readable = true;
  return 0;
}

int state_at(const Directory& dir, const char* name, bool follow_link, FileState* state) {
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
  return state_of(file, state);
}

std::string stored_name(const Directory& dir, const char* name, const UniqueFd& file) {
  // The normalized path has the long names, in the case they were stored.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = nt_calls().final_path(file.get(), path.data(),
                                               static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
    if (length == 0) return name;
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.assign(length + 1, L'\0');
  }
  const size_t slash = path.find_last_of(L'\\');
  const std::wstring last = slash == std::wstring::npos ? path : path.substr(slash + 1);
  const std::string stored = utf8_from_wide(last.data(), last.size());
  if (stored.empty() || stored == name) return name;
  // Only another spelling of the same entry counts: a case that differs, or
  // a short name (which has a "~"). A second name of the file, or the target
  // of a link, is not what the user named.
  const std::wstring typed = wide_name(name);
  const bool same_but_case =
      CompareStringOrdinal(typed.data(), static_cast<int>(typed.size()), last.data(),
                           static_cast<int>(last.size()), TRUE) == CSTR_EQUAL;
  if (!same_but_case && typed.find(L'~') == std::wstring::npos) return name;
  FileState typed_state;
  FileState stored_state;
  if (state_at(dir, name, false, &typed_state) != 0 ||
      state_at(dir, stored.c_str(), false, &stored_state) != 0 ||
      !same_file(typed_state, stored_state)) {
    return name;
  }
  return stored;
}

int open_for_reading_at(const Directory& dir, const char* name, UniqueFd* file,
                        RetryBudget* retry) {
  UniqueFd opened;
  const NTSTATUS status =
      open_at(dir, name, GENERIC_READ, SHARE_ALL, FILE_OPEN,
              FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY, &opened, nullptr, retry);
  if (!NT_SUCCESS(status)) return fail_status(status);
  FileState state;
  if (state_of(opened, &state) != 0) return -1;
  if (!state.regular) {
    errno = EINVAL;
    return -1;
  }
  *file = std::move(opened);
  return 0;
}

// With the access and sharing the run's file had when it was created, so
// that it serves the same (its access, its flush, its name's removal).
int open_own_file_at(const Directory& dir, const char* name, UniqueFd* file) {
  UniqueFd opened;
  const NTSTATUS status =
      open_at(dir, name, GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC,
              FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_OPEN,
              FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, &opened);
  if (!NT_SUCCESS(status)) return fail_status(status);
  FileState state;
  if (state_of(opened, &state) != 0) return -1;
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
int create_private_at(const Directory& dir, const char* name, bool encrypted, UniqueFd* file) {
  if (encrypted && !can_encrypt(dir.handle().get())) {
    errno = NOT_SUPPORTED;
    return -1;
  }
  PrivateSecurity security;
  if (security.init() != 0) return -1;
  UniqueFd created;
  const NTSTATUS status =
      open_at(dir, name, GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC,
              FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_CREATE, FILE_NON_DIRECTORY_FILE, &created,
              security.get(), nullptr,
              encrypted ? FILE_ATTRIBUTE_ENCRYPTED : FILE_ATTRIBUTE_NORMAL);
  if (status == STATUS_OBJECT_NAME_COLLISION || status == STATUS_DELETE_PENDING) {
    errno = EEXIST;
    return -1;
  }
  if (!NT_SUCCESS(status)) return fail_status(status);
  FileState state;
  if (encrypted && (state_of(created, &state) != 0 || !state.encrypted)) {
    delete_by_handle(created.get());
    errno = NOT_SUPPORTED;
    return -1;
  }
  *file = std::move(created);
  return 0;
}

// Opened with delete access, so that the name can be removed through it
// once its run is over; a name being removed by someone, or held by a
// program that shares less, is waited for a while.
int open_to_wait_at(const Directory& dir, const char* name, UniqueFd* file) {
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
}

int link_open_file(const UniqueFd& file, const Directory& dir, const char* name,
                   RetryBudget* retry) {
  for (unsigned attempt = 1;; ++attempt) {
    const NTSTATUS status = set_name(file.get(), INFO_LINK, FALSE, dir, name);
    if (!held_for_a_moment(status) || !retry->pause_before(attempt)) return name_result(status);
  }
}

int link_at(const Directory& dir, const char* from, const char* to, RetryBudget* retry) {
  // DELETE access asks every holder of the file whether it may go: a file
  // that another program holds without delete sharing cannot be replaced
  // later, so no second name is made for it (which could not be removed
  // again either).
  UniqueFd file;
  const NTSTATUS status = open_at(dir, from, FILE_READ_ATTRIBUTES | DELETE, SHARE_ALL, FILE_OPEN,
                                  FILE_OPEN_REPARSE_POINT, &file, nullptr, retry);
  if (!NT_SUCCESS(status)) return fail_status(status);
  return link_open_file(file, dir, to, retry);
}

int copy_data(const UniqueFd& source, const UniqueFd& copy) {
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
}

// Moves `from` to the free name `to`, never replacing anything.
int rename_no_replace(const Directory& dir, const char* from, const char* to,
                      RetryBudget* retry) {
  UniqueFd file;
  NTSTATUS status = open_at(dir, from, DELETE, SHARE_ALL, FILE_OPEN, FILE_OPEN_REPARSE_POINT,
                            &file, nullptr, retry);
  if (NT_SUCCESS(status)) status = set_name(file.get(), INFO_RENAME, FALSE, dir, to);
  if (status == STATUS_OBJECT_NAME_COLLISION) {
    errno = EEXIST;
    return -1;
  }
  if (!NT_SUCCESS(status)) return fail_status(status);
  return 0;
}

// Moves `from` in `from_dir` to `to` in `to_dir` by the classic rename.
int rename_between(const Directory& from_dir, const char* from, const Directory& to_dir,
                   const char* to, bool replace, RetryBudget* retry) {
  UniqueFd file;
  NTSTATUS status = open_at(from_dir, from, DELETE, SHARE_ALL, FILE_OPEN,
                            FILE_OPEN_REPARSE_POINT, &file, nullptr, retry);
  if (NT_SUCCESS(status)) {
    status = set_name(file.get(), INFO_RENAME, replace ? TRUE : FALSE, to_dir, to);
  }
  if (NT_SUCCESS(status)) return 0;
  fail_status(status);
  if (status == STATUS_OBJECT_NAME_COLLISION && !replace) errno = EEXIST;
  if (status == STATUS_NOT_SAME_DEVICE) errno = EXDEV;
  return -1;
}

int rename_at(const Directory& dir, const char* from, const char* to, RetryBudget* retry) {
  UniqueFd file;
  NTSTATUS status = open_at(dir, from, DELETE, SHARE_ALL, FILE_OPEN, FILE_OPEN_REPARSE_POINT,
                            &file, nullptr, retry);
  if (!NT_SUCCESS(status)) return fail_status(status);
  {
    // A file that another program holds open without delete sharing may not
    // be replaced; asking for DELETE access asks every holder.
    UniqueFd target;
    status = open_at(dir, to, DELETE, SHARE_ALL, FILE_OPEN, FILE_OPEN_REPARSE_POINT, &target,
                     nullptr, retry);
    if (!NT_SUCCESS(status) && !not_found(status)) return fail_status(status);
  }
  // POSIX semantics replace a target that other programs hold open with
  // delete sharing, and a read-only one, in one step (Windows 10 on, NTFS).
  bool legacy = false;
  DWORD attributes = 0;
  uint64_t target_id = 0;
  UniqueFd target;
  for (unsigned attempt = 1;; ++attempt) {
    if (!legacy) {
      status = set_name(file.get(), INFO_RENAME_EX,
                        RENAME_REPLACE_IF_EXISTS | RENAME_POSIX_SEMANTICS |
                            RENAME_IGNORE_READONLY_ATTRIBUTE,
                        dir, to);
      legacy = status == STATUS_INVALID_INFO_CLASS || status == STATUS_NOT_IMPLEMENTED ||
               status == STATUS_INVALID_PARAMETER || status == STATUS_NOT_SUPPORTED;
      if (legacy &&
          NT_SUCCESS(open_at(dir, to, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, SHARE_ALL,
                             FILE_OPEN, FILE_OPEN_REPARSE_POINT, &target))) {
        // Older systems, FAT and most shares: the classic rename, with a
        // read-only target's attribute taken off first and put back after.
        attributes = attributes_of(target.get());
        FileState state;
        if (state_of(target, &state) == 0) target_id = state.inode;
        if (attributes & FILE_ATTRIBUTE_READONLY) {
          set_attributes(target.get(), attributes & ~FILE_ATTRIBUTE_READONLY);
        }
        target.reset();
      }
    }
    // The classic rename refuses a target that anyone holds open, even with
    // delete sharing, with ACCESS_DENIED: tried again like a sharing
    // violation, unless the target is read-only after all.
    if (legacy) status = set_name(file.get(), INFO_RENAME, TRUE, dir, to);
    if (NT_SUCCESS(status)) break;
    bool held = held_for_a_moment(status);
    if (status == STATUS_ACCESS_DENIED) {
      UniqueFd named;
      held = NT_SUCCESS(open_at(dir, to, FILE_READ_ATTRIBUTES, SHARE_ALL, FILE_OPEN,
                                FILE_OPEN_REPARSE_POINT, &named)) &&
             !(attributes_of(named.get()) & FILE_ATTRIBUTE_READONLY);
    }
    if (!held || !retry->pause_before(attempt)) break;
  }
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    // The attribute goes back on the file that lost it: the target, still
    // under its name when the rename failed, else under its other names
    // (a backup), found by its file id.
    if (!NT_SUCCESS(status)) {
      if (NT_SUCCESS(open_at(dir, to, FILE_WRITE_ATTRIBUTES, SHARE_ALL, FILE_OPEN,
                             FILE_OPEN_REPARSE_POINT, &target))) {
        set_attributes(target.get(), attributes);
      }
    } else if (open_by_id(dir, target_id, &target) == 0) {
      set_attributes(target.get(), attributes);
    }
  }
  return NT_SUCCESS(status) ? 0 : fail_status(status);
}

int remove_at(const Directory& dir, const char* name) {
  UniqueFd file;
  const NTSTATUS status =
      open_at(dir, name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, SHARE_ALL,
              FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, &file);
  if (!NT_SUCCESS(status)) return fail_status(status);
  // Moved aside first: a run waiting on the temporary file holds it open,
  // and a merely deleted name would stay taken until that run let go.
  return remove_name_now(dir, file.get());
}

// A directory is made durable through the files in it: NTFS and ReFS
// journal their directories, so that the flush of a file moved into one
// makes the move durable. The flush goes through the caller's handle, the
// one the run wrote the file with: a flush needs write access, which the
// listing's own access or its read-only attribute may deny a new handle.
// Elsewhere (FAT, exFAT) the directory is flushed too, where the system
// offers that.
int sync_directory(const Directory& dir, const UniqueFd& file_inside) {
  NTSTATUS status = flush(file_inside.get());
  if (!NT_SUCCESS(status) && !flush_not_offered(status)) return fail_status(status);
  if (journaled(dir.handle().get())) return 0;
  UniqueFd directory;
  status = open_relative(dir.handle().get(), std::wstring(), FILE_ADD_FILE, SHARE_ALL, FILE_OPEN,
                         FILE_DIRECTORY_FILE, 0, &directory, nullptr);
  if (NT_SUCCESS(status)) status = flush(directory.get());
  if (!NT_SUCCESS(status) && !flush_not_offered(status) && status != STATUS_ACCESS_DENIED) {
    return fail_status(status);
  }
  return 0;
}

int sync_file(const UniqueFd& file) {
  const NTSTATUS status = flush(file.get());
  return NT_SUCCESS(status) ? 0 : fail_status(status);
}

// The directory's entries, read through its handle, a buffer at a time;
// each name is handed on as it is met.
int names_beginning(const Directory& dir, const char* prefix, NameVisitor& visitor) {
  const std::wstring wide_prefix = wide_name(prefix);
  std::vector<unsigned char> buffer(64 * 1024);
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(dir.handle().get(), kind, buffer.data(),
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
}

// Runs `call`, a primitive, and turns memory that runs out inside it (a
// wide name, a buffer) into its failure with ENOMEM: no exception leaves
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

class Win32FileSystem final : public FileSystem {
 public:
  int names_beginning(const Directory& dir, const char* prefix, NameVisitor& visitor) override {
    return guarded(-1, [&] { return zorvek::names_beginning(dir, prefix, visitor); });
  }
  int open_directory(const char* path, Directory* dir) override {
    return guarded(-1, [&] { return zorvek::open_directory(path, dir); });
  }
  int state_of(const UniqueFd& file, FileState* state) override {
    return guarded(-1, [&] { return zorvek::state_of(file, state); });
  }
  int state_at(const Directory& dir, const char* name, bool follow_link,
               FileState* state) override {
    return guarded(-1, [&] { return zorvek::state_at(dir, name, follow_link, state); });
  }
  std::string stored_name(const Directory& dir, const char* name,
                          const UniqueFd& file) override {
    return zorvek::stored_name(dir, name, file);
  }
  // Reparse points are never reported as links (FileState::link): the
  // system follows them when the listing is opened.
  int read_link_at(const Directory&, const char*, std::string*) override {
    errno = EINVAL;
    return -1;
  }
  int open_for_reading_at(const Directory& dir, const char* name, UniqueFd* file) override {
    return guarded(-1, [&] { return zorvek::open_for_reading_at(dir, name, file, &retry_); });
  }
  int open_to_wait_at(const Directory& dir, const char* name, UniqueFd* file) override {
    return guarded(-1, [&] { return zorvek::open_to_wait_at(dir, name, file); });
  }
  int rename_between(const Directory& from_dir, const char* from, const Directory& to_dir,
                     const char* to, bool replace) override {
    return zorvek::rename_between(from_dir, from, to_dir, to, replace, &retry_);
  }
  int open_own_file_at(const Directory& dir, const char* name, UniqueFd* file) override {
    return zorvek::open_own_file_at(dir, name, file);
  }
  int create_private_at(const Directory& dir, const char* name, bool encrypted,
                        UniqueFd* file) override {
    return guarded(-1,
                   [&] { return zorvek::create_private_at(dir, name, encrypted, file); });
  }
  int lock(const UniqueFd& file, LockUse, bool wait) override {
    return lock_run_file(file.get(), wait);
  }
  // A directory handle takes no byte-range lock.
  int lock_directory(const Directory&, DirectoryLock) override {
    errno = NOT_SUPPORTED;
    return -1;
  }
  int link_open_file(const UniqueFd& file, const Directory& dir, const char* name) override {
    return guarded(-1, [&] { return zorvek::link_open_file(file, dir, name, &retry_); });
  }
  int link_at(const Directory& dir, const char* from, const char* to) override {
    return guarded(-1, [&] { return zorvek::link_at(dir, from, to, &retry_); });
  }
  int copy_data(const UniqueFd& from, const UniqueFd& to) override {
    return guarded(-1, [&] { return zorvek::copy_data(from, to); });
  }
  int rename_at(const Directory& dir, const char* from, const char* to, bool replace) override {
    return guarded(-1, [&] {
      if (!replace) return rename_no_replace(dir, from, to, &retry_);
      return zorvek::rename_at(dir, from, to, &retry_);
    });
  }
  // A name being deleted shows itself (STATUS_DELETE_PENDING in state_at),
  // and a refused replacement leaves the target as it was.
  bool shows_names_being_deleted() override { return true; }
  // Windows has no exchange of two names.
  int exchange_at(const Directory&, const char*, const char*) override {
    errno = NOT_SUPPORTED;
    return -1;
  }
  int remove_at(const Directory& dir, const char* name) override {
    return guarded(-1, [&] { return zorvek::remove_at(dir, name); });
  }
  int sync_file(const UniqueFd& file) override {
    return guarded(-1, [&] { return zorvek::sync_file(file); });
  }
  int sync_directory(const Directory& dir, const UniqueFd& file_inside) override {
    return guarded(-1, [&] { return zorvek::sync_directory(dir, file_inside); });
  }
  int copy_access(const UniqueFd& from, const UniqueFd& to) override {
    return guarded(-1, [&] { return zorvek::copy_access(from, to); });
  }
  int make_private(const UniqueFd& file) override {
    return guarded(-1, [&] { return make_private_access(file); });
  }
  // FileState has no owners on Windows (a SID is no number); the owner of
  // a file is compared through private_to_runner.
  bool owned_by_runner(const FileState&) override { return false; }
  bool owned_by_administrator(const FileState&) override { return false; }
  bool runner_is_administrator() override { return false; }
  bool private_to_runner(const UniqueFd& file) override {
    return guarded(false, [&] { return zorvek::private_to_runner(file.get()); });
  }

  // A reparse point is held itself; one that stands for another name shows
  // as no regular file (state_of), and is never opened for reading.
  int hold_at(const Directory& dir, const char* name, UniqueFd* hold) override {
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
  int read_held_link(const UniqueFd&, std::string*) override {
    errno = EINVAL;
    return -1;
  }
  // An absolute path is opened as such; a relative one below `dir` ("."
  // for `dir` itself). The system resolves no "." or ".." inside a name
  // relative to a handle: such a path is refused (EINVAL).
  int open_directory_at(const Directory& dir, const char* path, Directory* out) override {
    const std::string text = path;
    if (root_length(text) != 0 || (text.size() >= 2 && text[1] == ':')) {
      return zorvek::open_directory(path, out);
    }
    std::wstring wide;
    if (text != ".") {
      wide = wide_name(path);
      std::replace(wide.begin(), wide.end(), L'/', L'\\');
      const std::wstring bounded = L"\\" + wide + L"\\";
      if (bounded.find(L"\\.\\") != std::wstring::npos ||
          bounded.find(L"\\..\\") != std::wstring::npos) {
        errno = EINVAL;
        return -1;
      }
    }
    UniqueFd opened;
    const NTSTATUS status = open_relative(
        dir.handle().get(), wide, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
        SHARE_ALL, FILE_OPEN, FILE_DIRECTORY_FILE, FILE_ATTRIBUTE_NORMAL, &opened, nullptr);
    if (!NT_SUCCESS(status)) return fail_status(status);
    out->fd = std::move(opened);
    out->readable = true;
    return 0;
  }
  // Windows opens names only: the name is opened and must still be the
  // held file.
  int open_held_for_reading(const Directory& dir, const char* name, const UniqueFd& hold,
                            UniqueFd* file) override {
    FileState held;
    if (zorvek::state_of(hold, &held) != 0) return -1;
    if (!held.regular) {
      errno = EINVAL;
      return -1;
    }
    UniqueFd opened;
    FileState now;
    if (zorvek::open_for_reading_at(dir, name, &opened, &retry_) != 0 ||
        zorvek::state_of(opened, &now) != 0) {
      return -1;
    }
    if (!same_file(now, held)) {
      errno = ENOENT;
      return -1;
    }
    *file = std::move(opened);
    return 0;
  }
  int empty_file(const UniqueFd& file) override {
    LARGE_INTEGER end;
    end.QuadPart = 0;
    const NTSTATUS status = set_info(file.get(), INFO_END_OF_FILE, &end, sizeof end);
    return NT_SUCCESS(status) ? 0 : fail_status(status);
  }

 private:
  // The pauses this run may still make before tries again.
  RetryBudget retry_;
};

}  // namespace

std::unique_ptr<FileSystem> new_system_file_system() {
  return std::unique_ptr<FileSystem>(new (std::nothrow) Win32FileSystem);
}

}  // namespace zorvek
