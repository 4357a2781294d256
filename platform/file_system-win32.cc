// The file-system operations on Windows. Every operation on a name is made
// relative to the held directory's handle (NtCreateFile with a root
// directory, the native form of the POSIX *at calls), so a directory in the
// path that is swapped after it was opened redirects nothing. New names for
// an open file come from its handle (FileLinkInformation), and renames move
// the file the run opened (FileRenameInformation), replacing in one step;
// a flush of the file afterwards is the write-through.
#include "platform/file_system.h"

#include <winternl.h>
#include <ntstatus.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/file_access.h"
#include "platform/file_io.h"
#include "platform/heap.h"
#include "platform/private_name.h"
#include "platform/win32_support.h"

namespace zorvek {
namespace {

constexpr ULONG SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Information classes and flags newer than the headers at hand.
constexpr FILE_INFORMATION_CLASS FILE_LINK_INFORMATION_CLASS =
    static_cast<FILE_INFORMATION_CLASS>(11);
constexpr FILE_INFORMATION_CLASS FILE_RENAME_INFORMATION_EX_CLASS =
    static_cast<FILE_INFORMATION_CLASS>(65);
constexpr ULONG RENAME_REPLACE_IF_EXISTS = 0x1;
constexpr ULONG RENAME_POSIX_SEMANTICS = 0x2;
constexpr ULONG RENAME_IGNORE_READONLY_ATTRIBUTE = 0x40;
constexpr DWORD RETRY_MS = 50;
constexpr int PENDING_TRIES = 100;
constexpr size_t COPY_BUFFER_SIZE = size_t{1} << 20;

// FILE_LINK_INFORMATION and FILE_RENAME_INFORMATION(_EX) share this layout.
struct NameInformation {
  ULONG flags;  // ReplaceIfExists (a BOOLEAN) or the Ex flags
  HANDLE root_directory;
  ULONG name_length;  // in bytes
  WCHAR name[1];
};

int fail_status(NTSTATUS status) {
  errno = errno_from_win32(RtlNtStatusToDosError(status));
  return -1;
}

std::wstring wide_name(const char* name) { return wide_from_utf8(name, std::strlen(name)); }

// Opens `name` relative to `dir`. The NTSTATUS.
NTSTATUS open_at(const Directory& dir, const char* name, ACCESS_MASK access, ULONG share,
                 ULONG disposition, ULONG options, UniqueFd* out,
                 SECURITY_DESCRIPTOR* security = nullptr) {
  std::wstring wide = wide_name(name);
  // The empty name and "." or ".." would open the directory or its parent.
  if (wide.empty() || wide == L"." || wide == L"..") return STATUS_OBJECT_NAME_INVALID;
  UNICODE_STRING object_name;
  object_name.Buffer = wide.data();
  object_name.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE,
                             dir.handle().get(), security);
  IO_STATUS_BLOCK io;
  HANDLE handle = nullptr;
  const NTSTATUS status =
      NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr,
                   FILE_ATTRIBUTE_NORMAL, share, disposition,
                   options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT, nullptr, 0);
  if (NT_SUCCESS(status)) out->reset(handle);
  return status;
}

// STATUS_NO_SUCH_FILE comes from a name removed while it was being opened.
bool not_found(NTSTATUS status) {
  return status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND ||
         status == STATUS_NO_SUCH_FILE;
}

int set_attributes(FileHandle file, DWORD attributes) {
  FILE_BASIC_INFO basic = {};
  basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) ? 0 : fail_win32();
}

DWORD attributes_of(FileHandle file) {
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) return 0;
  return basic.FileAttributes;
}

// Removes the name by which `file` was opened (it needs DELETE access). A
// read-only file cannot be removed, so the attribute goes first and comes
// back after: other names of the file keep it.
int delete_by_handle(FileHandle file) {
  const DWORD attributes = attributes_of(file);
  const bool read_only = attributes & FILE_ATTRIBUTE_READONLY;
  if (read_only && set_attributes(file, attributes & ~FILE_ATTRIBUTE_READONLY) != 0) return -1;
  FILE_DISPOSITION_INFO disposition = {TRUE};
  const BOOL deleted =
      SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
  const DWORD error = GetLastError();
  if (read_only) set_attributes(file, attributes);
  if (!deleted) {
    errno = errno_from_win32(error);
    return -1;
  }
  return 0;
}

// A security descriptor that lets the current user alone at a file,
// protected from inheritance: what the run creates is private until it is
// given the listing's access.
class PrivateSecurity {
 public:
  int init() {
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return fail_win32();
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.reset(new unsigned char[size]);
    const BOOL got = GetTokenInformation(token, TokenUser, user_.get(), size, &size);
    CloseHandle(token);
    if (!got) return fail_win32();
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.get())->User.Sid;
    const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    acl_.reset(new unsigned char[acl_size]);
    PACL acl = reinterpret_cast<PACL>(acl_.get());
    if (!InitializeAcl(acl, acl_size, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return fail_win32();
    }
    return 0;
  }
  SECURITY_DESCRIPTOR* get() { return &descriptor_; }

 private:
  SECURITY_DESCRIPTOR descriptor_;
  std::unique_ptr<unsigned char[]> user_;  // TOKEN_USER
  std::unique_ptr<unsigned char[]> acl_;
};

}  // namespace

// Here rather than beside copy_access: it shares the private security
// descriptor of the files the run creates.
int make_private_access(const UniqueFd& file) {
  PrivateSecurity security;
  if (security.init() != 0) return -1;
  return SetKernelObjectSecurity(file.get(),
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                 security.get())
             ? 0
             : fail_win32();
}

namespace {

// Sets FileLinkInformation or FileRenameInformation(Ex) on `file`, naming
// `name` in `dir`.
NTSTATUS set_name(FileHandle file, FILE_INFORMATION_CLASS kind, ULONG flags, const Directory& dir,
                  const char* name) {
  const std::wstring wide = wide_name(name);
  std::vector<unsigned char> buffer(sizeof(NameInformation) + wide.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<NameInformation*>(buffer.data());
  info->flags = flags;
  info->root_directory = dir.handle().get();
  info->name_length = static_cast<ULONG>(wide.size() * sizeof(wchar_t));
  std::memcpy(info->name, wide.data(), wide.size() * sizeof(wchar_t));
  IO_STATUS_BLOCK io;
  return NtSetInformationFile(file, &io, info, static_cast<ULONG>(buffer.size()), kind);
}

NameResult name_result(NTSTATUS status) {
  if (NT_SUCCESS(status)) return NameResult::DONE;
  if (status == STATUS_OBJECT_NAME_COLLISION) return NameResult::TAKEN;
  // No hard links here (FAT, some network shares), another volume, or a
  // link refused by the file's access.
  if (status == STATUS_NOT_SUPPORTED || status == STATUS_INVALID_DEVICE_REQUEST ||
      status == STATUS_NOT_SAME_DEVICE || status == STATUS_ACCESS_DENIED ||
      status == STATUS_INVALID_INFO_CLASS || status == STATUS_NOT_IMPLEMENTED ||
      status == STATUS_TOO_MANY_LINKS || status == STATUS_INVALID_PARAMETER) {
    fail_status(status);
    return NameResult::REFUSED;
  }
  fail_status(status);
  return NameResult::FAILED;
}

// Removes the name by which `file` was opened at once. A file that other
// programs hold open keeps its name on Windows until they close it, so it
// is first moved to a name of its own, then removed.
int remove_name_now(const Directory& dir, FileHandle file) {
  for (unsigned attempt = 0;; ++attempt) {
    const std::string aside = make_private_name();
    const NTSTATUS status = set_name(file, FileRenameInformation, FALSE, dir, aside.c_str());
    if (NT_SUCCESS(status)) break;
    if (status != STATUS_OBJECT_NAME_COLLISION || attempt > 100) return fail_status(status);
  }
  return delete_by_handle(file);
}

// Opens the file with the id `id` on the volume of `dir` for setting its
// attributes.
int open_by_id(const Directory& dir, uint64_t id, UniqueFd* out) {
  UNICODE_STRING object_name;
  object_name.Buffer = reinterpret_cast<PWSTR>(&id);
  object_name.Length = sizeof id;
  object_name.MaximumLength = sizeof id;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &object_name, 0, dir.handle().get(), nullptr);
  IO_STATUS_BLOCK io;
  HANDLE handle = nullptr;
  const NTSTATUS status =
      NtCreateFile(&handle, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, &attributes,
                   &io, nullptr, 0, SHARE_ALL, FILE_OPEN,
                   FILE_OPEN_BY_FILE_ID | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (!NT_SUCCESS(status)) return fail_status(status);
  out->reset(handle);
  return 0;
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

int state_of(const UniqueFd& file, FileState* state) {
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandle(file.get(), &info) ||
      !GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic)) {
    return fail_win32();
  }
  state->device = info.dwVolumeSerialNumber;
  state->inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  state->size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) |
                                     info.nFileSizeLow);
  // 100 ns units.
  state->modified_ns = basic.LastWriteTime.QuadPart * 100;
  state->changed_ns = basic.ChangeTime.QuadPart * 100;
  state->links = info.nNumberOfLinks;
  state->directory = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  state->regular = !state->directory && !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                   GetFileType(file.get()) == FILE_TYPE_DISK;
  return 0;
}

}  // namespace

// "\" and "/" both separate; a drive prefix is a directory of its own ("C:"
// means the current directory of that drive, held as "C:.").
void split_path(const std::string& path, std::string* directory, std::string* name) {
  const size_t drive = path.size() >= 2 && path[1] == ':' ? 2 : 0;
  const size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos || slash < drive) {
    *directory = drive ? path.substr(0, drive) + "." : ".";
    *name = path.substr(drive);
    return;
  }
  *directory = path.substr(0, slash == drive ? slash + 1 : slash);
  *name = path.substr(slash + 1);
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
  if (not_found(status)) return 0;
  // A name whose file is being deleted is still taken until it goes.
  if (status == STATUS_DELETE_PENDING) {
    *state = FileState();
    return 1;
  }
  if (!NT_SUCCESS(status)) return fail_status(status);
  return state_of(file, state) == 0 ? 1 : -1;
}

int open_for_reading_at(const Directory& dir, const char* name, UniqueFd* file) {
  UniqueFd opened;
  const NTSTATUS status = open_at(dir, name, GENERIC_READ, SHARE_ALL, FILE_OPEN,
                                  FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY, &opened);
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
// may write.
NameResult create_private_at(const Directory& dir, const char* name, UniqueFd* file) {
  PrivateSecurity security;
  if (security.init() != 0) return NameResult::FAILED;
  UniqueFd created;
  const NTSTATUS status = open_at(dir, name, GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL |
                                                 WRITE_DAC,
                                  FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_CREATE,
                                  FILE_NON_DIRECTORY_FILE, &created, security.get());
  if (status == STATUS_OBJECT_NAME_COLLISION || status == STATUS_DELETE_PENDING) {
    errno = EEXIST;
    return NameResult::TAKEN;
  }
  if (!NT_SUCCESS(status)) {
    fail_status(status);
    return NameResult::FAILED;
  }
  *file = std::move(created);
  return NameResult::DONE;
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
      Sleep(RETRY_MS);
      continue;
    }
    return fail_status(status);
  }
}

NameResult link_open_file(const UniqueFd& file, const Directory& dir, const char* name) {
  return name_result(set_name(file.get(), FILE_LINK_INFORMATION_CLASS, FALSE, dir, name));
}

NameResult link_at(const Directory& dir, const char* from, const char* to) {
  // DELETE access asks every holder of the file whether it may go: a file
  // that another program holds without delete sharing cannot be replaced
  // later, so no second name is made for it (which could not be removed
  // again either).
  UniqueFd file;
  const NTSTATUS status = open_at(dir, from, FILE_READ_ATTRIBUTES | DELETE, SHARE_ALL, FILE_OPEN,
                                  FILE_OPEN_REPARSE_POINT, &file);
  if (!NT_SUCCESS(status)) {
    fail_status(status);
    return NameResult::FAILED;
  }
  return link_open_file(file, dir, to);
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
NameResult rename_no_replace(const Directory& dir, const char* from, const char* to) {
  UniqueFd file;
  NTSTATUS status = open_at(dir, from, DELETE, SHARE_ALL, FILE_OPEN, FILE_OPEN_REPARSE_POINT, &file);
  if (NT_SUCCESS(status)) status = set_name(file.get(), FileRenameInformation, FALSE, dir, to);
  if (status == STATUS_OBJECT_NAME_COLLISION) return NameResult::TAKEN;
  if (!NT_SUCCESS(status)) {
    fail_status(status);
    return NameResult::FAILED;
  }
  FlushFileBuffers(file.get());
  return NameResult::DONE;
}

int rename_at(const Directory& dir, const char* from, const char* to) {
  UniqueFd file;
  NTSTATUS status = open_at(dir, from, DELETE, SHARE_ALL, FILE_OPEN, FILE_OPEN_REPARSE_POINT, &file);
  if (!NT_SUCCESS(status)) return fail_status(status);
  {
    // A file that another program holds open without delete sharing may not
    // be replaced; asking for DELETE access asks every holder.
    UniqueFd target;
    status = open_at(dir, to, DELETE, SHARE_ALL, FILE_OPEN, FILE_OPEN_REPARSE_POINT, &target);
    if (!NT_SUCCESS(status) && !not_found(status)) return fail_status(status);
  }
  // POSIX semantics replace a target that the run itself still holds open,
  // and a read-only one, in one step (Windows 10 on).
  status = set_name(file.get(), FILE_RENAME_INFORMATION_EX_CLASS,
                    RENAME_REPLACE_IF_EXISTS | RENAME_POSIX_SEMANTICS |
                        RENAME_IGNORE_READONLY_ATTRIBUTE,
                    dir, to);
  if (status == STATUS_INVALID_INFO_CLASS || status == STATUS_NOT_IMPLEMENTED ||
      status == STATUS_INVALID_PARAMETER || status == STATUS_NOT_SUPPORTED) {
    // Older systems: the classic rename, with a read-only target's attribute
    // taken off first and put back if the rename fails.
    DWORD attributes = 0;
    uint64_t target_id = 0;
    UniqueFd target;
    if (NT_SUCCESS(open_at(dir, to, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, SHARE_ALL,
                           FILE_OPEN, FILE_OPEN_REPARSE_POINT, &target))) {
      attributes = attributes_of(target.get());
      FileState state;
      if (state_of(target, &state) == 0) target_id = state.inode;
      if (attributes & FILE_ATTRIBUTE_READONLY) {
        set_attributes(target.get(), attributes & ~FILE_ATTRIBUTE_READONLY);
      }
      target.reset();
    }
    status = set_name(file.get(), FileRenameInformation, TRUE, dir, to);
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
  }
  if (!NT_SUCCESS(status)) return fail_status(status);
  // The write-through of the move.
  FlushFileBuffers(file.get());
  return 0;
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

// NTFS journals its directories, and a directory cannot be flushed by a
// user: the entries are made durable by flushing the file moved into it,
// which rename_at did.
int sync_directory(const Directory&, const UniqueFd&) { return 0; }

// The directory's entries, read through its handle.
int names_beginning(const Directory& dir, const char* prefix, std::vector<std::string>* names) {
  names->clear();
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
          std::wstring(entry->FileName, wide_prefix.size()) == wide_prefix) {
        names->push_back(utf8_from_wide(entry->FileName, length));
      }
      if (entry->NextEntryOffset == 0) break;
      offset += entry->NextEntryOffset;
    }
  }
}

class Win32FileSystem final : public FileSystem {
 public:
  int names_beginning(const Directory& dir, const char* prefix,
                      std::vector<std::string>* names) override {
    return zorvek::names_beginning(dir, prefix, names);
  }
  int open_directory(const char* path, Directory* dir) override {
    return zorvek::open_directory(path, dir);
  }
  int state_of(const UniqueFd& file, FileState* state) override {
    return zorvek::state_of(file, state);
  }
  int state_at(const Directory& dir, const char* name, bool follow_link,
               FileState* state) override {
    return zorvek::state_at(dir, name, follow_link, state);
  }
  // Reparse points are never reported as links (FileState::link): the
  // system follows them when the listing is opened.
  int read_link_at(const Directory&, const char*, std::string*) override {
    errno = EINVAL;
    return -1;
  }
  int open_for_reading_at(const Directory& dir, const char* name, UniqueFd* file) override {
    return zorvek::open_for_reading_at(dir, name, file);
  }
  int open_to_wait_at(const Directory& dir, const char* name, UniqueFd* file) override {
    return zorvek::open_to_wait_at(dir, name, file);
  }
  NameResult create_private_at(const Directory& dir, const char* name, UniqueFd* file) override {
    return zorvek::create_private_at(dir, name, file);
  }
  int lock(const UniqueFd& file, LockUse, bool wait) override {
    return lock_run_file(file.get(), wait);
  }
  NameResult link_open_file(const UniqueFd& file, const Directory& dir,
                            const char* name) override {
    return zorvek::link_open_file(file, dir, name);
  }
  NameResult link_at(const Directory& dir, const char* from, const char* to) override {
    return zorvek::link_at(dir, from, to);
  }
  int copy_data(const UniqueFd& from, const UniqueFd& to) override {
    return zorvek::copy_data(from, to);
  }
  NameResult rename_at(const Directory& dir, const char* from, const char* to,
                       bool replace) override {
    if (!replace) return rename_no_replace(dir, from, to);
    return zorvek::rename_at(dir, from, to) == 0 ? NameResult::DONE : NameResult::FAILED;
  }
  // A name being deleted shows itself (STATUS_DELETE_PENDING in state_at),
  // and a refused replacement leaves the target as it was.
  bool rename_may_be_half_done(int) override { return false; }
  // Windows has no exchange of two names.
  int exchange_at(const Directory&, const char*, const char*) override {
    errno = ENOSYS;
    return -1;
  }
  int remove_at(const Directory& dir, const char* name) override {
    return zorvek::remove_at(dir, name);
  }
  int sync_file(const UniqueFd& file) override { return sync_handle(file.get()); }
  int sync_directory(const Directory& dir, const UniqueFd& file_inside) override {
    return zorvek::sync_directory(dir, file_inside);
  }
  int copy_access(const UniqueFd& from, const UniqueFd& to) override {
    return zorvek::copy_access(from, to);
  }
  int make_private(const UniqueFd& file) override { return make_private_access(file); }
  // Windows owners are not compared: every run counts as the runner's own.
  uint64_t runner() override { return 0; }
  void pause(int ms) override { Sleep(static_cast<DWORD>(ms)); }
};

}  // namespace

FileSystem& system_file_system() {
  static Win32FileSystem file_system;
  return file_system;
}

}  // namespace zorvek
