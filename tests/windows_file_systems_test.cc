// Whole runs (sort_listing_file, in this process) on the file systems that
// Windows machines have and wine does not imitate: the system calls of the
// file-system primitives go through a fake that answers as NTFS with
// POSIX-semantics renames, as the classic rename of FAT, older Windows and
// most shares, as FAT without hard links, streams or journal and with 8.3
// aliases, and as an SMB share; other programs hold the listing for a
// moment or for good; a flush fails after the rename; the listing is a
// cloud placeholder or encrypted; files have owners and access control
// lists as NTFS keeps them (wine keeps none), and another user's run holds
// ZORVEK.$$$.
// The fake passes everything else on to the real calls (under wine, wine's),
// so the files are real files in a scratch directory.
#include <windows.h>
#include <ntstatus.h>
#include <sddl.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/sort_run.h"
#include "platform/file_system.h"
#include "platform/nt_calls-win32.h"
#include "platform/win32_support.h"
#include "tests/test_support.h"

namespace zorvek {
namespace {

using testing::list_dir;
using testing::read_file;
using testing::ScratchDir;
using testing::StdoutCapture;
using testing::write_file;

const std::string& UNSORTED = testing::CRLF_UNSORTED;
const std::string& SORTED = testing::CRLF_SORTED;
const std::string REPLACE_ERROR = "Fehler beim Ersetzen der Datei LIST!\n";
// A failure at the rename onto the listing's name: the backup line was
// shown just before it, as every run shows it before that point.
const std::string SHOWN_THEN_REPLACE_ERROR = "Sicherungskopie: LIST.BAK\n" + REPLACE_ERROR;
const std::string CANNOT_CREATE_TEMP = "Fehler beim Erstellen der tempor\x84ren Datei!\n\n";
// What a successful run prints before the front end adds its line.
const std::string SUCCESS = "Sicherungskopie: LIST.BAK\n";

// How the faked file system answers.
struct Volume {
  const char* name;
  // FileRenameInformationEx: true for POSIX semantics (NTFS on Windows 10
  // 1607 and later), false for STATUS_INVALID_PARAMETER as FAT and shares
  // answer (older systems: STATUS_INVALID_INFO_CLASS, which is handled alike).
  bool posix_rename;
  // The answer to FileLinkInformation: 0 to make the link, else the refusal.
  NTSTATUS link_refusal;
  // Named streams and a metadata journal (NTFS, ReFS).
  bool streams;
  // The file system's name as the volume gives it (a share gives the
  // server's).
  const wchar_t* volume_name;
};

const Volume NTFS = {"NTFS", true, 0, true, L"NTFS"};
const Volume NTFS_LEGACY = {"NTFS before Windows 10", false, 0, true, L"NTFS"};
const Volume FAT = {"FAT32", false, STATUS_INVALID_PARAMETER, false, L"FAT32"};
const Volume EXFAT = {"exFAT", false, STATUS_INVALID_PARAMETER, false, L"exFAT"};
const Volume SMB = {"SMB share without links", false, STATUS_NOT_SUPPORTED, true, L"NTFS"};

// The fake's state: one test at a time.
struct Fake {
  Volume system = NTFS;
  std::map<HANDLE, std::wstring> names;  // the last name each handle was opened by
  // Opens of a name that fail (a sharing violation, a pending delete), for
  // the next n tries (-1: for ever).
  std::map<std::wstring, int> busy_opens;
  NTSTATUS busy_status = STATUS_SHARING_VIOLATION;
  // Named streams, kept as files in a directory of their own (wine has
  // none): "ID-NAME" for the stream ":NAME:$DATA" of the file with index ID.
  std::wstring stream_dir;
  // The current directory's file system cannot keep streams (the listing's
  // can): creating one on the temporary file fails.
  bool temp_without_streams = false;
  // The listing is compressed, and has this creation time (0: its own).
  bool listing_compressed = false;
  LONGLONG listing_created = 0;
  std::vector<HANDLE> compressed;  // files given compression
  // What was set as basic information on the temporary file, last.
  LONGLONG temp_created = 0;
  ULONG temp_attributes = 0;
  // FileIdInformation: answered with this upper half of the 128-bit id for
  // files named "B" (ReFS ids that share their lower half), or refused as
  // systems before Windows 8 do.
  ULONGLONG id_high_of_b = 0;
  bool no_file_id_information = false;
  // Clearing the listing's read-only attribute is denied (no right to
  // write its attributes).
  bool read_only_stays = false;
  // Classic renames onto an existing file that fail with ACCESS_DENIED as
  // while another program has it open (-1: for ever).
  int legacy_rename_denials = 0;
  // Called at each pause before a try again (the test's other program).
  std::function<void(int pause_number)> on_pause;
  DWORD paused_ms = 0;
  int pauses = 0;
  int renames_done = 0;
  // The latest name each file (by its index) was given by a rename or a
  // link, with the directory handle it is relative to.
  std::map<ULONGLONG, std::pair<HANDLE, std::wstring>> latest_names;
  bool fail_flush_after_rename = false;
  int failed_flushes = 0;
  int directory_flushes = 0;
  // What the listing looks like to the run.
  ULONG listing_reparse_tag = 0;
  bool listing_encrypted = false;
  // FAT's short names: opens of `short_name` (in any case) find the file
  // `long_name`; a rename or link onto the short name replaces that file
  // and leaves the new one under the short name, as FAT does (the long
  // name is gone). Counted in short_name_targets.
  std::wstring short_name;
  std::wstring long_name;
  int short_name_targets = 0;
  // Owners and access control lists kept per file, as NTFS keeps them
  // (wine shows every file with one default list): see fake_get_security.
  bool keep_security = false;
  std::wstring runner_sid;                    // the process token's user
  // The token's default owner of new objects where it is not the user
  // (Administrators, "BA", for an elevated run); empty: the user.
  std::wstring default_owner;
  std::map<ULONGLONG, std::wstring> owners;   // by file index, "O:..."
  std::map<ULONGLONG, std::wstring> dacls;    // by file index, "D:..."
  bool owner_unknown = false;                 // asking for an owner is refused
  std::wstring current_directory;             // the run's, where ZORVEK.$$$ lies
  // What the run's creates asked for: the name and "O:...D:...".
  std::vector<std::pair<std::wstring, std::wstring>> created_security;
  // Each access control list set on a file, and the moment's facts.
  struct AccessChange {
    ULONGLONG index;
    std::wstring opened_as;  // the name the handle was opened or created by
    std::wstring dacl;       // the file's list afterwards
    bool named_in_current;   // ZORVEK.$$$ in the current directory leads to it
    bool backup_named;       // LIST.BAK exists in the current directory
    LONGLONG size;
  };
  std::vector<AccessChange> access_changes;
  bool efs = false;  // files created with FILE_ATTRIBUTE_ENCRYPTED are encrypted
  // With `efs`: the file index of a directory whose volume cannot encrypt
  // (FAT, a share), 0 for none; the files created in it.
  ULONGLONG plain_directory = 0;
  int created_in_plain_directory = 0;
  // The file index of the directory of each file created encrypted.
  std::vector<ULONGLONG> encrypted_in;
  std::vector<HANDLE> encrypted;
};
Fake* fake = nullptr;

std::wstring object_name(const OBJECT_ATTRIBUTES* attributes) {
  const UNICODE_STRING* name = attributes->ObjectName;
  return name ? std::wstring(name->Buffer, name->Length / sizeof(wchar_t)) : std::wstring();
}

bool is_listing(HANDLE file) {
  auto it = fake->names.find(file);
  return it != fake->names.end() && it->second == L"LIST";
}

bool is_encrypted(HANDLE file) {
  for (HANDLE h : fake->encrypted) {
    if (h == file) return true;
  }
  return fake->listing_encrypted && is_listing(file);
}

// The file index of the open `file`.
ULONGLONG file_index(HANDLE file) {
  ULONGLONG index = 0;
  IO_STATUS_BLOCK io;
  system_nt_calls().query_information(file, &io, &index, sizeof index, INFO_INTERNAL);
  return index;
}

// Where the stream ":NAME:$DATA" of the file with index `index` is kept.
std::wstring stream_file(ULONGLONG index, const std::wstring& stream) {
  const size_t end = stream.find(L':', 1);
  return fake->stream_dir + L"\\" + std::to_wstring(index) + L"-" + stream.substr(1, end - 1);
}

// Opens a stream of the file that `attributes` has for its root.
NTSTATUS open_stream(HANDLE* handle, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                     IO_STATUS_BLOCK* io, ULONG share, ULONG disposition, ULONG options) {
  auto root = fake->names.find(attributes->RootDirectory);
  if (fake->temp_without_streams && root != fake->names.end() &&
      root->second == L"ZORVEK.$$$") {
    return STATUS_OBJECT_NAME_INVALID;
  }
  std::wstring path = L"\\??\\" + stream_file(file_index(attributes->RootDirectory),
                                                object_name(attributes));
  UNICODE_STRING unicode;
  unicode.Buffer = path.data();
  unicode.Length = unicode.MaximumLength = static_cast<USHORT>(path.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES absolute;
  InitializeObjectAttributes(&absolute, &unicode, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  return system_nt_calls().create_file(handle, access, &absolute, io, nullptr,
                                       FILE_ATTRIBUTE_NORMAL, share, disposition, options,
                                       nullptr, 0);
}

// FILE_STREAM_INFORMATION of `file`: its unnamed data and the streams kept
// for it.
NTSTATUS query_streams(HANDLE file, void* info, ULONG length) {
  const std::wstring prefix = std::to_wstring(file_index(file)) + L"-";
  std::vector<std::wstring> names = {L"::$DATA"};
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((fake->stream_dir + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name.rfind(prefix, 0) == 0) names.push_back(L":" + name.substr(prefix.size()) + L":$DATA");
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  std::vector<unsigned char> buffer;
  for (size_t i = 0; i < names.size(); ++i) {
    const size_t start = buffer.size();
    const size_t size = (24 + names[i].size() * sizeof(wchar_t) + 7) & ~size_t{7};
    buffer.resize(start + size);
    const ULONG next = i + 1 < names.size() ? static_cast<ULONG>(size) : 0;
    const ULONG name_length = static_cast<ULONG>(names[i].size() * sizeof(wchar_t));
    std::memcpy(&buffer[start], &next, 4);
    std::memcpy(&buffer[start + 4], &name_length, 4);
    std::memcpy(&buffer[start + 24], names[i].data(), name_length);
  }
  if (buffer.size() > length) return STATUS_BUFFER_OVERFLOW;
  std::memcpy(info, buffer.data(), buffer.size());
  return STATUS_SUCCESS;
}

// The inherited entries every directory of the fake passes on to its files
// (administrators may do anything, users read), as NTFS shows them.
const wchar_t DIRECTORY_DACL[] = L"D:AI(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)";

// The parts `what` of `descriptor` in SDDL, "" when it cannot be told.
std::wstring sddl_of(PSECURITY_DESCRIPTOR descriptor, SECURITY_INFORMATION what) {
  LPWSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, what,
                                                            &text, nullptr)) {
    return L"";
  }
  std::wstring result(text);
  LocalFree(text);
  return result;
}

// `sddl` as the system writes it back (the same list, spelled one way).
std::wstring normal_sddl(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return L"invalid " + sddl;
  }
  const std::wstring result =
      sddl_of(descriptor, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
  LocalFree(descriptor);
  return result;
}

// The entries "(...)" of a "D:..." list, with or without the inherited ones.
std::wstring entries_of(const std::wstring& dacl, bool inherited) {
  std::wstring kept;
  for (size_t open = dacl.find(L'('); open != std::wstring::npos;
       open = dacl.find(L'(', open + 1)) {
    const size_t close = dacl.find(L')', open);
    const std::wstring entry = dacl.substr(open, close - open + 1);
    // "(type;flags;...)": ID among the flags marks an inherited entry.
    const size_t flags = entry.find(L';') + 1;
    const std::wstring flag_text = entry.substr(flags, entry.find(L';', flags) - flags);
    if ((flag_text.find(L"ID") != std::wstring::npos) == inherited) kept += entry;
  }
  return kept;
}

// The list a file gets that was made with no list of its own: its
// directory's inherited entries.
std::wstring private_dacl() { return normal_sddl(L"D:P(A;;FA;;;" + fake->runner_sid + L")"); }

bool same_index_at(const std::wstring& path, ULONGLONG index) {
  HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool same = file_index(file) == index;
  CloseHandle(file);
  return same;
}

// Records what a create of the run asked for, as NTFS applies it: the
// descriptor's owner and list where it has them, else the token's default
// owner and the directory's inherited entries ("Owner of a New Object", "ACE
// Inheritance Rules").
void record_created(HANDLE file, const std::wstring& name, const OBJECT_ATTRIBUTES* attributes) {
  std::wstring owner =
      L"O:" + (fake->default_owner.empty() ? fake->runner_sid : fake->default_owner);
  std::wstring dacl = DIRECTORY_DACL;
  auto* descriptor = static_cast<PSECURITY_DESCRIPTOR>(attributes->SecurityDescriptor);
  if (descriptor != nullptr) {
    PSID sid = nullptr;
    BOOL defaulted = FALSE;
    if (GetSecurityDescriptorOwner(descriptor, &sid, &defaulted) && sid != nullptr) {
      owner = sddl_of(descriptor, OWNER_SECURITY_INFORMATION);
    }
    BOOL present = FALSE;
    PACL acl = nullptr;
    if (GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted) && present) {
      dacl = sddl_of(descriptor, DACL_SECURITY_INFORMATION);
    }
  }
  const ULONGLONG index = file_index(file);
  fake->owners[index] = owner;
  fake->dacls[index] = dacl;
  fake->created_security.push_back({name, normal_sddl(owner + dacl)});
}

NTSTATUS NTAPI fake_create(HANDLE* handle, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                           IO_STATUS_BLOCK* io, LARGE_INTEGER* allocation, ULONG file_attributes,
                           ULONG share, ULONG disposition, ULONG options, void* ea,
                           ULONG ea_length) {
  std::wstring name = object_name(attributes);
  if (!fake->short_name.empty() &&
      CompareStringOrdinal(name.c_str(), -1, fake->short_name.c_str(), -1, TRUE) == CSTR_EQUAL) {
    // FAT finds the file by its short name.
    name = fake->long_name;
  }
  UNICODE_STRING unicode_name;
  unicode_name.Buffer = name.data();
  unicode_name.Length = unicode_name.MaximumLength =
      static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES named = *attributes;
  named.ObjectName = &unicode_name;
  attributes = &named;
  auto busy = fake->busy_opens.find(name);
  // Sharing is not checked for an open that only looks at attributes; a
  // pending delete refuses every open.
  const bool checks_sharing =
      access & (FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_EXECUTE | DELETE |
                GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (busy != fake->busy_opens.end() && busy->second != 0 &&
      (checks_sharing || fake->busy_status != STATUS_SHARING_VIOLATION)) {
    if (busy->second > 0) --busy->second;
    return fake->busy_status;
  }
  if (name.rfind(L":", 0) == 0 && !fake->stream_dir.empty()) {
    return open_stream(handle, access, attributes, io, share, disposition, options);
  }
  if (!fake->system.streams && name.find(L':') != std::wstring::npos) {
    return STATUS_OBJECT_NAME_INVALID;
  }
  const NTSTATUS status = system_nt_calls().create_file(
      handle, access, attributes, io, allocation, file_attributes & ~FILE_ATTRIBUTE_ENCRYPTED,
      share, disposition, options, ea, ea_length);
  if (NT_SUCCESS(status)) {
    fake->names[*handle] = name;
    std::erase(fake->encrypted, *handle);
    const bool in_plain_directory = fake->plain_directory != 0 &&
                                    attributes->RootDirectory != nullptr &&
                                    file_index(attributes->RootDirectory) == fake->plain_directory;
    if (in_plain_directory && disposition == FILE_CREATE) ++fake->created_in_plain_directory;
    if (fake->efs && (file_attributes & FILE_ATTRIBUTE_ENCRYPTED) && !in_plain_directory) {
      fake->encrypted.push_back(*handle);
      fake->encrypted_in.push_back(file_index(attributes->RootDirectory));
    }
  }
  if (NT_SUCCESS(status) && fake->keep_security && disposition == FILE_CREATE) {
    record_created(*handle, name, attributes);
  }
  return status;
}

struct Basic {
  LARGE_INTEGER times[4];
  ULONG attributes;
};

NTSTATUS NTAPI fake_query(HANDLE file, IO_STATUS_BLOCK* io, void* info, ULONG length,
                          ULONG info_class) {
  if (info_class == INFO_STREAM && !fake->system.streams) return STATUS_INVALID_PARAMETER;
  if (info_class == INFO_STREAM && !fake->stream_dir.empty()) return query_streams(file, info, length);
  if (info_class == INFO_ATTRIBUTE_TAG && is_listing(file) && fake->listing_reparse_tag != 0) {
    auto* tag = static_cast<ULONG*>(info);
    tag[0] = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE;
    tag[1] = fake->listing_reparse_tag;
    return STATUS_SUCCESS;
  }
  if (info_class == INFO_ID && fake->no_file_id_information) return STATUS_INVALID_INFO_CLASS;
  if (info_class == INFO_ID && fake->id_high_of_b != 0) {
    // Every file the same lower half; "B" differs in the upper one.
    auto* id = static_cast<unsigned char*>(info);
    std::memset(id, 0, 24);
    id[8] = 42;
    if (fake->names[file] == L"B") std::memcpy(id + 16, &fake->id_high_of_b, 8);
    return STATUS_SUCCESS;
  }
  const NTSTATUS status = system_nt_calls().query_information(file, io, info, length, info_class);
  if (NT_SUCCESS(status) && info_class == INFO_BASIC) {
    auto* basic = static_cast<Basic*>(info);
    if (is_listing(file) && fake->listing_reparse_tag != 0) {
      basic->attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    }
    if (is_encrypted(file)) basic->attributes |= FILE_ATTRIBUTE_ENCRYPTED;
    if (is_listing(file) && fake->listing_compressed) basic->attributes |= FILE_ATTRIBUTE_COMPRESSED;
    if (is_listing(file) && fake->listing_created != 0) basic->times[0].QuadPart = fake->listing_created;
    for (HANDLE h : fake->compressed) {
      if (h == file) basic->attributes |= FILE_ATTRIBUTE_COMPRESSED;
    }
  }
  return status;
}

// Opens `name` in `root` through the system's own call.
NTSTATUS system_open(HANDLE root, const std::wstring& name, ACCESS_MASK access, HANDLE* out) {
  UNICODE_STRING unicode;
  std::wstring copy = name;
  unicode.Buffer = copy.data();
  unicode.Length = unicode.MaximumLength = static_cast<USHORT>(copy.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &unicode, OBJ_CASE_INSENSITIVE, root, nullptr);
  IO_STATUS_BLOCK io;
  return system_nt_calls().create_file(
      out, access | SYNCHRONIZE, &attributes, &io, nullptr, 0,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
      FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

bool exists_at(HANDLE root, const std::wstring& name) {
  HANDLE probe = nullptr;
  const NTSTATUS status = system_open(root, name, FILE_READ_ATTRIBUTES, &probe);
  if (NT_SUCCESS(status)) CloseHandle(probe);
  return NT_SUCCESS(status);
}

// Renames the open `file` to `name` in `root` through the system's own call.
NTSTATUS system_rename(HANDLE file, HANDLE root, const std::wstring& name, BOOLEAN replace) {
  std::vector<unsigned char> buffer(sizeof(NameInformation) + name.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<NameInformation*>(buffer.data());
  info->flags = replace;
  info->root_directory = root;
  info->name_length = static_cast<ULONG>(name.size() * sizeof(wchar_t));
  std::memcpy(info->name, name.data(), info->name_length);
  IO_STATUS_BLOCK io;
  return system_nt_calls().set_information(file, &io, buffer.data(),
                                           static_cast<ULONG>(buffer.size()), INFO_RENAME);
}

// A rename with POSIX semantics, as NTFS does it: a target that others
// hold open with delete sharing loses its name at once (their handles stay
// good); one held without delete sharing stands in the way. Wine's rename
// refuses any target that is open, so the target is first moved to a name
// of its own and deleted there (it goes when its last handle closes).
NTSTATUS posix_rename(HANDLE file, const NameInformation* info) {
  const std::wstring target(info->name, info->name_length / sizeof(wchar_t));
  HANDLE old = nullptr;
  NTSTATUS status = system_open(info->root_directory, target, DELETE, &old);
  if (status == STATUS_SHARING_VIOLATION) return status;
  if (NT_SUCCESS(status)) {
    if (!(info->flags & RENAME_REPLACE_IF_EXISTS)) {
      CloseHandle(old);
      return STATUS_OBJECT_NAME_COLLISION;
    }
    static int asides = 0;
    const std::wstring aside = L"posix-replaced-" + std::to_wstring(++asides);
    status = system_rename(old, info->root_directory, aside, FALSE);
    if (NT_SUCCESS(status)) {
      BOOLEAN disposition = TRUE;
      IO_STATUS_BLOCK io;
      system_nt_calls().set_information(old, &io, &disposition, sizeof disposition,
                                        INFO_DISPOSITION);
    }
    CloseHandle(old);
    if (!NT_SUCCESS(status)) return status;
  }
  status = system_rename(file, info->root_directory, target, FALSE);
  if (NT_SUCCESS(status)) {
    ++fake->renames_done;
    fake->latest_names[file_index(file)] = {info->root_directory, target};
  }
  return status;
}

bool not_found_status(NTSTATUS status) {
  return status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND ||
         status == STATUS_NO_SUCH_FILE;
}

NTSTATUS NTAPI fake_set(HANDLE file, IO_STATUS_BLOCK* io, void* info, ULONG length,
                        ULONG info_class) {
  auto* name_info = static_cast<NameInformation*>(info);
  const std::wstring target =
      info_class == INFO_LINK || info_class == INFO_RENAME || info_class == INFO_RENAME_EX
          ? std::wstring(name_info->name, name_info->name_length / sizeof(wchar_t))
          : std::wstring();
  if (info_class == INFO_LINK && fake->system.link_refusal != 0) return fake->system.link_refusal;
  if ((info_class == INFO_RENAME || info_class == INFO_RENAME_EX) && !fake->short_name.empty() &&
      CompareStringOrdinal(target.c_str(), -1, fake->short_name.c_str(), -1, TRUE) ==
          CSTR_EQUAL) {
    // FAT replaces the file the short name finds, and the renamed file
    // takes the name as given: the long name is gone.
    ++fake->short_name_targets;
    HANDLE old = nullptr;
    if (NT_SUCCESS(system_open(name_info->root_directory, fake->long_name, DELETE, &old))) {
      BOOLEAN disposition = TRUE;
      IO_STATUS_BLOCK delete_io;
      system_nt_calls().set_information(old, &delete_io, &disposition, sizeof disposition,
                                        INFO_DISPOSITION);
      CloseHandle(old);
    }
    return system_rename(file, name_info->root_directory, target, TRUE);
  }
  if (info_class == INFO_BASIC && fake->names[file] == L"ZORVEK.$$$") {
    fake->temp_created = static_cast<Basic*>(info)->times[0].QuadPart;
    fake->temp_attributes = static_cast<Basic*>(info)->attributes;
  }
  if (info_class == INFO_BASIC && fake->read_only_stays && is_listing(file) &&
      !(static_cast<Basic*>(info)->attributes & FILE_ATTRIBUTE_READONLY)) {
    return STATUS_ACCESS_DENIED;
  }
  if (info_class == INFO_RENAME_EX) {
    if (!fake->system.posix_rename) return STATUS_INVALID_PARAMETER;
    return posix_rename(file, name_info);
  }
  if (info_class == INFO_RENAME && fake->legacy_rename_denials != 0 &&
      exists_at(name_info->root_directory, target) && target == L"LIST") {
    if (fake->legacy_rename_denials > 0) --fake->legacy_rename_denials;
    return STATUS_ACCESS_DENIED;
  }
  NTSTATUS status = system_nt_calls().set_information(file, io, info, length, info_class);
  if (info_class == INFO_LINK && not_found_status(status)) {
    // Wine links an open file by the name it was opened by, which is gone
    // once another handle moved it; Windows links the file itself, as here
    // through a handle of its latest name.
    auto latest = fake->latest_names.find(file_index(file));
    HANDLE again = nullptr;
    if (latest != fake->latest_names.end() &&
        NT_SUCCESS(system_open(latest->second.first, latest->second.second, FILE_READ_ATTRIBUTES,
                               &again))) {
      status = system_nt_calls().set_information(again, io, info, length, info_class);
      CloseHandle(again);
    }
  }
  if (NT_SUCCESS(status) && (info_class == INFO_LINK || info_class == INFO_RENAME)) {
    fake->latest_names[file_index(file)] = {name_info->root_directory, target};
  }
  if (NT_SUCCESS(status) && info_class == INFO_RENAME && target == L"LIST") ++fake->renames_done;
  return status;
}

NTSTATUS NTAPI fake_volume(HANDLE file, IO_STATUS_BLOCK* io, void* info, ULONG length,
                           ULONG info_class) {
  if (info_class != VOLUME_ATTRIBUTE) {
    return system_nt_calls().query_volume(file, io, info, length, info_class);
  }
  struct {
    ULONG attributes;
    LONG max_component_length;
    ULONG name_length;
    WCHAR name[32];
  } volume = {};
  volume.max_component_length = 255;
  // Owners and access lists where there are streams: NTFS, ReFS, their shares.
  if (fake->system.streams) volume.attributes |= FILE_PERSISTENT_ACLS;
  if (fake->efs && (fake->plain_directory == 0 || file_index(file) != fake->plain_directory)) {
    volume.attributes |= FILE_SUPPORTS_ENCRYPTION;
  }
  volume.name_length = static_cast<ULONG>(wcslen(fake->system.volume_name) * sizeof(wchar_t));
  std::memcpy(volume.name, fake->system.volume_name, volume.name_length);
  std::memcpy(info, &volume, std::min<size_t>(length, sizeof volume));
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI fake_flush(HANDLE file, IO_STATUS_BLOCK* io) {
  auto it = fake->names.find(file);
  if (it != fake->names.end() && it->second.empty()) {  // the directory, reopened
    ++fake->directory_flushes;
  }
  if (fake->fail_flush_after_rename && fake->renames_done > 0 && fake->failed_flushes == 0) {
    ++fake->failed_flushes;
    return STATUS_IO_DEVICE_ERROR;
  }
  return system_nt_calls().flush(file, io);
}

// Compression, where the file system has it (NTFS; not FAT, exFAT).
BOOL WINAPI fake_device_control(HANDLE file, DWORD code, void* in, DWORD in_size, void* out,
                                DWORD out_size, DWORD* returned, OVERLAPPED* overlapped) {
  if (code != FSCTL_SET_COMPRESSION) {
    return system_nt_calls().device_control(file, code, in, in_size, out, out_size, returned,
                                            overlapped);
  }
  if (!fake->system.streams) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  fake->compressed.push_back(file);
  return TRUE;
}

// GetSecurityInfo as the documentation describes it ("GetSecurityInfo
// function"): the parts asked for, in a descriptor the caller frees with
// LocalFree, with pointers into it. Owners and lists come from what the
// fake keeps; a file it has not seen is the runner's, with its
// directory's inherited entries.
DWORD WINAPI fake_get_security(HANDLE object, SE_OBJECT_TYPE type, SECURITY_INFORMATION what,
                               PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                               PSECURITY_DESCRIPTOR* descriptor) {
  if (!fake->keep_security) {
    return system_nt_calls().get_security(object, type, what, owner, group, dacl, sacl, descriptor);
  }
  if ((what & OWNER_SECURITY_INFORMATION) && fake->owner_unknown) return ERROR_ACCESS_DENIED;
  const ULONGLONG index = file_index(object);
  std::wstring text;
  if (what & OWNER_SECURITY_INFORMATION) {
    auto it = fake->owners.find(index);
    text += it != fake->owners.end() ? it->second : L"O:" + fake->runner_sid;
  }
  if (what & DACL_SECURITY_INFORMATION) {
    auto it = fake->dacls.find(index);
    text += it != fake->dacls.end() ? it->second : std::wstring(DIRECTORY_DACL);
  }
  PSECURITY_DESCRIPTOR made = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &made,
                                                            nullptr)) {
    return GetLastError();
  }
  BOOL defaulted = FALSE;
  BOOL present = FALSE;
  if (owner != nullptr) GetSecurityDescriptorOwner(made, owner, &defaulted);
  if (group != nullptr) *group = nullptr;
  if (dacl != nullptr) GetSecurityDescriptorDacl(made, &present, dacl, &defaulted);
  if (sacl != nullptr) *sacl = nullptr;
  *descriptor = made;
  return ERROR_SUCCESS;
}

// SetSecurityInfo as documented for files ("SetSecurityInfo function",
// "SECURITY_INFORMATION"): with PROTECTED_DACL_SECURITY_INFORMATION the
// list is the one given, protected from inheritance; with
// UNPROTECTED_DACL_SECURITY_INFORMATION its own entries are the given
// list's explicit ones, followed by the inherited entries of the file's
// directory. Each change is recorded with the moment's facts.
DWORD WINAPI fake_set_security(HANDLE object, SE_OBJECT_TYPE type, SECURITY_INFORMATION what,
                               PSID owner, PSID group, PACL dacl, PACL sacl) {
  if (!fake->keep_security) {
    return system_nt_calls().set_security(object, type, what, owner, group, dacl, sacl);
  }
  if (!(what & DACL_SECURITY_INFORMATION)) return ERROR_SUCCESS;
  SECURITY_DESCRIPTOR given;
  InitializeSecurityDescriptor(&given, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&given, TRUE, dacl, FALSE);
  const std::wstring listed = sddl_of(&given, DACL_SECURITY_INFORMATION);
  const std::wstring result =
      (what & PROTECTED_DACL_SECURITY_INFORMATION)
          ? L"D:P" + entries_of(listed, false) + entries_of(listed, true)
          : L"D:AI" + entries_of(listed, false) + entries_of(DIRECTORY_DACL, true);
  const ULONGLONG index = file_index(object);
  fake->dacls[index] = result;
  LONGLONG size[3] = {};  // FILE_STANDARD_INFORMATION's sizes first
  IO_STATUS_BLOCK io;
  system_nt_calls().query_information(object, &io, size, sizeof size, INFO_STANDARD);
  fake->access_changes.push_back(
      {index, fake->names[object], normal_sddl(result),
       same_index_at(fake->current_directory + L"\\ZORVEK.$$$", index),
       GetFileAttributesW((fake->current_directory + L"\\LIST.BAK").c_str()) !=
           INVALID_FILE_ATTRIBUTES,
       size[1]});
  return ERROR_SUCCESS;
}

void fake_sleep(DWORD milliseconds) {
  fake->paused_ms += milliseconds;
  ++fake->pauses;
  if (fake->on_pause) fake->on_pause(fake->pauses);
}

// Puts the fake in for one test, in a scratch directory that is the
// current one, and takes it out again.
class FileSystems : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = &state_;
    NtCalls& calls = nt_calls();
    calls.create_file = fake_create;
    calls.query_information = fake_query;
    calls.set_information = fake_set;
    calls.query_volume = fake_volume;
    calls.flush = fake_flush;
    calls.sleep = fake_sleep;
    calls.device_control = fake_device_control;
    calls.get_security = fake_get_security;
    calls.set_security = fake_set_security;
    GetCurrentDirectoryW(MAX_PATH, saved_directory_);
    ASSERT_TRUE(SetCurrentDirectoryW(wide(dir_.path()).c_str()));
  }
  void TearDown() override {
    SetCurrentDirectoryW(saved_directory_);
    nt_calls() = system_nt_calls();
    fake = nullptr;
  }
  static std::wstring wide(const std::string& text) {
    return wide_from_utf8(text.data(), text.size());
  }
  // One run on LIST: its status, and what it printed.
  RunStatus run(std::string* out) { return run_on("LIST", out); }
  // One run on the listing `path`.
  RunStatus run_on(const std::string& path, std::string* out) {
    StdoutCapture capture;
    // A file system of its own for each run, as the command line makes it.
    const std::unique_ptr<FileSystem> fs = new_system_file_system();
    if (!fs) return RUN_FAILED;
    const RunStatus status = sort_listing_file(*fs, system_clock(), path.c_str());
    *out = capture.take();
    return status;
  }
  // The file index of the file or directory `path`.
  static ULONGLONG index_of_path(const std::string& path) {
    HANDLE file = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const ULONGLONG index = file_index(file);
    CloseHandle(file);
    return index;
  }
  // Owners and access lists kept by the fake, for runs in `directory`.
  void keep_security(const std::string& directory) {
    state_.keep_security = true;
    state_.current_directory = wide(directory);
    HANDLE token;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    unsigned char buffer[256];
    DWORD size = sizeof buffer;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer, size, &size));
    CloseHandle(token);
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text));
    state_.runner_sid = text;
    LocalFree(text);
  }
  HANDLE hold(const std::string& name, DWORD share) {
    return CreateFileW(wide(dir_.at(name)).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0,
                       nullptr);
  }

  // One case's scratch directory, made the current directory, with the fake
  // started afresh. The fixture's directory is current again before the
  // case's goes: a current directory cannot be removed.
  class CaseDirectory : public ScratchDir {
   public:
    explicit CaseDirectory(FileSystems* test) : test_(test) {
      EXPECT_TRUE(SetCurrentDirectoryW(wide(path()).c_str()));
      test_->state_ = Fake();
    }
    ~CaseDirectory() { SetCurrentDirectoryW(wide(test_->dir_.path()).c_str()); }

   private:
    FileSystems* test_;
  };

  ScratchDir dir_;
  Fake state_;
  wchar_t saved_directory_[MAX_PATH] = {};
};

// On every file system a run replaces the listing and keeps the old one,
// also while another program reads the listing sharing everything (as most
// programs do): NTFS replaces it at once, the classic rename waits until
// that program lets go.
TEST_F(FileSystems, ReplacesOnEachFileSystem) {
  for (const Volume* system : {&NTFS, &NTFS_LEGACY, &FAT, &EXFAT, &SMB}) {
    for (const bool reader : {false, true}) {
      SCOPED_TRACE(std::string(system->name) + (reader ? ", with a reader" : ""));
      CaseDirectory scratch(this);
      state_.system = *system;
      write_file(scratch.at("LIST"), UNSORTED);
      HANDLE held = INVALID_HANDLE_VALUE;
      if (reader) {
        held = CreateFileW(wide(scratch.at("LIST")).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        // The classic rename is refused while the reader holds the file;
        // the reader lets go after the third pause.
        if (!system->posix_rename) state_.legacy_rename_denials = -1;
        state_.on_pause = [&](int pause) {
          if (pause == 3 && held != INVALID_HANDLE_VALUE) {
            CloseHandle(held);
            held = INVALID_HANDLE_VALUE;
            state_.legacy_rename_denials = 0;
          }
        };
      }
      std::string out;
      EXPECT_EQ(run(&out), RUN_OK);
      if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
      EXPECT_EQ(out, SUCCESS);
      EXPECT_EQ(read_file(scratch.at("LIST")), SORTED);
      EXPECT_EQ(read_file(scratch.at("LIST.BAK")), UNSORTED);
      EXPECT_EQ(list_dir(scratch.path()), (std::vector<std::string>{"LIST", "LIST.BAK"}));
      // NTFS needs no pause for a reader that shares deletion.
      EXPECT_EQ(state_.pauses, reader && !system->posix_rename ? 3 : 0);
      // A file system without a journal gets its directory flushed.
      EXPECT_EQ(state_.directory_flushes > 0, std::wstring(system->volume_name) != L"NTFS");
    }
  }
}

// A program that holds the listing without sharing deletion (or, for the
// classic rename, at all) for a moment is waited for, about two seconds in
// all; one that holds it longer leaves the listing as it was, with the
// replace message. Nothing is left but the temporary file.
TEST_F(FileSystems, ListingHeldByAnotherProgram) {
  struct Case {
    const char* name;
    const Volume* system;
    DWORD share;           // the holder's sharing
    int released_after;    // pauses, or 0 for never
    bool replaced;
    bool backup_shown;     // the refusal came at the rename, after the
                           // backup line (else before it)
  };
  const Case cases[] = {
      {"NTFS, a moment", &NTFS, FILE_SHARE_READ, 4, true, true},
      {"NTFS, for good", &NTFS, FILE_SHARE_READ, 0, false, false},
      {"classic rename, a moment", &NTFS_LEGACY, FILE_SHARE_READ, 5, true, true},
      {"classic rename, for good", &NTFS_LEGACY,
       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0, false, true},
      {"FAT, for good", &FAT, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaseDirectory scratch(this);
    state_.system = *c.system;
    write_file(scratch.at("LIST"), UNSORTED);
    HANDLE held = CreateFileW(wide(scratch.at("LIST")).c_str(), GENERIC_READ, c.share, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const bool shares_delete = c.share & FILE_SHARE_DELETE;
    if (shares_delete) state_.legacy_rename_denials = -1;
    state_.on_pause = [&](int pause) {
      if (pause == c.released_after) {
        CloseHandle(held);
        held = INVALID_HANDLE_VALUE;
        state_.legacy_rename_denials = 0;
      }
    };
    std::string out;
    const RunStatus status = run(&out);
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    if (c.replaced) {
      EXPECT_EQ(status, RUN_OK);
      EXPECT_EQ(out, SUCCESS);
      EXPECT_EQ(read_file(scratch.at("LIST")), SORTED);
      EXPECT_EQ(state_.pauses, c.released_after);
    } else {
      EXPECT_EQ(status, RUN_FAILED);
      EXPECT_EQ(out, c.backup_shown ? SHOWN_THEN_REPLACE_ERROR : REPLACE_ERROR);
      EXPECT_EQ(read_file(scratch.at("LIST")), UNSORTED);
      EXPECT_EQ(list_dir(scratch.path()), (std::vector<std::string>{"LIST", testing::TEMP}));
      // The pauses add up to the budget, no more.
      EXPECT_EQ(state_.paused_ms, 2000u);
    }
  }
}

// A listing that another program opens for a moment with a sharing
// violation (a virus scanner right after it was written) is opened once
// that program is done; one that stays locked cannot be read.
TEST_F(FileSystems, ListingOpenedWhileBusy) {
  write_file(dir_.at("LIST"), UNSORTED);
  state_.busy_opens[L"LIST"] = 3;
  std::string out;
  EXPECT_EQ(run(&out), RUN_OK);
  EXPECT_EQ(out, SUCCESS);
  EXPECT_EQ(state_.pauses, 3);
  EXPECT_EQ(read_file(dir_.at("LIST")), SORTED);

  ScratchDir other;
  ASSERT_TRUE(SetCurrentDirectoryW(wide(other.path()).c_str()));
  write_file(other.at("LIST"), UNSORTED);
  state_ = Fake();
  state_.busy_opens[L"LIST"] = -1;
  EXPECT_EQ(run(&out), RUN_FAILED);
  EXPECT_EQ(out, "Die Datei LIST existiert nicht oder kann nicht gelesen werden!\n");
  EXPECT_EQ(state_.paused_ms, 2000u);
  EXPECT_EQ(list_dir(other.path()), (std::vector<std::string>{"LIST"}));
  ASSERT_TRUE(SetCurrentDirectoryW(wide(dir_.path()).c_str()));
}

// The flush after the rename is what makes the replacement durable: when
// it fails, the old listing is put back and the run fails as if nothing
// had happened (the sorted bytes stay in the temporary file). Without hard
// links (FAT) the old listing itself is gone with the rename and only a
// copy is left, which never takes the listing's place: the replacement
// stands, complete, with the backup.
TEST_F(FileSystems, FailedFlushAfterTheRename) {
  for (const Volume* system : {&NTFS, &FAT}) {
    SCOPED_TRACE(system->name);
    CaseDirectory scratch(this);
    state_.system = *system;
    state_.fail_flush_after_rename = true;
    write_file(scratch.at("LIST"), UNSORTED);
    std::string out;
    const RunStatus status = run(&out);
    EXPECT_EQ(state_.failed_flushes, 1);
    if (system->link_refusal == 0) {
      EXPECT_EQ(status, RUN_FAILED);
      EXPECT_EQ(out, SHOWN_THEN_REPLACE_ERROR);
      EXPECT_EQ(read_file(scratch.at("LIST")), UNSORTED);
      EXPECT_EQ(list_dir(scratch.path()), (std::vector<std::string>{"LIST", testing::TEMP}));
      EXPECT_EQ(read_file(scratch.at(testing::TEMP)), SORTED);
    } else {
      EXPECT_EQ(status, RUN_OK);
      EXPECT_EQ(out, SUCCESS);
      EXPECT_EQ(read_file(scratch.at("LIST")), SORTED);
      EXPECT_EQ(read_file(scratch.at("LIST.BAK")), UNSORTED);
    }
  }
}

// A listing with a reparse point that keeps its data (a cloud placeholder,
// deduplication) is a listing like any other; one that stands for another
// name (a junction, a mount point) is not a file to sort.
TEST_F(FileSystems, ReparsePointsOfTheListing) {
  struct Case {
    const char* name;
    ULONG tag;
    bool sorted;
  };
  const Case cases[] = {
      {"cloud placeholder", 0x9000101Au, true},  // IO_REPARSE_TAG_CLOUD_1
      {"deduplicated", 0x80000013u, true},       // IO_REPARSE_TAG_DEDUP
      {"mount point", 0xA0000003u, false},       // IO_REPARSE_TAG_MOUNT_POINT
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaseDirectory scratch(this);
    state_.listing_reparse_tag = c.tag;
    write_file(scratch.at("LIST"), UNSORTED);
    std::string out;
    EXPECT_EQ(run(&out), c.sorted ? RUN_OK : RUN_FAILED);
    EXPECT_EQ(out, c.sorted ? SUCCESS
                            : "Die Datei LIST existiert nicht oder kann nicht gelesen werden!\n");
    EXPECT_EQ(read_file(scratch.at("LIST")), c.sorted ? SORTED : UNSORTED);
  }
}

// An encrypted listing is sorted into a file that is encrypted from its
// creation on: the run's own file in the current directory; where the
// current directory's file system cannot encrypt (a FAT stick, a share), a
// file of the same name beside the listing, which is removed again. Where
// no file can be encrypted, the listing cannot be replaced and stays as it
// was, and not a byte of it is written anywhere.
TEST_F(FileSystems, EncryptedListing) {
  struct Case {
    const char* name;
    bool efs;
    bool current_plain;  // the current directory cannot encrypt
  };
  const Case cases[] = {
      {"encryption at hand", true, false},
      {"current directory without encryption", true, true},
      {"no encryption", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir current;
    ScratchDir listing_directory;
    ASSERT_TRUE(SetCurrentDirectoryW(wide(current.path()).c_str()));
    state_ = Fake();
    state_.listing_encrypted = true;
    state_.efs = c.efs;
    if (c.current_plain) state_.plain_directory = index_of_path(current.path());
    write_file(listing_directory.at("LIST"), UNSORTED);
    const std::string path = listing_directory.at("LIST");
    std::string out;
    const RunStatus status = run_on(path, &out);
    // Nothing was ever created where it could not be encrypted.
    EXPECT_EQ(state_.created_in_plain_directory, 0);
    EXPECT_EQ(list_dir(current.path()), std::vector<std::string>{});
    if (c.efs) {
      EXPECT_EQ(status, RUN_OK);
      EXPECT_EQ(out, "Sicherungskopie: " + listing_directory.at("LIST.BAK") + "\n");
      EXPECT_EQ(read_file(path), SORTED);
      EXPECT_EQ(list_dir(listing_directory.path()),
                (std::vector<std::string>{"LIST", "LIST.BAK"}));
      // The sorted file (the run's own file, linked) was created encrypted.
      bool sorted_encrypted = false;
      for (const auto& [handle, name] : state_.names) {
        if (name == wide(testing::TEMP)) {
          for (HANDLE h : state_.encrypted) sorted_encrypted |= h == handle;
        }
      }
      EXPECT_TRUE(sorted_encrypted);
      // In the current directory where it can be encrypted, else beside
      // the listing.
      EXPECT_EQ(state_.encrypted_in,
                std::vector<ULONGLONG>{index_of_path(
                    c.current_plain ? listing_directory.path() : current.path())});
    } else {
      EXPECT_EQ(status, RUN_FAILED);
      EXPECT_EQ(out, "Fehler beim Ersetzen der Datei " + path + "!\n");
      EXPECT_EQ(read_file(path), UNSORTED);
      EXPECT_EQ(list_dir(listing_directory.path()), std::vector<std::string>{"LIST"});
    }
  }
  ASSERT_TRUE(SetCurrentDirectoryW(wide(dir_.path()).c_str()));
}

// The listing's named streams (a download's Zone.Identifier, say) are kept
// by the sorted listing; where the current directory's file system cannot
// keep them on the temporary file, the run stops with the listing as it was
// (the replace message: the sorted file takes them beside the listing).
TEST_F(FileSystems, NamedStreamsAreKept) {
  const std::string zone = "[ZoneTransfer]\r\nZoneId=3\r\n";
  for (const bool temp_without_streams : {false, true}) {
    SCOPED_TRACE(temp_without_streams ? "temporary file on FAT" : "NTFS");
    ScratchDir scratch;
    ScratchDir streams;
    ASSERT_TRUE(SetCurrentDirectoryW(wide(scratch.path()).c_str()));
    state_ = Fake();
    state_.stream_dir = wide(streams.path());
    state_.temp_without_streams = temp_without_streams;
    write_file(scratch.at("LIST"), UNSORTED);
    auto index_of = [&](const std::string& name) {
      HANDLE file = CreateFileW(wide(scratch.at(name)).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
      const ULONGLONG index = file_index(file);
      CloseHandle(file);
      return std::to_string(index);
    };
    write_file(streams.at(index_of("LIST") + "-Zone.Identifier"), zone);
    std::string out;
    if (!temp_without_streams) {
      EXPECT_EQ(run(&out), RUN_OK);
      EXPECT_EQ(out, SUCCESS);
      EXPECT_EQ(read_file(scratch.at("LIST")), SORTED);
      EXPECT_EQ(read_file(streams.at(index_of("LIST") + "-Zone.Identifier")), zone);
      EXPECT_EQ(read_file(streams.at(index_of("LIST.BAK") + "-Zone.Identifier")), zone);
    } else {
      EXPECT_EQ(run(&out), RUN_FAILED);
      EXPECT_EQ(out, REPLACE_ERROR);
      EXPECT_EQ(read_file(scratch.at("LIST")), UNSORTED);
    }
  }
  ASSERT_TRUE(SetCurrentDirectoryW(wide(dir_.path()).c_str()));
}

// A compressed listing is sorted into a compressed file, and the sorted
// file keeps the listing's creation time and is marked for the next backup
// (archive); where the temporary file's file system cannot compress (FAT),
// the run stops with the listing as it was (the replace message).
TEST_F(FileSystems, CompressionAndCreationTimeAreKept) {
  const LONGLONG created = 125000000000000000LL;  // in the year 1997
  for (const Volume* system : {&NTFS, &FAT}) {
    SCOPED_TRACE(system->name);
    CaseDirectory scratch(this);
    state_.system = *system;
    state_.listing_compressed = true;
    state_.listing_created = created;
    write_file(scratch.at("LIST"), UNSORTED);
    ASSERT_TRUE(SetFileAttributesW(wide(scratch.at("LIST")).c_str(), FILE_ATTRIBUTE_HIDDEN));
    std::string out;
    if (system == &NTFS) {
      EXPECT_EQ(run(&out), RUN_OK);
      EXPECT_EQ(out, SUCCESS);
      EXPECT_EQ(read_file(scratch.at("LIST")), SORTED);
      bool temp_compressed = false;
      for (HANDLE h : state_.compressed) temp_compressed |= state_.names[h] == L"ZORVEK.$$$";
      EXPECT_TRUE(temp_compressed);
      EXPECT_EQ(state_.temp_created, created);
      EXPECT_EQ(state_.temp_attributes, DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE});
    } else {
      EXPECT_EQ(run(&out), RUN_FAILED);
      EXPECT_EQ(out, REPLACE_ERROR);
      EXPECT_EQ(read_file(scratch.at("LIST")), UNSORTED);
    }
    SetFileAttributesW(wide(scratch.at("LIST")).c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

// Files are told apart by their 128-bit id (FILE_ID_INFO), which ReFS
// keeps unique where the 64-bit index is not; without it, by the index.
TEST_F(FileSystems, FileIdentity) {
  write_file(dir_.at("A"), "a");
  write_file(dir_.at("B"), "b");
  const std::unique_ptr<FileSystem> file_system = new_system_file_system();
  FileSystem& fs = *file_system;
  Directory directory;
  ASSERT_EQ(fs.open_directory(dir_.path().c_str(), &directory), 0);
  auto states = [&](FileState* a, FileState* a_again, FileState* b) {
    ASSERT_EQ(fs.state_at(directory, "A", false, a), 0);
    ASSERT_EQ(fs.state_at(directory, "A", false, a_again), 0);
    ASSERT_EQ(fs.state_at(directory, "B", false, b), 0);
  };
  FileState a;
  FileState a_again;
  FileState b;
  state_.id_high_of_b = 0x1234;
  states(&a, &a_again, &b);
  EXPECT_EQ(a.inode, b.inode);
  EXPECT_TRUE(same_file(a, a_again));
  EXPECT_FALSE(same_file(a, b));
  state_ = Fake();
  state_.no_file_id_information = true;
  states(&a, &a_again, &b);
  EXPECT_TRUE(same_file(a, a_again));
  EXPECT_FALSE(same_file(a, b));
}

// A listing that another program is deleting when the run first looks at
// it is on its way out: it is refused as not there, left as it was, and not
// waited for; a read-only listing whose attribute cannot be taken off is
// refused by the classic rename at once, without waiting.
TEST_F(FileSystems, WhatIsWaitedForAndWhatIsNot) {
  write_file(dir_.at("LIST"), UNSORTED);
  state_.busy_opens[L"LIST"] = 2;
  state_.busy_status = STATUS_DELETE_PENDING;
  std::string out;
  EXPECT_EQ(run(&out), RUN_FAILED);
  EXPECT_EQ(out, "Die Datei LIST existiert nicht oder kann nicht gelesen werden!\n");
  EXPECT_EQ(state_.pauses, 0);
  EXPECT_EQ(read_file(dir_.at("LIST")), UNSORTED);

  ScratchDir other;
  ASSERT_TRUE(SetCurrentDirectoryW(wide(other.path()).c_str()));
  write_file(other.at("LIST"), UNSORTED);
  ASSERT_TRUE(SetFileAttributesW(wide(other.at("LIST")).c_str(), FILE_ATTRIBUTE_READONLY));
  state_ = Fake();
  state_.system = NTFS_LEGACY;
  state_.read_only_stays = true;
  state_.legacy_rename_denials = -1;  // as for any read-only target
  EXPECT_EQ(run(&out), RUN_FAILED);
  EXPECT_EQ(out, SHOWN_THEN_REPLACE_ERROR);
  EXPECT_EQ(state_.pauses, 0);
  EXPECT_EQ(read_file(other.at("LIST")), UNSORTED);
  SetFileAttributesW(wide(other.at("LIST")).c_str(), FILE_ATTRIBUTE_NORMAL);
  ASSERT_TRUE(SetCurrentDirectoryW(wide(dir_.path()).c_str()));
}

// Owners and access control lists as NTFS keeps them (wine keeps none, so
// these rules are checked through the fake on every build): each file the
// run creates is the runner's, with a protected list of the runner alone;
// the listing's list reaches a file only once no name in the current
// directory leads to it, and only when the file is complete; a backup copy
// (a share without hard links) gets it under a private name, before it is
// the backup; the sorted listing and the backup end with the listing's
// list, protected or inheriting as it was.
TEST_F(FileSystems, AccessListsAsNtfsKeepsThem) {
  const std::wstring other_user = L"S-1-5-21-1-2-3-1001";
  for (const Volume* system : {&NTFS, &NTFS_LEGACY, &SMB}) {
    for (const bool is_protected : {true, false}) {
      SCOPED_TRACE(std::string(system->name) +
                   (is_protected ? ", protected list" : ", inherited entries"));
      CaseDirectory scratch(this);
      state_.system = *system;
      keep_security(scratch.path());
      // An elevated run: new objects would be the administrators' but for
      // the owner the run gives them.
      state_.default_owner = L"BA";
      write_file(scratch.at("LIST"), UNSORTED);
      const std::wstring own_entries =
          L"(A;;FA;;;" + state_.runner_sid + L")(A;;FR;;;" + other_user + L")";
      const std::wstring listing_dacl =
          is_protected ? L"D:P" + own_entries
                       : L"D:AI" + own_entries + entries_of(DIRECTORY_DACL, true);
      state_.dacls[index_of_path(scratch.at("LIST"))] = listing_dacl;
      std::string out;
      EXPECT_EQ(run(&out), RUN_OK);
      EXPECT_EQ(out, SUCCESS);
      ASSERT_FALSE(state_.created_security.empty());
      for (const auto& [name, security] : state_.created_security) {
        EXPECT_EQ(security, normal_sddl(L"O:" + state_.runner_sid + L"D:P(A;;FA;;;" +
                                        state_.runner_sid + L")"))
            << name;
      }
      const ULONGLONG backup = index_of_path(scratch.at("LIST.BAK"));
      int opened_up = 0;
      for (const Fake::AccessChange& change : state_.access_changes) {
        if (change.dacl == private_dacl()) continue;
        ++opened_up;
        EXPECT_FALSE(change.named_in_current) << change.opened_as;
        EXPECT_EQ(change.size, static_cast<LONGLONG>(UNSORTED.size())) << change.opened_as;
        if (change.index == backup) {  // a copy of the old listing
          EXPECT_FALSE(change.backup_named);
          EXPECT_EQ(change.opened_as.rfind(L"ZORVEK.$$$.", 0), 0u) << change.opened_as;
        }
      }
      // With hard links the sorted file alone; without, also the copy of
      // the old listing.
      EXPECT_EQ(opened_up, system->link_refusal == 0 ? 1 : 2);
      EXPECT_EQ(normal_sddl(state_.dacls[index_of_path(scratch.at("LIST"))]),
                normal_sddl(listing_dacl));
      EXPECT_EQ(normal_sddl(state_.dacls[backup]), normal_sddl(listing_dacl));
    }
  }
}

// A run that fails after the sorted file was given the listing's list
// (the classic rename refused for good) leaves it under ZORVEK.$$$ in the
// current directory private again, before the name comes back.
TEST_F(FileSystems, LeftoverIsPrivateAgain) {
  keep_security(dir_.path());
  state_.system = NTFS_LEGACY;
  state_.legacy_rename_denials = -1;
  write_file(dir_.at("LIST"), UNSORTED);
  state_.dacls[index_of_path(dir_.at("LIST"))] =
      L"D:P(A;;FA;;;" + state_.runner_sid + L")(A;;FR;;;WD)";
  std::string out;
  EXPECT_EQ(run(&out), RUN_FAILED);
  EXPECT_EQ(out, SHOWN_THEN_REPLACE_ERROR);
  EXPECT_EQ(read_file(dir_.at("LIST")), UNSORTED);
  const ULONGLONG leftover = index_of_path(dir_.at(testing::TEMP));
  EXPECT_EQ(read_file(dir_.at(testing::TEMP)), SORTED);
  EXPECT_EQ(normal_sddl(state_.dacls[leftover]), private_dacl());
  // It had the listing's list while it lay beside the listing alone.
  bool opened_up = false;
  for (const Fake::AccessChange& change : state_.access_changes) {
    if (change.index != leftover) continue;
    if (change.dacl != private_dacl()) {
      opened_up = true;
      EXPECT_FALSE(change.named_in_current);
    } else {
      EXPECT_TRUE(opened_up);
    }
  }
  EXPECT_TRUE(opened_up);
}

// Behind a ZORVEK.$$$ that a live run holds, a run waits without limit only
// when nobody but the runner could have opened and locked the file: its
// owner is the runner (the owner SID against the process token's user) and
// its access list allows no one else anything, as a run makes its file.
// Behind another user's file, one of the runner's that others may open, or
// one whose owner cannot be read, the wait lasts about three seconds, then
// the temporary-file message with the listing unchanged. A file system that
// keeps no owners or access lists (FAT: no FILE_PERSISTENT_ACLS) lets anyone
// open any file, so there the wait is bounded too. The case "as wine
// answers" asks wine itself for the owner and list of a file this process
// made.
TEST_F(FileSystems, WaitsAreBoundedBehindOtherUsersRuns) {
  struct Case {
    const char* name;
    const Volume* system;
    bool kept_by_fake;
    const wchar_t* owner;  // SDDL SID, or null for the runner
    bool runner_only;      // an access list of the runner alone, else the directory's
    bool owner_unknown;
    bool waits_for_ever;
  };
  const Case cases[] = {
      {"the runner's own run", &NTFS, true, nullptr, true, false, true},
      {"the runner's file that others may open", &NTFS, true, nullptr, false, false, false},
      {"the runner's own file, as wine answers", &NTFS, false, nullptr, false, false, false},
      {"another user's run", &NTFS, true, L"S-1-5-21-1-2-3-1001", true, false, false},
      {"an administrators' run", &NTFS, true, L"BA", true, false, false},
      {"an owner that cannot be read", &NTFS, true, nullptr, true, true, false},
      {"another user's run on a share", &SMB, true, L"S-1-5-21-1-2-3-1001", true, false, false},
      {"FAT, which keeps no owners", &FAT, true, nullptr, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaseDirectory scratch(this);
    state_.system = *c.system;
    if (c.kept_by_fake) keep_security(scratch.path());
    state_.owner_unknown = c.owner_unknown;
    write_file(scratch.at("LIST"), UNSORTED);
    // Another run's file, its lock taken.
    HANDLE held = CreateFileW(wide(scratch.at(testing::TEMP)).c_str(),
                              GENERIC_READ | GENERIC_WRITE | DELETE,
                              FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(RUN_LOCK_OFFSET);
    at.OffsetHigh = static_cast<DWORD>(RUN_LOCK_OFFSET >> 32);
    ASSERT_TRUE(LockFileEx(held, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at));
    if (c.owner != nullptr) {
      state_.owners[index_of_path(scratch.at(testing::TEMP))] = std::wstring(L"O:") + c.owner;
    }
    if (c.runner_only) {
      state_.dacls[index_of_path(scratch.at(testing::TEMP))] =
          L"D:P(A;;FA;;;" + state_.runner_sid + L")";
    }
    // The other run ends a while later (the pauses of a bounded wait are
    // the fake's, and take no time).
    std::atomic<bool> done{false};
    std::thread other_run([&] {
      for (int i = 0; i < 50 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      CloseHandle(held);
    });
    std::string out;
    const RunStatus status = run(&out);
    done = true;
    other_run.join();
    if (c.waits_for_ever) {
      EXPECT_EQ(status, RUN_OK);
      EXPECT_EQ(out, SUCCESS);
      EXPECT_EQ(read_file(scratch.at("LIST")), SORTED);
      EXPECT_EQ(state_.paused_ms, 0u);
    } else {
      EXPECT_EQ(status, RUN_FAILED);
      EXPECT_EQ(out, CANNOT_CREATE_TEMP);
      EXPECT_EQ(read_file(scratch.at("LIST")), UNSORTED);
      EXPECT_EQ(state_.paused_ms, 3000u);
    }
  }
}

// FAT finds a file by its 8.3 alias too ("Naming Files, Paths, and
// Namespaces": "Long file name.txt" is also LONGFI~1.TXT). A listing named
// by its alias, in any case, is replaced under its long name, and the
// backup is named after the long name; a rename onto the alias, which on
// FAT would leave the sorted file under the alias and lose the long name,
// never happens.
TEST_F(FileSystems, ShortNamesOnFat) {
  for (const char* typed : {"LONGFI~1.TXT", "longfi~1.txt"}) {
    SCOPED_TRACE(typed);
    CaseDirectory scratch(this);
    state_.system = FAT;
    state_.short_name = L"LONGFI~1.TXT";
    state_.long_name = L"Long file name.txt";
    write_file(scratch.at("Long file name.txt"), UNSORTED);
    std::string out;
    EXPECT_EQ(run_on(typed, &out), RUN_OK);
    EXPECT_EQ(out, "Sicherungskopie: Long file name.BAK\n");
    EXPECT_EQ(state_.short_name_targets, 0);
    EXPECT_EQ(list_dir(scratch.path()),
              (std::vector<std::string>{"Long file name.BAK", "Long file name.txt"}));
    EXPECT_EQ(read_file(scratch.at("Long file name.txt")), SORTED);
    EXPECT_EQ(read_file(scratch.at("Long file name.BAK")), UNSORTED);
  }
}

}  // namespace
}  // namespace zorvek
