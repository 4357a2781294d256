#include "platform/file_system.h"

#include <aclapi.h>

#include <cerrno>
#include <memory>

#include "platform/win32_support.h"

namespace zorvek {
namespace {

// How long a leftover temporary file that cannot be removed for a reason
// other than another holder (a deletion still pending) is waited for.
constexpr int PENDING_DELETE_TRIES = 100;
constexpr DWORD RETRY_MS = 50;

// A DACL that lets the current user alone at the file, protected from
// inheritance: the temporary file is private until it becomes the listing.
struct PrivateSecurity {
  SECURITY_DESCRIPTOR descriptor;
  SECURITY_ATTRIBUTES attributes;
  std::unique_ptr<unsigned char[]> user;  // TOKEN_USER
  std::unique_ptr<unsigned char[]> acl;
};

int make_private_security(PrivateSecurity* security) {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return fail_win32();
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  security->user.reset(new unsigned char[size]);
  const BOOL got = GetTokenInformation(token, TokenUser, security->user.get(), size, &size);
  CloseHandle(token);
  if (!got) return fail_win32();
  PSID sid = reinterpret_cast<TOKEN_USER*>(security->user.get())->User.Sid;
  const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
  security->acl.reset(new unsigned char[acl_size]);
  PACL acl = reinterpret_cast<PACL>(security->acl.get());
  if (!InitializeAcl(acl, acl_size, ACL_REVISION) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
      !InitializeSecurityDescriptor(&security->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&security->descriptor, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&security->descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return fail_win32();
  }
  security->attributes = {sizeof(SECURITY_ATTRIBUTES), &security->descriptor, FALSE};
  return 0;
}

// The status of whatever is under `name` (not following a link). 1 when
// something is there, 0 when nothing is, -1 on failure.
int status_of_name(const std::wstring& name, FileStatus* status) {
  UniqueFd file(CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr));
  if (!file.valid()) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return 0;
    return fail_win32();
  }
  return file_status(file.get(), status) == 0 ? 1 : -1;
}

}  // namespace

int file_exists(const char* name) {
  if (GetFileAttributesW(wide_path(name).c_str()) != INVALID_FILE_ATTRIBUTES) return 1;
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return 0;
  // A file another program holds open for deletion exists all the same.
  if (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) return 1;
  return fail_win32();
}

int link_file(const char* from, const char* to) {
  return CreateHardLinkW(wide_path(to).c_str(), wide_path(from).c_str(), nullptr) ? 0
                                                                                  : fail_win32();
}

int rename_noreplace(const char* from, const char* to) {
  return MoveFileExW(wide_path(from).c_str(), wide_path(to).c_str(), MOVEFILE_WRITE_THROUGH)
             ? 0
             : fail_win32();
}

int rename_replace(const char* from, const char* to) {
  return MoveFileExW(wide_path(from).c_str(), wide_path(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? 0
             : fail_win32();
}

int remove_file(const char* name) {
  return DeleteFileW(wide_path(name).c_str()) ? 0 : fail_win32();
}

std::string directory_of(const std::string& path) {
  const size_t drive = path.size() >= 2 && path[1] == ':' ? 2 : 0;
  const size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos || slash < drive) {
    return drive ? path.substr(0, drive) : ".";
  }
  if (slash == drive) return path.substr(0, drive + 1);  // "\" or "C:\"
  return path.substr(0, slash);
}

// NTFS journals its directories; a directory cannot be flushed by a user.
// The replacement flushes the file through its handle after the rename.
int sync_directory_of(const char*) { return 0; }

int lock_directory(const char*, UniqueFd* lock) {
  lock->reset();
  return 0;
}

int open_private_output(const char* name, const FileStatus& keep, UniqueFd* out) {
  const std::wstring wide = wide_path(name);
  PrivateSecurity security;
  if (make_private_security(&security) != 0) return -1;
  int pending_tries = 0;
  for (;;) {
    // A leftover is removed, never opened for its bytes; the listing itself
    // under that name is refused.
    FileStatus status;
    const int found = status_of_name(wide, &status);
    if (found < 0) return -1;
    if (found > 0) {
      if (status.attributes & FILE_ATTRIBUTE_DIRECTORY) {
        errno = EISDIR;
        return -1;
      }
      if (same_file(status, keep)) {
        errno = EEXIST;
        return -1;
      }
      if (status.attributes & FILE_ATTRIBUTE_READONLY) {
        SetFileAttributesW(wide.c_str(), status.attributes & ~FILE_ATTRIBUTE_READONLY);
      }
      if (!DeleteFileW(wide.c_str())) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) continue;
        if (error == ERROR_SHARING_VIOLATION) {
          // Another run holds it: wait for its turn to end.
          Sleep(RETRY_MS);
          continue;
        }
        if (error == ERROR_ACCESS_DENIED && ++pending_tries < PENDING_DELETE_TRIES) {
          Sleep(RETRY_MS);
          continue;
        }
        return fail_win32();
      }
    }
    UniqueFd file(CreateFileW(wide.c_str(),
                              GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC,
                              FILE_SHARE_READ,
                              &security.attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.valid()) {
      *out = std::move(file);
      return 0;
    }
    // Made by someone else since the removal: remove that too.
    if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) {
      return fail_win32();
    }
  }
}

int hold_private_output(FileHandle file, UniqueFd* hold) {
  HANDLE copy;
  if (!DuplicateHandle(GetCurrentProcess(), file, GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return fail_win32();
  }
  hold->reset(copy);
  return 0;
}

int copy_file_metadata(FileHandle, const FileStatus&) { return 0; }

bool same_file(const FileStatus& a, const FileStatus& b) {
  return a.volume == b.volume && a.file_index == b.file_index;
}

}  // namespace zorvek
