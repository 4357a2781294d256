// Renames, links and removals on Windows. New names for an open file come
// from its handle (FileLinkInformation), and renames move the file the run
// opened (FileRenameInformationEx with POSIX semantics, else
// FileRenameInformation), replacing in one step. An open, link or rename
// that another program stands in the way of for a moment is tried again
// from the run's budget of pauses.
#include "platform/win32_internal-win32.h"

#include <ntstatus.h>

#include <cstring>
#include <vector>

#include "platform/private_name.h"

namespace zorvek {
namespace {

// Sets FileLinkInformation or FileRenameInformation(Ex) on `file`, naming
// `name` in `dir`.
NTSTATUS set_name(HANDLE file, ULONG info_class, ULONG flags, const Directory& dir,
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
int remove_name_now(const Directory& dir, HANDLE file) {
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

int link_handle(HANDLE file, const Directory& dir, const char* name, RetryBudget* retry) {
  for (unsigned attempt = 1;; ++attempt) {
    const NTSTATUS status = set_name(file, INFO_LINK, FALSE, dir, name);
    if (!held_for_a_moment(status) || !retry->pause_before(attempt)) return name_result(status);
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

// Moves `from` to `to`, replacing what is there. 0, or -1.
int rename_replacing(const Directory& dir, const char* from, const char* to, RetryBudget* retry) {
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
        if (state_of_handle(target.get(), &state) == 0) target_id = state.inode;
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

}  // namespace

int Win32FileSystem::link_open_file(const UniqueFd& file, const Directory& dir,
                                    const char* name) {
  return guarded(-1, [&] { return link_handle(file.get(), dir, name, &retry_); });
}

int Win32FileSystem::link_at(const Directory& dir, const char* from, const char* to) {
  return guarded(-1, [&] {
    // DELETE access asks every holder of the file whether it may go: a file
    // that another program holds without delete sharing cannot be replaced
    // later, so no second name is made for it (which could not be removed
    // again either).
    UniqueFd file;
    const NTSTATUS status = open_at(dir, from, FILE_READ_ATTRIBUTES | DELETE, SHARE_ALL,
                                    FILE_OPEN, FILE_OPEN_REPARSE_POINT, &file, nullptr, &retry_);
    if (!NT_SUCCESS(status)) return fail_status(status);
    return link_handle(file.get(), dir, to, &retry_);
  });
}

int Win32FileSystem::rename_at(const Directory& dir, const char* from, const char* to,
                               bool replace) {
  return guarded(-1, [&] {
    if (!replace) return rename_no_replace(dir, from, to, &retry_);
    return rename_replacing(dir, from, to, &retry_);
  });
}

// Moves `from` in `from_dir` to `to` in `to_dir` by the classic rename.
int Win32FileSystem::rename_between(const Directory& from_dir, const char* from,
                                    const Directory& to_dir, const char* to, bool replace) {
  UniqueFd file;
  NTSTATUS status = open_at(from_dir, from, DELETE, SHARE_ALL, FILE_OPEN,
                            FILE_OPEN_REPARSE_POINT, &file, nullptr, &retry_);
  if (NT_SUCCESS(status)) {
    status = set_name(file.get(), INFO_RENAME, replace ? TRUE : FALSE, to_dir, to);
  }
  if (NT_SUCCESS(status)) return 0;
  fail_status(status);
  if (status == STATUS_OBJECT_NAME_COLLISION && !replace) errno = EEXIST;
  if (status == STATUS_NOT_SAME_DEVICE) errno = EXDEV;
  return -1;
}

// A name being deleted shows itself (STATUS_DELETE_PENDING in state_at),
// and a refused replacement leaves the target as it was.
bool Win32FileSystem::shows_names_being_deleted() { return true; }

// A refused rename leaves its target alone.
bool Win32FileSystem::rename_over_held_file_may_delete(const Directory&) { return false; }

// Windows has no exchange of two names.
int Win32FileSystem::exchange_at(const Directory&, const char*, const char*) {
  errno = NOT_SUPPORTED;
  return -1;
}

int Win32FileSystem::remove_at(const Directory& dir, const char* name) {
  return guarded(-1, [&] {
    UniqueFd file;
    const NTSTATUS status =
        open_at(dir, name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, SHARE_ALL,
                FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, &file);
    if (!NT_SUCCESS(status)) return fail_status(status);
    // Moved aside first: a run waiting on the temporary file holds it open,
    // and a merely deleted name would stay taken until that run let go.
    return remove_name_now(dir, file.get());
  });
}

}  // namespace zorvek
