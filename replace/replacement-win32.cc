// The replacement on Windows. The same steps and guarantees as on POSIX
// systems, in the forms Windows offers: the sorted file is moved onto the
// listing's name through the handle the run holds (a rename by handle,
// replacing, then flushed: what MoveFileExW's write-through does, without
// reopening the temporary file by its name, which others might swap); the
// listing's attributes and security descriptor are put on the sorted file
// first; the old listing stays as a hard link, or as a copy where the
// volume has none.
#include "replace/replacement.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "messages/messages.h"
#include "platform/file_system.h"
#include "platform/win32_support.h"
#include "replace/backup_name.h"

namespace zorvek {
namespace {

enum class BackupKind { NONE, LINK, COPY };

// The attributes a listing keeps across the replacement.
constexpr DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr size_t COPY_BUFFER_SIZE = size_t{1} << 20;

UniqueFd open_name(const std::string& name, DWORD access) {
  return UniqueFd(CreateFileW(wide_path(name.c_str()).c_str(), access, SHARE_ALL, nullptr,
                              OPEN_EXISTING, 0, nullptr));
}

// True while `now` is the file that was sorted, unwritten since.
bool unchanged(const FileStatus& now, const FileStatus& before, bool compare_change_time) {
  return same_file(now, before) && now.size == before.size &&
         now.write_time == before.write_time &&
         (!compare_change_time || now.change_time == before.change_time);
}

bool name_unchanged(const std::string& name, const FileStatus& before, bool compare_change_time) {
  UniqueFd file = open_name(name, FILE_READ_ATTRIBUTES);
  FileStatus now;
  return file.valid() && file_status(file.get(), &now) == 0 &&
         unchanged(now, before, compare_change_time);
}

int set_attributes(FileHandle file, DWORD attributes) {
  FILE_BASIC_INFO basic = {};
  basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) ? 0 : fail_win32();
}

// Gives `to` the security descriptor's DACL of `from` exactly, inherited
// entries and protection included, and its attributes.
int copy_access(FileHandle from, FileHandle to, DWORD attributes) {
  DWORD size = 0;
  GetKernelObjectSecurity(from, DACL_SECURITY_INFORMATION, nullptr, 0, &size);
  if (size == 0) return fail_win32();
  std::unique_ptr<unsigned char[]> descriptor(new unsigned char[size]);
  if (!GetKernelObjectSecurity(from, DACL_SECURITY_INFORMATION, descriptor.get(), size, &size) ||
      !SetKernelObjectSecurity(to, DACL_SECURITY_INFORMATION, descriptor.get())) {
    return fail_win32();
  }
  return set_attributes(to, attributes & KEPT_ATTRIBUTES);
}

// A new private file `name` (CREATE_NEW), writable, its DACL settable.
UniqueFd create_new(const std::string& name) {
  return UniqueFd(CreateFileW(wide_path(name.c_str()).c_str(),
                              GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC, 0,
                              nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Copies all of `from` into `to`, then makes it durable with the access of
// `access_from`.
int copy_contents(FileHandle from, FileHandle to, FileHandle access_from, DWORD attributes) {
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[COPY_BUFFER_SIZE]);
  if (!buffer) {
    errno = ENOMEM;
    return -1;
  }
  for (int64_t offset = 0;;) {
    const int64_t got = read_at(from, buffer.get(), COPY_BUFFER_SIZE, offset);
    if (got < 0) return -1;
    if (got == 0) break;
    for (int64_t done = 0; done < got;) {
      const int64_t written =
          write_some(to, buffer.get() + done, static_cast<size_t>(got - done));
      if (written <= 0) {
        if (written == 0) errno = ENOSPC;
        return -1;
      }
      done += written;
    }
    offset += got;
  }
  if (sync_file(to) != 0) return -1;
  return copy_access(access_from, to, attributes);
}

// Removes the file open as `file` through its handle.
void delete_by_handle(FileHandle file) {
  FILE_DISPOSITION_INFO disposition = {TRUE};
  SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

// Gives the old listing the first free backup name: a hard link, or a copy
// of `listing` where links cannot be made. On return `backup` holds that
// name, or the last candidate tried when none was free (kind NONE).
int keep_old_listing(const char* input_name, FileHandle listing, DWORD attributes,
                     std::string& backup, BackupKind* kind) {
  backup = make_backup_name(input_name);
  bool links_work = true;
  for (int number = -1; number <= MAX_BACKUP_NUMBER; ++number) {
    if (number >= 0) set_backup_number(backup, number);
    const int exists = file_exists(backup.c_str());
    if (exists < 0) return -1;
    if (exists > 0) continue;
    if (links_work) {
      if (link_file(input_name, backup.c_str()) == 0) {
        *kind = BackupKind::LINK;
        return 0;
      }
      if (errno == EEXIST) continue;  // taken since the test
      // FAT volumes, network shares and a refused link: make a copy.
      links_work = false;
    }
    UniqueFd copy = create_new(backup);
    if (!copy.valid()) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return fail_win32();
    }
    if (copy_contents(listing, copy.get(), listing, attributes) != 0) {
      const int saved = errno;
      delete_by_handle(copy.get());
      errno = saved;
      return -1;
    }
    *kind = BackupKind::COPY;
    return 0;
  }
  *kind = BackupKind::NONE;
  return 0;
}

// Removes the backup name this run made. A read-only file cannot be
// removed, so the attribute goes first and, for a link, which shares it
// with the listing, comes back on the listing.
void undo_backup(const char* input_name, const std::string& backup, BackupKind kind,
                 DWORD attributes) {
  if (kind == BackupKind::NONE) return;
  const bool read_only = attributes & FILE_ATTRIBUTE_READONLY;
  if (read_only) {
    SetFileAttributesW(wide_path(backup.c_str()).c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  remove_file(backup.c_str());
  if (read_only && kind == BackupKind::LINK) {
    SetFileAttributesW(wide_path(input_name).c_str(), attributes & KEPT_ATTRIBUTES);
  }
}

// Moves the file open as `file` to `name`, replacing what is there.
int rename_by_handle(FileHandle file, const std::string& name) {
  const std::wstring path = wide_path(name.c_str());
  const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return fail_win32();
  std::wstring full(size, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return fail_win32();
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + length * sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = length * sizeof(wchar_t);
  std::copy(full.data(), full.data() + length, rename->FileName);
  return SetFileInformationByHandle(file, FileRenameInfo, rename, static_cast<DWORD>(buffer.size()))
             ? 0
             : fail_win32();
}

// Moves the sorted file (which carries the listing's access already) onto
// the listing's name, then flushes it, the write-through of the move. On
// another volume a copy beside the listing is made and moved instead, and
// the temporary file is removed. A listing that another program holds open
// without delete sharing cannot be replaced: this fails and changes nothing.
int move_sorted_into_place(FileHandle sorted, const char* input_name, DWORD attributes) {
  // Windows refuses to replace a read-only file: the attribute is taken off
  // just before the move and put back if it fails. Opening for DELETE also
  // asks every other holder of the listing whether it may go.
  bool cleared = false;
  {
    UniqueFd target = open_name(input_name, DELETE | FILE_WRITE_ATTRIBUTES);
    if (!target.valid()) return fail_win32();
    if (attributes & FILE_ATTRIBUTE_READONLY) {
      if (set_attributes(target.get(), attributes & KEPT_ATTRIBUTES & ~FILE_ATTRIBUTE_READONLY) != 0) {
        return -1;
      }
      cleared = true;
    }
  }
  int result = rename_by_handle(sorted, input_name);
  if (result != 0 && errno == EXDEV) {
    const std::string directory = directory_of(input_name);
    const char last = directory.back();
    const std::string stem =
        directory + (last == '\\' || last == '/' || last == ':' ? "" : "\\") + "ZORVEK.$$$.";
    UniqueFd copy;
    for (unsigned number = GetTickCount() & 0xFFFFF; !copy.valid(); ++number) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, "%05X", number & 0xFFFFF);
      copy = create_new(stem + suffix);
      if (!copy.valid() && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (!copy.valid()) {
      fail_win32();
    } else if (copy_contents(sorted, copy.get(), sorted, attributes) != 0 ||
               rename_by_handle(copy.get(), input_name) != 0) {
      const int saved = errno;
      set_attributes(copy.get(), FILE_ATTRIBUTE_NORMAL);
      delete_by_handle(copy.get());
      errno = saved;
    } else {
      FlushFileBuffers(copy.get());
      delete_by_handle(sorted);
      return 0;
    }
  }
  if (result != 0) {
    const int saved = errno;
    if (cleared) SetFileAttributesW(wide_path(input_name).c_str(), attributes & KEPT_ATTRIBUTES);
    errno = saved;
    return -1;
  }
  FlushFileBuffers(sorted);
  return 0;
}

RunStatus report_replace_error(const char* input_name) {
  print_formatted(MSG_REPLACE_ERROR, input_name);
  return RUN_FAILED;
}

}  // namespace

RunStatus replace_with_backup(const char* input_name, const char*, const FileStatus& sorted_from,
                              UniqueFd& held_temp) {
  // Read for a copied backup; READ_CONTROL for the security descriptor.
  UniqueFd listing = open_name(input_name, GENERIC_READ | READ_CONTROL);
  FileStatus now;
  if (!listing.valid() || file_status(listing.get(), &now) != 0 ||
      !unchanged(now, sorted_from, true)) {
    print_formatted(MSG_CHANGED_DURING_RUN, input_name);
    return RUN_FAILED;
  }
  const DWORD attributes = now.attributes;
  // Everything that can fail without touching a name comes first.
  if (copy_access(listing.get(), held_temp.get(), attributes) != 0) {
    return report_replace_error(input_name);
  }
  std::string backup;
  BackupKind kind = BackupKind::NONE;
  if (keep_old_listing(input_name, listing.get(), attributes, backup, &kind) != 0) {
    return report_replace_error(input_name);
  }
  // Nothing of this run may hold the listing open when it is replaced.
  listing.reset();
  // The backup must hold what was sorted.
  if (kind != BackupKind::NONE &&
      (!name_unchanged(input_name, sorted_from, false) ||
       (kind == BackupKind::LINK && !name_unchanged(backup, sorted_from, false)))) {
    undo_backup(input_name, backup, kind, attributes);
    print_formatted(MSG_CHANGED_DURING_RUN, input_name);
    return RUN_FAILED;
  }
  if (move_sorted_into_place(held_temp.get(), input_name, attributes) != 0) {
    undo_backup(input_name, backup, kind, attributes);
    return report_replace_error(input_name);
  }
  // The old file lost its read-only attribute for the move; as the backup
  // it gets it back.
  if (kind == BackupKind::LINK && (attributes & FILE_ATTRIBUTE_READONLY)) {
    SetFileAttributesW(wide_path(backup.c_str()).c_str(), attributes & KEPT_ATTRIBUTES);
  }
  held_temp.close();
  print_formatted(MSG_BACKUP_NAME, backup.c_str());
  if (kind == BackupKind::NONE) print_line(MSG_NO_BACKUP);
  return RUN_OK;
}

}  // namespace zorvek
