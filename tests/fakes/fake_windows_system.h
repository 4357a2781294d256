// A fake Windows system for the tests: the system calls of the file-system
// primitives (platform/nt_calls-win32.h) answered as the file systems that
// Windows machines have and wine does not imitate: NTFS with
// POSIX-semantics renames, the classic rename of FAT, older Windows and
// most shares, FAT without hard links, streams or journal and with 8.3
// aliases, and an SMB share; other programs that hold a file for a moment
// or for good; a flush that fails after the rename; a listing that is a
// cloud placeholder or encrypted; owners and access control lists as NTFS
// keeps them (wine keeps none); a chosen call (a lock, a read, a write, a
// flush, ...) that fails with a chosen error.
// The fake passes everything else on to the real calls (under wine, wine's),
// so the files are real files in a scratch directory.
#ifndef ZORVEK_TESTS_FAKES_FAKE_WINDOWS_SYSTEM_H_
#define ZORVEK_TESTS_FAKES_FAKE_WINDOWS_SYSTEM_H_

#include <windows.h>
#include <winternl.h>
#include <ntstatus.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zorvek::testing {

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

inline const Volume NTFS = {"NTFS", true, 0, true, L"NTFS"};
inline const Volume NTFS_LEGACY = {"NTFS before Windows 10", false, 0, true, L"NTFS"};
inline const Volume FAT = {"FAT32", false, STATUS_INVALID_PARAMETER, false, L"FAT32"};
inline const Volume EXFAT = {"exFAT", false, STATUS_INVALID_PARAMETER, false, L"exFAT"};
inline const Volume SMB = {"SMB share without links", false, STATUS_NOT_SUPPORTED, true, L"NTFS"};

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
  // A call that fails each time with the Windows error `failing_error`:
  // on a handle that was opened by the name `failing_name` (a path's last
  // component for OPEN_PATH), or on any handle when that is empty. The
  // failing close closes the handle all the same, as CloseHandle does.
  // Counted in failed_calls.
  enum class Call {
    NONE,
    OPEN_PATH,
    READ,
    WRITE,
    FLUSH_BUFFERS,
    CLOSE,
    LOCK,
    FILE_INFORMATION,
    DIRECTORY_ENTRIES,
    FILE_TYPE,
    PROCESS_TOKEN,
  };
  Call failing = Call::NONE;
  std::wstring failing_name;
  DWORD failing_error = 0;
  int failed_calls = 0;
};

// Puts the fake's calls into the table of platform/nt_calls-win32.h,
// answering from `state` (one test at a time), and takes them out again.
void install_fake_windows_system(Fake* state);
void remove_fake_windows_system();

// The file index of the open `file`.
ULONGLONG file_index(HANDLE file);

// The inherited entries every directory of the fake passes on to its files
// (administrators may do anything, users read), as NTFS shows them.
extern const wchar_t DIRECTORY_DACL[];

// The parts `what` of `descriptor` in SDDL, "" when it cannot be told.
std::wstring sddl_of(PSECURITY_DESCRIPTOR descriptor, SECURITY_INFORMATION what);
// `sddl` as the system writes it back (the same list, spelled one way).
std::wstring normal_sddl(const std::wstring& sddl);
// The entries "(...)" of a "D:..." list, with or without the inherited ones.
std::wstring entries_of(const std::wstring& dacl, bool inherited);
// The protected list of the runner alone, which each file a run creates
// starts with, as the fake writes it.
std::wstring private_dacl(const Fake& fake);

}  // namespace zorvek::testing

#endif  // ZORVEK_TESTS_FAKES_FAKE_WINDOWS_SYSTEM_H_
