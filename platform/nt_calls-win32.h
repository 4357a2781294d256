// The system calls that the Windows file-system primitives and file I/O
// make (platform/file_system.h, file_io.h, file_access.h, unique_fd.h),
// reached through one table of function pointers. Those sources never call
// these functions by name; a test can put functions of its own into the
// table and so answer as a file system that this machine does not have
// would (NTFS's POSIX-semantics rename, FAT's missing hard links, a share's
// answers, a sharing violation from another program at a chosen moment,
// the access control lists and owners of files that wine does not keep, a
// failed lock, read, write or flush).
//
// Information classes are plain numbers here (FILE_INFORMATION_CLASS lacks
// the newer ones), named by the constants below.
#ifndef ZORVEK_PLATFORM_NT_CALLS_WIN32_H_
#define ZORVEK_PLATFORM_NT_CALLS_WIN32_H_

#ifdef _WIN32

#include <windows.h>
#include <aclapi.h>
#include <winternl.h>

namespace zorvek {

// Information classes of NtQueryInformationFile and NtSetInformationFile.
inline constexpr ULONG INFO_BASIC = 4;
inline constexpr ULONG INFO_STANDARD = 5;
inline constexpr ULONG INFO_INTERNAL = 6;
inline constexpr ULONG INFO_RENAME = 10;
inline constexpr ULONG INFO_LINK = 11;
inline constexpr ULONG INFO_DISPOSITION = 13;
inline constexpr ULONG INFO_STREAM = 22;
inline constexpr ULONG INFO_COMPRESSION = 28;
inline constexpr ULONG INFO_ATTRIBUTE_TAG = 35;
inline constexpr ULONG INFO_ID = 59;
inline constexpr ULONG INFO_RENAME_EX = 65;
inline constexpr ULONG INFO_END_OF_FILE = 20;
// Information class of NtQueryVolumeInformationFile.
inline constexpr ULONG VOLUME_ATTRIBUTE = 5;

// Flags of FileRenameInformationEx.
inline constexpr ULONG RENAME_REPLACE_IF_EXISTS = 0x1;
inline constexpr ULONG RENAME_POSIX_SEMANTICS = 0x2;
inline constexpr ULONG RENAME_IGNORE_READONLY_ATTRIBUTE = 0x40;

// FILE_LINK_INFORMATION and FILE_RENAME_INFORMATION(_EX) share this layout.
struct NameInformation {
  ULONG flags;  // ReplaceIfExists (a BOOLEAN) or the Ex flags
  HANDLE root_directory;
  ULONG name_length;  // in bytes
  WCHAR name[1];
};

// The calls, with the system's own signatures (the information class as a
// number).
struct NtCalls {
  NTSTATUS(NTAPI* create_file)(HANDLE* handle, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                               IO_STATUS_BLOCK* io, LARGE_INTEGER* allocation, ULONG file_attributes,
                               ULONG share, ULONG disposition, ULONG options, void* ea,
                               ULONG ea_length);
  NTSTATUS(NTAPI* query_information)(HANDLE file, IO_STATUS_BLOCK* io, void* info, ULONG length,
                                     ULONG info_class);
  NTSTATUS(NTAPI* set_information)(HANDLE file, IO_STATUS_BLOCK* io, void* info, ULONG length,
                                   ULONG info_class);
  NTSTATUS(NTAPI* query_volume)(HANDLE file, IO_STATUS_BLOCK* io, void* info, ULONG length,
                                ULONG info_class);
  NTSTATUS(NTAPI* flush)(HANDLE file, IO_STATUS_BLOCK* io);
  DWORD(WINAPI* final_path)(HANDLE file, wchar_t* path, DWORD length, DWORD flags);
  BOOL(WINAPI* device_control)(HANDLE file, DWORD code, void* in, DWORD in_size, void* out,
                               DWORD out_size, DWORD* returned, OVERLAPPED* overlapped);
  // A file's owner and access control list (GetSecurityInfo,
  // SetSecurityInfo: the calls Microsoft names for files, which apply the
  // rules of inheritance), and who this process runs as
  // (GetTokenInformation).
  DWORD(WINAPI* get_security)(HANDLE object, SE_OBJECT_TYPE type, SECURITY_INFORMATION what,
                              PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                              PSECURITY_DESCRIPTOR* descriptor);
  DWORD(WINAPI* set_security)(HANDLE object, SE_OBJECT_TYPE type, SECURITY_INFORMATION what,
                              PSID owner, PSID group, PACL dacl, PACL sacl);
  BOOL(WINAPI* token_information)(HANDLE token, TOKEN_INFORMATION_CLASS kind, void* info,
                                  DWORD length, DWORD* returned);
  // The process's own token, for token_information (OpenProcessToken).
  BOOL(WINAPI* open_process_token)(HANDLE process, DWORD access, HANDLE* token);
  // Opening by path, for what is named by a path rather than relative to a
  // held directory (CreateFileW), and a path made full against the current
  // directory (GetFullPathNameW).
  HANDLE(WINAPI* open_path)(const wchar_t* path, DWORD access, DWORD share,
                            SECURITY_ATTRIBUTES* security, DWORD disposition, DWORD flags,
                            HANDLE template_file);
  DWORD(WINAPI* full_path)(const wchar_t* path, DWORD length, wchar_t* buffer,
                           wchar_t** file_part);
  // Reading, writing and flushing an open file (ReadFile, WriteFile,
  // FlushFileBuffers).
  BOOL(WINAPI* read)(HANDLE file, void* buffer, DWORD length, DWORD* got,
                     OVERLAPPED* overlapped);
  BOOL(WINAPI* write)(HANDLE file, const void* buffer, DWORD length, DWORD* written,
                      OVERLAPPED* overlapped);
  BOOL(WINAPI* flush_buffers)(HANDLE file);
  // Moving an open file's position, and ending the file there
  // (SetFilePointerEx, SetEndOfFile).
  BOOL(WINAPI* seek)(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* position, DWORD from);
  BOOL(WINAPI* set_end)(HANDLE file);
  // Closing a handle, and a second handle of the same open file
  // (CloseHandle, DuplicateHandle).
  BOOL(WINAPI* close)(HANDLE handle);
  BOOL(WINAPI* duplicate)(HANDLE from_process, HANDLE handle, HANDLE to_process, HANDLE* copy,
                          DWORD access, BOOL inherit, DWORD options);
  // A byte-range lock (LockFileEx).
  BOOL(WINAPI* lock)(HANDLE file, DWORD flags, DWORD reserved, DWORD length_low,
                     DWORD length_high, OVERLAPPED* overlapped);
  // What an open handle is: its identity and attributes
  // (GetFileInformationByHandle), a class of information about it, a
  // directory's entries among them (GetFileInformationByHandleEx), and its
  // kind: a file on a disk, a device, a pipe (GetFileType).
  BOOL(WINAPI* file_information)(HANDLE file, BY_HANDLE_FILE_INFORMATION* info);
  BOOL(WINAPI* file_information_ex)(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, void* info,
                                    DWORD length);
  DWORD(WINAPI* file_type)(HANDLE file);
  // Two names compared as the file system compares them, case aside
  // (CompareStringOrdinal).
  int(WINAPI* compare_ordinal)(const wchar_t* a, int a_length, const wchar_t* b, int b_length,
                               BOOL ignore_case);
  // The pause between two tries of an operation another program stands in
  // the way of.
  void (*sleep)(DWORD milliseconds);
};

// The table the primitives use; the system's own calls unless a test put
// others in. Not thread-safe to change while a run is under way.
NtCalls& nt_calls();

// The system's own calls, for a test's functions to pass on to.
const NtCalls& system_nt_calls();

}  // namespace zorvek

#endif  // _WIN32
#endif  // ZORVEK_PLATFORM_NT_CALLS_WIN32_H_
