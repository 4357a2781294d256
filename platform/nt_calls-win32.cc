/*
 * Builds one table of pointers to the Windows calls the file code uses. The native ntdll calls are
 * found by name at run time, and the Win32 ones are taken from their entry points.
 * system_nt_calls() fills the table once, on first use. nt_calls() returns a changeable copy of
 * it, so entries can be replaced for the whole program while system_nt_calls() still gives the
 * real ones.
 */
#include "platform/nt_calls-win32.h"

namespace zorvek {
namespace {

// ntdll's functions, looked up by name: the import library lacks some, and
// the information class is taken as a number rather than an enum value.
template <typename Function>
Function ntdll_function(const char* name) {
  // ntdll is loaded in every Windows process, so no load is needed. The static keeps one handle
  // for each instantiation of the template.
  static const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(ntdll, name)));
}

void sleep_milliseconds(DWORD milliseconds) { Sleep(milliseconds); }

NtCalls make_system_calls() {
  NtCalls calls;
  // decltype gives the cast the member's exact pointer type. A name that ntdll lacks leaves the
  // entry null, because GetProcAddress returns null for it.
  calls.create_file = ntdll_function<decltype(calls.create_file)>("NtCreateFile");
  calls.query_information =
      ntdll_function<decltype(calls.query_information)>("NtQueryInformationFile");
  calls.set_information = ntdll_function<decltype(calls.set_information)>("NtSetInformationFile");
  calls.query_volume =
      ntdll_function<decltype(calls.query_volume)>("NtQueryVolumeInformationFile");
  calls.flush = ntdll_function<decltype(calls.flush)>("NtFlushBuffersFile");
  calls.final_path = GetFinalPathNameByHandleW;
  calls.device_control = DeviceIoControl;
  calls.get_security = GetSecurityInfo;
  calls.set_security = SetSecurityInfo;
  calls.token_information = GetTokenInformation;
  calls.open_process_token = OpenProcessToken;
  calls.open_path = CreateFileW;
  calls.full_path = GetFullPathNameW;
  calls.read = ReadFile;
  calls.write = WriteFile;
  calls.flush_buffers = FlushFileBuffers;
  calls.seek = SetFilePointerEx;
  calls.set_end = SetEndOfFile;
  calls.close = CloseHandle;
  calls.duplicate = DuplicateHandle;
  calls.lock = LockFileEx;
  calls.file_information = GetFileInformationByHandle;
  calls.file_information_ex = GetFileInformationByHandleEx;
  calls.file_type = GetFileType;
  calls.compare_ordinal = CompareStringOrdinal;
  calls.sleep = sleep_milliseconds;
  return calls;
}

}  // namespace

const NtCalls& system_nt_calls() {
  // A function-local static is built once, on the first call, and that first call is thread-safe.
  static const NtCalls calls = make_system_calls();
  return calls;
}

NtCalls& nt_calls() {
  // The copy is made on the first call. Changes made through this table never reach the one
  // returned by system_nt_calls().
  static NtCalls calls = system_nt_calls();
  return calls;
}

}  // namespace zorvek
