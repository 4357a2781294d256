// Who runs the process, and the owners and access lists of files on
// Windows: the security descriptor of the files a run creates, and whether
// a file is private to the runner.
#include "platform/win32_internal-win32.h"

#include <ntstatus.h>

#include "platform/win32_support.h"

namespace zorvek {

int RunnerSid::init() {
  HANDLE opened;
  if (!nt_calls().open_process_token(GetCurrentProcess(), TOKEN_QUERY, &opened)) {
    return fail_win32();
  }
  const UniqueFd token(opened);
  DWORD size = 0;
  nt_calls().token_information(token.get(), TokenUser, nullptr, 0, &size);
  DWORD error = GetLastError();
  BOOL got = FALSE;
  if (size != 0) {
    user_ = allocate_array<unsigned char>(size);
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

int PrivateSecurity::init() {
  if (runner_.init() != 0) return -1;
  const PSID sid = runner_.get();
  const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
  acl_ = allocate_array<unsigned char>(acl_size);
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

// True when nobody but the user this process runs as could have opened the
// open `file` (with READ_CONTROL): its owner is that user and its access
// list allows no one else anything. False also when that cannot be told,
// and on a file system that keeps no owners or access lists (FAT, exFAT:
// no FILE_PERSISTENT_ACLS), where anyone may open any file.
bool Win32FileSystem::private_to_runner(const UniqueFd& file) {
  return guarded(false, [&] {
    VolumeAttributeInformation volume;
    if (!volume_attributes(file.get(), &volume) || !(volume.attributes & FILE_PERSISTENT_ACLS)) {
      return false;
    }
    RunnerSid runner;
    if (runner.init() != 0) return false;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (nt_calls().get_security(file.get(), SE_FILE_OBJECT,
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
  });
}

// FileState has no owners on Windows (a SID is no number); the owner of a
// file is compared through private_to_runner.
bool Win32FileSystem::owned_by_runner(const FileState&) { return false; }
bool Win32FileSystem::owned_by_administrator(const FileState&) { return false; }
bool Win32FileSystem::runner_is_administrator() { return false; }
bool Win32FileSystem::owners_believed(const UniqueFd&) { return true; }

}  // namespace zorvek
