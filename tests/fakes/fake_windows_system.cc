/*
 * Swaps a set of fake functions into the nt_calls() table so tests can imitate file-system
 * behaviour that the real calls do not show. Every fake reads and updates one shared Fake state,
 * reached through a file-scope pointer, and sends whatever it does not alter to system_nt_calls().
 * install_fake_windows_system must run before any fake is called, and remove_fake_windows_system
 * restores the table. Opens record each handle's name in fake->names, and later queries, sets,
 * flushes and injected failures choose their handles by that name. Owners, access lists and named
 * streams are kept outside the real files: lists as SDDL text keyed by file index, streams as
 * files in stream_dir.
 */
#include "tests/fakes/fake_windows_system.h"

#include <sddl.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "platform/nt_calls-win32.h"

namespace zorvek::testing {

// Queries the internal index through the real call, so it bypasses fake_query. Its status is
// ignored, so a failed query gives 0.
ULONGLONG file_index(HANDLE file) {
  ULONGLONG index = 0;
  IO_STATUS_BLOCK io;
  system_nt_calls().query_information(file, &io, &index, sizeof index, INFO_INTERNAL);
  return index;
}

// The "AI" flag marks the list as auto-inherited, and each entry carries the ID flag, so
// entries_of(DIRECTORY_DACL, true) returns the whole list.
const wchar_t DIRECTORY_DACL[] = L"D:AI(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)";

// The text buffer comes from the conversion call and is freed with LocalFree once copied. On
// failure the result is empty.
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

// Parses the text and writes it back, keeping only the owner and DACL parts, so two spellings of
// one list compare equal. Unparsable input gives "invalid " plus the input, which never equals a
// normalised result.
std::wstring normal_sddl(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return L"invalid " + sddl;
  }
  const std::wstring result =
      sddl_of(descriptor, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
  // The descriptor is allocated by the parsing call and must be freed with LocalFree.
  LocalFree(descriptor);
  return result;
}

// Keeps the entries in their original order and drops the "D:" prefix and its flags. For example,
// "D:AI(A;ID;FA;;;BA)(A;;FA;;;S)" with inherited false gives "(A;;FA;;;S)".
std::wstring entries_of(const std::wstring& dacl, bool inherited) {
  std::wstring kept;
  for (size_t open = dacl.find(L'('); open != std::wstring::npos;
       open = dacl.find(L'(', open + 1)) {
    const size_t close = dacl.find(L')', open);
    const std::wstring entry = dacl.substr(open, close - open + 1);
    // "(type;flags;...)": ID among the flags marks an inherited entry.
    const size_t flags = entry.find(L';') + 1;
    // The flags are the text between the first and second ';'. For "(A;ID;FA;;;BA)", flags is 3,
    // the next ';' is at 5, and flag_text is "ID".
    const std::wstring flag_text = entry.substr(flags, entry.find(L';', flags) - flags);
    if ((flag_text.find(L"ID") != std::wstring::npos) == inherited) kept += entry;
  }
  return kept;
}

// "P" protects the list from inheritance. The single entry gives the runner full access. The
// result is normalised so it compares directly with the lists the fake records.
std::wstring private_dacl(const Fake& fake) {
  return normal_sddl(L"D:P(A;;FA;;;" + fake.runner_sid + L")");
}

namespace {

// Null until install_fake_windows_system. Each function below dereferences it without a check.
Fake* fake = nullptr;

// UNICODE_STRING lengths count bytes and the buffer need not end in a null, so the length is
// converted to characters. A missing ObjectName gives an empty name.
std::wstring object_name(const OBJECT_ATTRIBUTES* attributes) {
  const UNICODE_STRING* name = attributes->ObjectName;
  return name ? std::wstring(name->Buffer, name->Length / sizeof(wchar_t)) : std::wstring();
}

// The comparison is exact and case-sensitive against the name the handle was opened by.
bool is_listing(HANDLE file) {
  auto it = fake->names.find(file);
  return it != fake->names.end() && it->second == L"LIST";
}

// A handle counts as encrypted if it was created encrypted, or if it is the listing while
// listing_encrypted is set.
bool is_encrypted(HANDLE file) {
  for (HANDLE h : fake->encrypted) {
    if (h == file) return true;
  }
  return fake->listing_encrypted && is_listing(file);
}

// Where the stream ":NAME:$DATA" of the file with index `index` is kept.
std::wstring stream_file(ULONGLONG index, const std::wstring& stream) {
  // Takes the text between the leading ':' and the next one. For index 17 and ":x:$DATA", end is
  // 2, and the result is stream_dir\17-x.
  const size_t end = stream.find(L':', 1);
  return fake->stream_dir + L"\\" + std::to_wstring(index) + L"-" + stream.substr(1, end - 1);
}

// Opens a stream of the file that `attributes` has for its root.
NTSTATUS open_stream(HANDLE* handle, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                     IO_STATUS_BLOCK* io, ULONG share, ULONG disposition, ULONG options) {
  // Checked only when the root handle was opened as ZORVEK.$$$. Streams of other files still open.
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
  // The caller's allocation size, file attributes and extended attributes are not passed on. The
  // stream file is created with normal attributes.
  return system_nt_calls().create_file(handle, access, &absolute, io, nullptr,
                                       FILE_ATTRIBUTE_NORMAL, share, disposition, options,
                                       nullptr, 0);
}

// FILE_STREAM_INFORMATION of `file`: its unnamed data and the streams kept
// for it.
NTSTATUS query_streams(HANDLE file, void* info, ULONG length) {
  // Stream files of this file start with its index and '-'. The starts-with test keeps "1-" from
  // matching "11-x".
  const std::wstring prefix = std::to_wstring(file_index(file)) + L"-";
  // The unnamed data stream is always listed first, even when no named stream exists.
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
    // Each entry is a 24-byte header (next offset, name length, then two 8-byte sizes, left zero
    // by resize) plus the name, rounded up to 8. For "::$DATA", 24 + 14 = 38 rounds up to 40.
    const size_t size = (24 + names[i].size() * sizeof(wchar_t) + 7) & ~size_t{7};
    buffer.resize(start + size);
    // A next offset of 0 on the last entry ends the chain.
    const ULONG next = i + 1 < names.size() ? static_cast<ULONG>(size) : 0;
    const ULONG name_length = static_cast<ULONG>(names[i].size() * sizeof(wchar_t));
    std::memcpy(&buffer[start], &next, 4);
    std::memcpy(&buffer[start + 4], &name_length, 4);
    std::memcpy(&buffer[start + 24], names[i].data(), name_length);
  }
  // The list is copied whole or not at all. A buffer too short for all entries receives nothing.
  if (buffer.size() > length) return STATUS_BUFFER_OVERFLOW;
  std::memcpy(info, buffer.data(), buffer.size());
  return STATUS_SUCCESS;
}

bool same_index_at(const std::wstring& path, ULONGLONG index) {
  // Opens the link itself rather than what it points to, with all sharing so open handles
  // elsewhere do not block the probe. A failed open counts as "not this file".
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
  // Falls back to the token's default owner, and to the runner when none is set.
  std::wstring owner =
      L"O:" + (fake->default_owner.empty() ? fake->runner_sid : fake->default_owner);
  std::wstring dacl = DIRECTORY_DACL;
  auto* descriptor = static_cast<PSECURITY_DESCRIPTOR>(attributes->SecurityDescriptor);
  if (descriptor != nullptr) {
    PSID sid = nullptr;
    BOOL defaulted = FALSE;
    // The descriptor's owner replaces the default only when it actually names a SID.
    if (GetSecurityDescriptorOwner(descriptor, &sid, &defaulted) && sid != nullptr) {
      owner = sddl_of(descriptor, OWNER_SECURITY_INFORMATION);
    }
    BOOL present = FALSE;
    PACL acl = nullptr;
    // A present DACL replaces the inherited directory list, even if the DACL pointer is null.
    if (GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted) && present) {
      dacl = sddl_of(descriptor, DACL_SECURITY_INFORMATION);
    }
  }
  // Keyed by file index rather than handle, so fake_get_security finds them through any later
  // handle to the same file.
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
  // The final TRUE makes the comparison ignore case, so any spelling of the short name reaches
  // long_name.
  if (!fake->short_name.empty() &&
      CompareStringOrdinal(name.c_str(), -1, fake->short_name.c_str(), -1, TRUE) == CSTR_EQUAL) {
    // FAT finds the file by its short name.
    name = fake->long_name;
  }
  UNICODE_STRING unicode_name;
  unicode_name.Buffer = name.data();
  unicode_name.Length = unicode_name.MaximumLength =
      static_cast<USHORT>(name.size() * sizeof(wchar_t));
  // Works on a copy so the caller's attributes are untouched. unicode_name points into `name`,
  // which lives until this function returns.
  OBJECT_ATTRIBUTES named = *attributes;
  named.ObjectName = &unicode_name;
  attributes = &named;
  // Looked up by the substituted name, so a busy long name also blocks opens through its short
  // name.
  auto busy = fake->busy_opens.find(name);
  // Sharing is not checked for an open that only looks at attributes; a
  // pending delete refuses every open.
  const bool checks_sharing =
      access & (FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_EXECUTE | DELETE |
                GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  // A count above 0 is used up one refusal at a time, -1 refuses for ever, and 0 lets opens
  // through. For example, busy_opens["LIST"] = 2 fails the next two data opens and passes the
  // third.
  if (busy != fake->busy_opens.end() && busy->second != 0 &&
      (checks_sharing || fake->busy_status != STATUS_SHARING_VIOLATION)) {
    if (busy->second > 0) --busy->second;
    return fake->busy_status;
  }
  // A name starting with ':' relative to a root is a stream of the root's file. It goes to the
  // stream emulation only when stream_dir is set.
  if (name.rfind(L":", 0) == 0 && !fake->stream_dir.empty()) {
    return open_stream(handle, access, attributes, io, share, disposition, options);
  }
  if (!fake->system.streams && name.find(L':') != std::wstring::npos) {
    return STATUS_OBJECT_NAME_INVALID;
  }
  // The encrypted attribute is stripped before the real create, and encryption is tracked in
  // fake->encrypted instead.
  const NTSTATUS status = system_nt_calls().create_file(
      handle, access, attributes, io, allocation, file_attributes & ~FILE_ATTRIBUTE_ENCRYPTED,
      share, disposition, options, ea, ea_length);
  if (NT_SUCCESS(status)) {
    fake->names[*handle] = name;
    // Handle values can be reused after a close, so an encryption mark left from an earlier handle
    // is cleared.
    std::erase(fake->encrypted, *handle);
    const bool in_plain_directory = fake->plain_directory != 0 &&
                                    attributes->RootDirectory != nullptr &&
                                    file_index(attributes->RootDirectory) == fake->plain_directory;
    // Only FILE_CREATE counts. Opens and overwrites in the plain directory do not.
    if (in_plain_directory && disposition == FILE_CREATE) ++fake->created_in_plain_directory;
    if (fake->efs && (file_attributes & FILE_ATTRIBUTE_ENCRYPTED) && !in_plain_directory) {
      fake->encrypted.push_back(*handle);
      fake->encrypted_in.push_back(file_index(attributes->RootDirectory));
    }
  }
  // Security is recorded only for creates that must make a new file.
  if (NT_SUCCESS(status) && fake->keep_security && disposition == FILE_CREATE) {
    record_created(*handle, name, attributes);
  }
  return status;
}

// The start of FILE_BASIC_INFORMATION: the creation, last access, last write and change times,
// then the attributes. times[0] is the creation time.
struct Basic {
  LARGE_INTEGER times[4];
  ULONG attributes;
};

NTSTATUS NTAPI fake_query(HANDLE file, IO_STATUS_BLOCK* io, void* info, ULONG length,
                          ULONG info_class) {
  if (info_class == INFO_STREAM && !fake->system.streams) return STATUS_INVALID_PARAMETER;
  if (info_class == INFO_STREAM && !fake->stream_dir.empty()) return query_streams(file, info, length);
  // Answers as FILE_ATTRIBUTE_TAG_INFORMATION: fixed attributes, then the chosen tag, whatever the
  // real file has.
  if (info_class == INFO_ATTRIBUTE_TAG && is_listing(file) && fake->listing_reparse_tag != 0) {
    auto* tag = static_cast<ULONG*>(info);
    tag[0] = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE;
    tag[1] = fake->listing_reparse_tag;
    return STATUS_SUCCESS;
  }
  if (info_class == INFO_ID && fake->no_file_id_information) return STATUS_INVALID_INFO_CLASS;
  // Answers as FILE_ID_INFORMATION: 8 bytes of volume serial (zero), then the 16-byte id. Its
  // lower half is the same fixed value for every file, and only "B" gets id_high_of_b in bytes 16
  // to 23.
  if (info_class == INFO_ID && fake->id_high_of_b != 0) {
    // Every file the same lower half; "B" differs in the upper one.
    auto* id = static_cast<unsigned char*>(info);
    std::memset(id, 0, 24);
    id[8] = 42;
    if (fake->names[file] == L"B") std::memcpy(id + 16, &fake->id_high_of_b, 8);
    return STATUS_SUCCESS;
  }
  const NTSTATUS status = system_nt_calls().query_information(file, io, info, length, info_class);
  // The adjustments apply only after the real query has filled the buffer successfully.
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
  // The buffer holds the NameInformation header followed by the name. `replace` goes into flags,
  // as the classic rename reads it.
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
  // Asks for DELETE with all sharing. If a holder did not allow delete sharing, this fails with a
  // sharing violation, which is returned as the target standing in the way.
  NTSTATUS status = system_open(info->root_directory, target, DELETE, &old);
  if (status == STATUS_SHARING_VIOLATION) return status;
  // The target exists. Any failure other than a sharing violation falls through to the plain
  // rename below.
  if (NT_SUCCESS(status)) {
    if (!(info->flags & RENAME_REPLACE_IF_EXISTS)) {
      CloseHandle(old);
      return STATUS_OBJECT_NAME_COLLISION;
    }
    // Static, so aside names stay unique across the whole test run: posix-replaced-1,
    // posix-replaced-2, and so on, in the target's directory.
    static int asides = 0;
    const std::wstring aside = L"posix-replaced-" + std::to_wstring(++asides);
    status = system_rename(old, info->root_directory, aside, FALSE);
    if (NT_SUCCESS(status)) {
      // Marks the moved target for deletion. The result is ignored, and the file goes when its
      // last handle closes.
      BOOLEAN disposition = TRUE;
      IO_STATUS_BLOCK io;
      system_nt_calls().set_information(old, &io, &disposition, sizeof disposition,
                                        INFO_DISPOSITION);
    }
    CloseHandle(old);
    // If moving the target aside failed, its status is returned and `file` is not renamed.
    if (!NT_SUCCESS(status)) return status;
  }
  // The target name is free now, so no replace is needed.
  status = system_rename(file, info->root_directory, target, FALSE);
  if (NT_SUCCESS(status)) {
    ++fake->renames_done;
    // Remembered so that a later link through a stale name can be redone in fake_set.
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
  // The name is read only for link and rename classes. For other classes `info` holds a different
  // structure.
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
    // The file the short name finds is deleted if it can be opened for DELETE. Failure here is
    // ignored.
    if (NT_SUCCESS(system_open(name_info->root_directory, fake->long_name, DELETE, &old))) {
      BOOLEAN disposition = TRUE;
      IO_STATUS_BLOCK delete_io;
      system_nt_calls().set_information(old, &delete_io, &disposition, sizeof disposition,
                                        INFO_DISPOSITION);
      CloseHandle(old);
    }
    // Always replaces, whatever the caller's flag said, and keeps the target exactly as given.
    return system_rename(file, name_info->root_directory, target, TRUE);
  }
  // Only recorded here. The set itself still goes on to the real call below.
  if (info_class == INFO_BASIC && fake->names[file] == L"ZORVEK.$$$") {
    fake->temp_created = static_cast<Basic*>(info)->times[0].QuadPart;
    fake->temp_attributes = static_cast<Basic*>(info)->attributes;
  }
  // Denied only when the request would clear read-only on the listing. Requests that keep the
  // attribute set pass.
  if (info_class == INFO_BASIC && fake->read_only_stays && is_listing(file) &&
      !(static_cast<Basic*>(info)->attributes & FILE_ATTRIBUTE_READONLY)) {
    return STATUS_ACCESS_DENIED;
  }
  // POSIX-semantics renames never reach the real call. They are refused, or emulated by
  // posix_rename.
  if (info_class == INFO_RENAME_EX) {
    if (!fake->system.posix_rename) return STATUS_INVALID_PARAMETER;
    return posix_rename(file, name_info);
  }
  // Like busy_opens: a positive count is used up, and -1 denies for ever. The denial applies only
  // to classic renames onto an existing "LIST".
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
  // Records the name given to the file for later link retries. The key is the file's index, looked
  // up after the set succeeds.
  if (NT_SUCCESS(status) && (info_class == INFO_LINK || info_class == INFO_RENAME)) {
    fake->latest_names[file_index(file)] = {name_info->root_directory, target};
  }
  // renames_done counts classic renames onto LIST here and every successful POSIX rename in
  // posix_rename. fake_flush uses it.
  if (NT_SUCCESS(status) && info_class == INFO_RENAME && target == L"LIST") ++fake->renames_done;
  return status;
}

NTSTATUS NTAPI fake_volume(HANDLE file, IO_STATUS_BLOCK* io, void* info, ULONG length,
                           ULONG info_class) {
  // Only FILE_FS_ATTRIBUTE_INFORMATION is faked. All other volume classes go to the real call.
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
  // Encryption is offered on every handle except the plain directory's, and only with efs.
  if (fake->efs && (fake->plain_directory == 0 || file_index(file) != fake->plain_directory)) {
    volume.attributes |= FILE_SUPPORTS_ENCRYPTION;
  }
  // The name length counts bytes and has no terminator, as the real structure gives it.
  volume.name_length = static_cast<ULONG>(wcslen(fake->system.volume_name) * sizeof(wchar_t));
  std::memcpy(volume.name, fake->system.volume_name, volume.name_length);
  // A short buffer receives a truncated structure, still with STATUS_SUCCESS.
  std::memcpy(info, &volume, std::min<size_t>(length, sizeof volume));
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI fake_flush(HANDLE file, IO_STATUS_BLOCK* io) {
  auto it = fake->names.find(file);
  // An empty name comes from an open relative to a root with no name of its own.
  if (it != fake->names.end() && it->second.empty()) {  // the directory, reopened
    ++fake->directory_flushes;
  }
  // Fails exactly once, the first flush after any counted rename. After that, failed_flushes is 1,
  // so later flushes pass.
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
  // Only the handle is remembered, and the file is not really compressed. fake_query then reports
  // the compressed attribute for this handle.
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
  // Only requests that include the owner are refused. A request for the DACL alone still succeeds.
  if ((what & OWNER_SECURITY_INFORMATION) && fake->owner_unknown) return ERROR_ACCESS_DENIED;
  const ULONGLONG index = file_index(object);
  std::wstring text;
  if (what & OWNER_SECURITY_INFORMATION) {
    auto it = fake->owners.find(index);
    // A file never created with keep_security on is the runner's, with the directory's inherited
    // list.
    text += it != fake->owners.end() ? it->second : L"O:" + fake->runner_sid;
  }
  if (what & DACL_SECURITY_INFORMATION) {
    auto it = fake->dacls.find(index);
    text += it != fake->dacls.end() ? it->second : std::wstring(DIRECTORY_DACL);
  }
  PSECURITY_DESCRIPTOR made = nullptr;
  // Owner and list text are joined and parsed as one descriptor. On a parse failure, the
  // conversion's own error is returned.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &made,
                                                            nullptr)) {
    return GetLastError();
  }
  BOOL defaulted = FALSE;
  BOOL present = FALSE;
  // The owner and DACL pointers point into `made`. They stay valid until the caller frees the
  // descriptor with LocalFree. Group and SACL are always null.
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
  // Only DACL changes are kept. An owner-only change is accepted and does nothing.
  if (!(what & DACL_SECURITY_INFORMATION)) return ERROR_SUCCESS;
  SECURITY_DESCRIPTOR given;
  InitializeSecurityDescriptor(&given, SECURITY_DESCRIPTOR_REVISION);
  // Wraps the given ACL in a descriptor of its own so it can be written as SDDL.
  SetSecurityDescriptorDacl(&given, TRUE, dacl, FALSE);
  const std::wstring listed = sddl_of(&given, DACL_SECURITY_INFORMATION);
  // Explicit entries come first. With the given "(A;;FA;;;S)(A;ID;FR;;;BU)", protected gives
  // "D:P(A;;FA;;;S)(A;ID;FR;;;BU)". Unprotected gives "D:AI(A;;FA;;;S)" followed by
  // DIRECTORY_DACL's entries, dropping the given inherited ones.
  const std::wstring result =
      (what & PROTECTED_DACL_SECURITY_INFORMATION)
          ? L"D:P" + entries_of(listed, false) + entries_of(listed, true)
          : L"D:AI" + entries_of(listed, false) + entries_of(DIRECTORY_DACL, true);
  const ULONGLONG index = file_index(object);
  fake->dacls[index] = result;
  LONGLONG size[3] = {};  // FILE_STANDARD_INFORMATION's sizes first
  IO_STATUS_BLOCK io;
  // The status is ignored. On failure the sizes stay zero, and size[1] is the end-of-file
  // position.
  system_nt_calls().query_information(object, &io, size, sizeof size, INFO_STANDARD);
  // The facts are taken at this moment: the index, the handle's name, the normalised list, whether
  // ZORVEK.$$$ in the current directory is this very file, whether LIST.BAK exists there, and the
  // file's size.
  fake->access_changes.push_back(
      {index, fake->names[object], normal_sddl(result),
       same_index_at(fake->current_directory + L"\\ZORVEK.$$$", index),
       GetFileAttributesW((fake->current_directory + L"\\LIST.BAK").c_str()) !=
           INVALID_FILE_ATTRIBUTES,
       size[1]});
  return ERROR_SUCCESS;
}

void fake_sleep(DWORD milliseconds) {
  // Never really sleeps. It adds up the requested time and calls the hook with the 1-based pause
  // number.
  fake->paused_ms += milliseconds;
  ++fake->pauses;
  if (fake->on_pause) fake->on_pause(fake->pauses);
}

// True, with the error set and counted, when the call `call` on `file` is
// to fail.
bool fails(Fake::Call call, HANDLE file) {
  // Every caller passes a specific call, so failing == NONE means nothing fails.
  if (fake->failing != call) return false;
  if (!fake->failing_name.empty()) {
    auto it = fake->names.find(file);
    // With a name set, a handle the fake never saw opened does not fail.
    if (it == fake->names.end() || it->second != fake->failing_name) return false;
  }
  ++fake->failed_calls;
  SetLastError(fake->failing_error);
  return true;
}

// Opens by path as the system does, remembering the path's last component
// as the handle's name.
HANDLE WINAPI fake_open_path(const wchar_t* path, DWORD access, DWORD share,
                             SECURITY_ATTRIBUTES* security, DWORD disposition, DWORD flags,
                             HANDLE template_file) {
  const std::wstring whole = path;
  // Either slash counts, and a path with none is its own name.
  const size_t slash = whole.find_last_of(L"\\/");
  const std::wstring name = slash == std::wstring::npos ? whole : whole.substr(slash + 1);
  // Matched by name, since no handle exists yet. A failing open records no name.
  if (fake->failing == Fake::Call::OPEN_PATH &&
      (fake->failing_name.empty() || fake->failing_name == name)) {
    ++fake->failed_calls;
    SetLastError(fake->failing_error);
    return INVALID_HANDLE_VALUE;
  }
  const HANDLE opened = system_nt_calls().open_path(path, access, share, security, disposition,
                                                    flags, template_file);
  // The recorded name lets fails and is_listing pick this handle later.
  if (opened != INVALID_HANDLE_VALUE) fake->names[opened] = name;
  return opened;
}

BOOL WINAPI fake_read(HANDLE file, void* buffer, DWORD length, DWORD* got,
                      OVERLAPPED* overlapped) {
  if (fails(Fake::Call::READ, file)) return FALSE;
  return system_nt_calls().read(file, buffer, length, got, overlapped);
}

BOOL WINAPI fake_write(HANDLE file, const void* buffer, DWORD length, DWORD* written,
                       OVERLAPPED* overlapped) {
  if (fails(Fake::Call::WRITE, file)) return FALSE;
  return system_nt_calls().write(file, buffer, length, written, overlapped);
}

BOOL WINAPI fake_flush_buffers(HANDLE file) {
  if (fails(Fake::Call::FLUSH_BUFFERS, file)) return FALSE;
  return system_nt_calls().flush_buffers(file);
}

BOOL WINAPI fake_close(HANDLE handle) {
  // The chosen error is captured before the close, which can change the last error. The handle is
  // closed either way, and then FALSE is returned with that error.
  const bool failing = fails(Fake::Call::CLOSE, handle);
  const DWORD error = GetLastError();
  const BOOL closed = system_nt_calls().close(handle);
  if (!failing) return closed;
  SetLastError(error);
  return FALSE;
}

BOOL WINAPI fake_lock(HANDLE file, DWORD flags, DWORD reserved, DWORD length_low,
                      DWORD length_high, OVERLAPPED* overlapped) {
  if (fails(Fake::Call::LOCK, file)) return FALSE;
  return system_nt_calls().lock(file, flags, reserved, length_low, length_high, overlapped);
}

BOOL WINAPI fake_file_information(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  if (fails(Fake::Call::FILE_INFORMATION, file)) return FALSE;
  return system_nt_calls().file_information(file, info);
}

BOOL WINAPI fake_file_information_ex(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, void* info,
                                     DWORD length) {
  // Only directory-listing classes can be made to fail. Other classes always pass through.
  const bool entries = kind == FileIdBothDirectoryInfo || kind == FileIdBothDirectoryRestartInfo;
  if (entries && fails(Fake::Call::DIRECTORY_ENTRIES, file)) return FALSE;
  return system_nt_calls().file_information_ex(file, kind, info, length);
}

DWORD WINAPI fake_file_type(HANDLE file) {
  if (fails(Fake::Call::FILE_TYPE, file)) return FILE_TYPE_UNKNOWN;
  return system_nt_calls().file_type(file);
}

BOOL WINAPI fake_open_process_token(HANDLE process, DWORD access, HANDLE* token) {
  if (fails(Fake::Call::PROCESS_TOKEN, nullptr)) return FALSE;
  return system_nt_calls().open_process_token(process, access, token);
}

}  // namespace

void install_fake_windows_system(Fake* state) {
  fake = state;
  // Only these entries are replaced. The fakes call system_nt_calls() rather than nt_calls(), so
  // they never call back into one another.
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
  calls.open_path = fake_open_path;
  calls.read = fake_read;
  calls.write = fake_write;
  calls.flush_buffers = fake_flush_buffers;
  calls.close = fake_close;
  calls.lock = fake_lock;
  calls.file_information = fake_file_information;
  calls.file_information_ex = fake_file_information_ex;
  calls.file_type = fake_file_type;
  calls.open_process_token = fake_open_process_token;
}

void remove_fake_windows_system() {
  // Restores the whole table from system_nt_calls(), which also undoes any other changes made to
  // nt_calls().
  nt_calls() = system_nt_calls();
  fake = nullptr;
}

}  // namespace zorvek::testing
