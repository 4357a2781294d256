// Access on Windows: the discretionary access control list, copied through
// GetSecurityInfo and SetSecurityInfo as Microsoft asks for files (its
// entries, and its protection from inheritance; an unprotected list takes
// the inherited entries of the directory the file now lies in, the
// listing's, so the file looks to others as the listing did), and the
// attributes that a user sets on a file (read-only, hidden, system, not
// indexed). The owner stays the user who runs the tool, as for any file
// that user writes; changing it needs a privilege.
//
// What else a file has is kept too, so that nothing is silently dropped:
// its named streams (a download's Zone.Identifier, for one), its
// compression and its creation time. The archive attribute is set, as on
// every file that is written. Encryption is the file's from its creation
// (see FileSystem::create_private_at). Where the new file's file system
// cannot keep one of these, the copy fails.
//
// A file made private gets a protected list of the runner alone, the list
// every file the run creates starts with (PrivateSecurity).
#include "platform/file_access.h"

#include "platform/win32_internal-win32.h"

#include <ntstatus.h>
#include <winioctl.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/win32_support.h"

namespace zorvek {
namespace {

constexpr DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
constexpr size_t STREAM_BUFFER_SIZE = size_t{64} << 10;

// Opens the stream `name` (":NAME:$DATA") of the open file `file`.
NTSTATUS open_stream(HANDLE file, std::wstring name, ACCESS_MASK access, ULONG share,
                     ULONG disposition, UniqueFd* out) {
  UNICODE_STRING object_name;
  object_name.Buffer = name.data();
  object_name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &object_name, 0, file, nullptr);
  IO_STATUS_BLOCK io;
  HANDLE handle = nullptr;
  const NTSTATUS status = nt_calls().create_file(
      &handle, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
      disposition, FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (NT_SUCCESS(status)) out->reset(handle);
  return status;
}

// The names of the named streams of `file` (not its unnamed data). 0, or -1.
int named_streams(HANDLE file, std::vector<std::wstring>* names) {
  std::vector<unsigned char> buffer(4096);
  NTSTATUS status;
  for (;;) {
    IO_STATUS_BLOCK io;
    status = nt_calls().query_information(file, &io, buffer.data(),
                                          static_cast<ULONG>(buffer.size()), INFO_STREAM);
    if (status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL) break;
    if (buffer.size() >= (size_t{1} << 24)) break;
    buffer.resize(buffer.size() * 4);
  }
  // A file system without streams (FAT, most of what is not NTFS or ReFS)
  // has no named ones.
  if (status == STATUS_INVALID_PARAMETER || status == STATUS_NOT_IMPLEMENTED ||
      status == STATUS_INVALID_INFO_CLASS || status == STATUS_NOT_SUPPORTED ||
      status == STATUS_INVALID_DEVICE_REQUEST || status == STATUS_END_OF_FILE) {
    return 0;
  }
  if (!NT_SUCCESS(status)) return fail_status(status);
  for (size_t offset = 0;;) {
    const auto* entry = reinterpret_cast<const StreamInformation*>(buffer.data() + offset);
    std::wstring name(entry->name, entry->name_length / sizeof(wchar_t));
    if (!name.empty() && name != L"::$DATA") names->push_back(name);
    if (entry->next_entry_offset == 0) break;
    offset += entry->next_entry_offset;
    if (offset >= buffer.size()) break;
  }
  return 0;
}

// Copies every named stream of `from` to `to`.
int copy_streams(HANDLE from, HANDLE to) {
  std::vector<std::wstring> names;
  if (named_streams(from, &names) != 0) return -1;
  HeapArray<unsigned char> buffer;
  for (const std::wstring& name : names) {
    if (!buffer) buffer = allocate_array<unsigned char>(STREAM_BUFFER_SIZE);
    if (!buffer) {
      errno = ENOMEM;
      return -1;
    }
    UniqueFd source;
    UniqueFd copy;
    NTSTATUS status = open_stream(from, name, GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  FILE_OPEN, &source);
    if (NT_SUCCESS(status)) status = open_stream(to, name, GENERIC_WRITE, 0, FILE_OVERWRITE_IF, &copy);
    if (!NT_SUCCESS(status)) return fail_status(status);
    for (;;) {
      DWORD got = 0;
      if (!nt_calls().read(source.get(), buffer.get(), STREAM_BUFFER_SIZE, &got, nullptr)) {
        return fail_win32();
      }
      if (got == 0) break;
      for (DWORD done = 0; done < got;) {
        DWORD written = 0;
        if (!nt_calls().write(copy.get(), buffer.get() + done, got - done, &written, nullptr) ||
            written == 0) {
          return fail_win32();
        }
        done += written;
      }
    }
  }
  return 0;
}

}  // namespace

int copy_access(const UniqueFd& from, const UniqueFd& to) {
  IO_STATUS_BLOCK io;
  BasicInformation basic;
  NTSTATUS status =
      nt_calls().query_information(from.get(), &io, &basic, sizeof basic, INFO_BASIC);
  if (!NT_SUCCESS(status)) return fail_status(status);
  // Streams and compression first: the access and the read-only attribute
  // that come after may deny them.
  if (copy_streams(from.get(), to.get()) != 0) return -1;
  if (basic.attributes & FILE_ATTRIBUTE_COMPRESSED) {
    USHORT format = COMPRESSION_FORMAT_DEFAULT;
    DWORD returned = 0;
    if (!nt_calls().device_control(to.get(), FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0,
                         &returned, nullptr)) {
      return fail_win32();
    }
  }
  // The listing's list, protected from inheritance where it was; where it
  // was not, the new file inherits from its directory (the listing's, by
  // now) as the listing did.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD error = nt_calls().get_security(from.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, &dacl, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) {
    errno = errno_from_win32(error);
    return -1;
  }
  const std::unique_ptr<void, HLOCAL (*)(HLOCAL)> held(descriptor, LocalFree);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(descriptor, &control, &revision)) return fail_win32();
  const SECURITY_INFORMATION protection = (control & SE_DACL_PROTECTED)
                                              ? PROTECTED_DACL_SECURITY_INFORMATION
                                              : UNPROTECTED_DACL_SECURITY_INFORMATION;
  error = nt_calls().set_security(to.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | protection,
                                  nullptr, nullptr, dacl, nullptr);
  if (error != ERROR_SUCCESS) {
    errno = errno_from_win32(error);
    return -1;
  }
  // The creation time stays the listing's; the times of writing are the new
  // file's own (zero leaves a time as it is).
  BasicInformation kept = {};
  kept.creation_time = basic.creation_time;
  kept.attributes = (basic.attributes & KEPT_ATTRIBUTES) | FILE_ATTRIBUTE_ARCHIVE;
  status = nt_calls().set_information(to.get(), &io, &kept, sizeof kept, INFO_BASIC);
  return NT_SUCCESS(status) ? 0 : fail_status(status);
}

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

}  // namespace zorvek
