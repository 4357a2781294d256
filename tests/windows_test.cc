// End-to-end runs of zorvek.exe on what is Windows' own: the exit status,
// CR LF output, "/" options, backslash and drive paths, names outside
// ASCII, leftovers of the temporary file, runs taking turns, a listing held
// open by another program, and the attributes and access a listing keeps.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/win32_support.h"
#include "tests/end_to_end.h"

namespace zorvek {
namespace {

const std::string& UNSORTED = testing::CRLF_UNSORTED;
const std::string& SORTED = testing::CRLF_SORTED;


std::wstring wide(const std::string& text) { return wide_from_utf8(text.data(), text.size()); }

// Creates the temporary file at `path` with `access` as another run would,
// and takes that run's lock on it. The handle, or INVALID_HANDLE_VALUE.
HANDLE hold_as_another_run(const std::string& path, DWORD access) {
  HANDLE held = CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) return held;
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(RUN_LOCK_OFFSET);
  at.OffsetHigh = static_cast<DWORD>(RUN_LOCK_OFFSET >> 32);
  if (!LockFileEx(held, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
    CloseHandle(held);
    return INVALID_HANDLE_VALUE;
  }
  return held;
}

std::string success_out(const std::string& backup) {
  return "Sicherungskopie: " + backup + "\nSortierung erfolgreich.\n\n";
}

DWORD attributes(const std::string& path) { return GetFileAttributesW(wide(path).c_str()); }

// The DACL of `path` in SDDL, or "" when it cannot be read.
std::string dacl_of(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return "";
  }
  LPWSTR sddl = nullptr;
  std::string text;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl, nullptr)) {
    for (const wchar_t* c = sddl; *c; ++c) text += static_cast<char>(*c);
    LocalFree(sddl);
  }
  LocalFree(descriptor);
  return text;
}

bool set_dacl(const std::string& path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return false;
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  const DWORD result =
      SetNamedSecurityInfoW(wide(path).data(), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, dacl, nullptr);
  LocalFree(descriptor);
  return result == ERROR_SUCCESS;
}

// True when files keep the access control list set on them (wine keeps
// none: it shows every file with the same default list).
bool system_keeps_dacls(const std::string& probe_path, const std::string& sddl) {
  write_file(probe_path, "");
  const std::wstring wide_sddl(sddl.begin(), sddl.end());
  return set_dacl(probe_path, wide_sddl.c_str()) && dacl_of(probe_path) == sddl;
}

// The current user's SID in SDDL form.
std::string user_sid() {
  HANDLE token;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  unsigned char buffer[256];
  DWORD size = sizeof buffer;
  GetTokenInformation(token, TokenUser, buffer, size, &size);
  CloseHandle(token);
  LPWSTR text = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
  std::string sid;
  for (const wchar_t* c = text; *c; ++c) sid += static_cast<char>(*c);
  LocalFree(text);
  return sid;
}

// A failure is exit code 255, as on POSIX systems: batch files test it with
// "if errorlevel 1", which is true for codes of 1 and more only (-1 as a
// Windows exit code, 0xFFFFFFFF, would read as success there).
TEST(Windows, ExitStatusIs255OnFailure) {
  ScratchDir dir;
  EXPECT_EQ(run_tool_in(dir.path(), {}).exit_code, 255u);
  EXPECT_EQ(run_tool_in(dir.path(), {"/x"}).exit_code, 255u);
  EXPECT_EQ(run_tool_in(dir.path(), {"MISSING"}).exit_code, 255u);
  write_file(dir.at("LIST"), UNSORTED);
  EXPECT_EQ(run_tool_in(dir.path(), {"LIST"}).exit_code, 0u);
}

// The batch file's own test of a failure: "if errorlevel 1" after a failed
// run takes the failure's branch, after a successful one the other.
TEST(Windows, IfErrorlevelSeesTheFailure) {
  wchar_t self[MAX_PATH];
  const std::wstring program(self, GetModuleFileNameW(nullptr, self, MAX_PATH));
  wchar_t saved[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, saved);
  ASSERT_TRUE(SetCurrentDirectoryW(program.substr(0, program.find_last_of(L'\\')).c_str()));
  ScratchDir dir;
  write_file(dir.at("LIST"), UNSORTED);
  const std::wstring listing = wide(dir.at("LIST"));
  const int failed = _wsystem(L"zorvek.exe /x >NUL & if errorlevel 1 (exit 7) else (exit 3)");
  const int succeeded =
      _wsystem((L"zorvek.exe \"" + listing + L"\" >NUL & if errorlevel 1 (exit 7) else (exit 3)").c_str());
  SetCurrentDirectoryW(saved);
  EXPECT_EQ(failed, 7);
  EXPECT_EQ(succeeded, 3);
  EXPECT_EQ(read_file(dir.at("LIST")), SORTED);
}

// Standard output is Windows text: every line ends in CR LF, and a message
// without a line end has none.
TEST(Windows, OutputLinesEndInCrLf) {
  ScratchDir dir;
  write_file(dir.at("LIST"), UNSORTED);
  ToolRun run = run_tool_in(dir.path(), {"LIST"});
  EXPECT_EQ(run.raw_out, "Sicherungskopie: LIST.BAK\r\nSortierung erfolgreich.\r\n\r\n");
  run = run_tool_in(dir.path(), {"/?"});
  EXPECT_EQ(run.raw_out, "Unbekannte Option /?\r\n\r\n");
  std::string listing = " head\n";
  for (int i = 0; i < 4097; ++i) listing += "e" + std::to_string(5000 - i) + "\n";
  write_file(dir.at("MANY"), listing);
  run = run_tool_in(dir.path(), {"MANY"});
  EXPECT_EQ(run.raw_out, "Zuviele Eintr\x84ge (max. 4096)!");
}

struct PathCase {
  const char* name;
  std::string argument;  // as typed, relative to the scratch directory
  std::string listing;   // where the listing lies, relative to it
  std::string backup;    // the backup line's name
  std::string backup_at; // where the backup lies
};

// "\" and "/" both separate directories; a dot in a directory is never an
// extension's; a drive prefix is part of the directory, never of the name.
TEST(Windows, BackslashAndDrivePaths) {
  ScratchDir probe;
  const std::string drive = probe.path().substr(0, 2);  // "C:"
  ASSERT_EQ(drive[1], ':');
  const PathCase cases[] = {
      {"backslash", "my.dir\\LIST", "my.dir\\LIST", "my.dir\\LIST.BAK", "my.dir\\LIST.BAK"},
      {"slash", "my.dir/LIST", "my.dir\\LIST", "my.dir/LIST.BAK", "my.dir\\LIST.BAK"},
      {"both", "my.dir/sub\\INDEX.TXT", "my.dir\\sub\\INDEX.TXT", "my.dir/sub\\INDEX.BAK",
       "my.dir\\sub\\INDEX.BAK"},
      {"drive, current directory", drive + "LIST", "LIST", drive + "LIST.BAK", "LIST.BAK"},
      {"drive, extension", drive + "A.B", "A.B", drive + "A.BAK", "A.BAK"},
      {"drive and directory", drive + "my.dir\\LIST", "my.dir\\LIST", drive + "my.dir\\LIST.BAK",
       "my.dir\\LIST.BAK"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    testing::make_dir(dir.at("my.dir"));
    testing::make_dir(dir.at("my.dir\\sub"));
    write_file(dir.at(c.listing), UNSORTED);
    ToolRun run = run_tool_in(dir.path(), {c.argument});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, success_out(c.backup));
    EXPECT_EQ(read_file(dir.at(c.listing)), SORTED);
    EXPECT_EQ(read_file(dir.at(c.backup_at)), UNSORTED);
    EXPECT_FALSE(exists(dir.at(TEMP)));
  }
  // An absolute path with its drive, run from another directory.
  ScratchDir dir;
  ScratchDir elsewhere;
  write_file(dir.at("LIST"), UNSORTED);
  ToolRun run = run_tool_in(elsewhere.path(), {dir.at("LIST")});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, success_out(dir.at("LIST.BAK")));
  EXPECT_EQ(read_file(dir.at("LIST")), SORTED);
  EXPECT_TRUE(list_dir(elsewhere.path()).empty());
}

// Where a path's directory ends: a root keeps its separator in every form
// Windows has for one; the own name loses the dots and spaces at its end
// (not after "\\\\?\\", which takes a name exactly).
TEST(Windows, SplitPathKnowsWindowsRoots) {
  const struct {
    const char* path;
    const char* directory;
    const char* name;
  } cases[] = {
      {"LIST", ".", "LIST"},
      {"C:LIST", "C:.", "LIST"},
      {"C:\\LIST", "C:\\", "LIST"},
      {"\\LIST", "\\", "LIST"},
      {"C:\\dir\\LIST", "C:\\dir", "LIST"},
      {"\\\\server\\share\\LIST", "\\\\server\\share\\", "LIST"},
      {"\\\\server\\share\\dir\\LIST", "\\\\server\\share\\dir", "LIST"},
      {"\\\\?\\C:\\LIST", "\\\\?\\C:\\", "LIST"},
      {"\\\\.\\C:\\LIST", "\\\\.\\C:\\", "LIST"},
      {"\\\\?\\UNC\\server\\share\\LIST", "\\\\?\\UNC\\server\\share\\", "LIST"},
      {"\\\\?\\Volume{0a1b}\\LIST", "\\\\?\\Volume{0a1b}\\", "LIST"},
      {"dir/LIST. .", "dir", "LIST"},
      {"\\\\?\\C:\\LIST.", "\\\\?\\C:\\", "LIST."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string directory;
    std::string name;
    split_path(c.path, &directory, &name);
    EXPECT_EQ(directory, c.directory);
    EXPECT_EQ(name, c.name);
  }
}

// An option is shown with the character the user typed after the switch.
TEST(Windows, OptionWithACharacterOutsideAscii) {
  ScratchDir dir;
  const std::string a_umlaut = "\xc3\xa4";
  const ToolRun run = run_tool_in(dir.path(), {"/" + a_umlaut + "x"});
  EXPECT_EQ(run.exit_status, 255);
  EXPECT_EQ(run.out, "Unbekannte Option /" +
                         name_in_code_page(a_umlaut.data(), a_umlaut.size(), GetOEMCP()) +
                         "\n\n");
}

// Names reach the file API as typed, whatever their characters; messages
// show them in the console's code page (here redirected: the OEM one).
TEST(Windows, NamesOutsideAscii) {
  ScratchDir dir;
  const std::string name = "\xc3\x9c" "bersicht.txt";  // "Übersicht.txt"
  const std::string backup = "\xc3\x9c" "bersicht.BAK";
  write_file(dir.at(name), UNSORTED);
  ToolRun run = run_tool_in(dir.path(), {name});
  EXPECT_EQ(run.exit_status, 0);
  const std::string shown = name_in_code_page(backup.data(), backup.size(), GetOEMCP());
  EXPECT_EQ(run.out, success_out(shown));
  EXPECT_EQ(read_file(dir.at(name)), SORTED);
  EXPECT_EQ(read_file(dir.at(backup)), UNSORTED);
}

// A leftover ZORVEK.$$$ is removed as a name and a new file made; the file
// it was another name of keeps its bytes, and a program that holds it open
// sees none of the sorted listing.
TEST(Windows, LeftoverTemporaryFiles) {
  struct Leftover {
    const char* name;
    void (*make)(const ScratchDir&);
  };
  const Leftover leftovers[] = {
      {"a stale file", [](const ScratchDir& d) { write_file(d.at(TEMP), std::string(100000, 'x')); }},
      {"a read-only file", [](const ScratchDir& d) {
         write_file(d.at(TEMP), "old");
         ASSERT_TRUE(SetFileAttributesW(wide(d.at(TEMP)).c_str(), FILE_ATTRIBUTE_READONLY));
       }},
      {"a hard link to another file", [](const ScratchDir& d) {
         ASSERT_TRUE(CreateHardLinkW(wide(d.at(TEMP)).c_str(), wide(d.at("TARGET")).c_str(), nullptr));
       }},
      {"a hard link to the listing", [](const ScratchDir& d) {
         ASSERT_TRUE(CreateHardLinkW(wide(d.at(TEMP)).c_str(), wide(d.at("LIST")).c_str(), nullptr));
       }},
  };
  for (const Leftover& leftover : leftovers) {
    SCOPED_TRACE(leftover.name);
    ScratchDir dir;
    write_file(dir.at("LIST"), UNSORTED);
    write_file(dir.at("TARGET"), "keep");
    leftover.make(dir);
    // A reader that shares everything, as most programs open files (the
    // listing itself cannot be replaced while it is open, so not for that).
    const bool is_listing = std::string(leftover.name) == "a hard link to the listing";
    HANDLE held = is_listing ? nullptr : CreateFileW(wide(dir.at(TEMP)).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    ToolRun run = run_tool_in(dir.path(), {"LIST"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, success_out("LIST.BAK"));
    EXPECT_EQ(read_file(dir.at("LIST")), SORTED);
    EXPECT_EQ(read_file(dir.at("LIST.BAK")), UNSORTED);
    EXPECT_EQ(read_file(dir.at("TARGET")), "keep");
    if (held == nullptr) continue;
    BY_HANDLE_FILE_INFORMATION held_info;
    ASSERT_TRUE(GetFileInformationByHandle(held, &held_info));
    HANDLE listing = CreateFileW(wide(dir.at("LIST")).c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION listing_info;
    ASSERT_TRUE(GetFileInformationByHandle(listing, &listing_info));
    EXPECT_FALSE(held_info.nFileIndexLow == listing_info.nFileIndexLow &&
                 held_info.nFileIndexHigh == listing_info.nFileIndexHigh);
    CloseHandle(listing);
    CloseHandle(held);
    EXPECT_FALSE(exists(dir.at(TEMP)));
  }
}

// A temporary file left by a failed run is its owner's alone.
TEST(Windows, TemporaryFileIsPrivate) {
  ScratchDir dir;
  std::string listing;
  for (int i = 0; i < 5000; ++i) listing += "e" + std::to_string(9000 - i) + "\n";
  write_file(dir.at("LIST"), listing);
  const std::string private_dacl = "D:P(A;;FA;;;" + user_sid() + ")";
  if (!system_keeps_dacls(dir.at("PROBE"), private_dacl + "(A;;FR;;;WD)")) {
    GTEST_SKIP() << "this system keeps no access control list on files (wine)";
  }
  ASSERT_EQ(run_tool_in(dir.path(), {"LIST"}).exit_status, 255);
  EXPECT_EQ(dacl_of(dir.at(TEMP)), private_dacl);
}

// While another run holds ZORVEK.$$$ (its lock taken), a run waits, and
// goes on when that run ends.
TEST(Windows, RunsInOneDirectoryTakeTurns) {
  ScratchDir dir;
  write_file(dir.at("LIST"), UNSORTED);
  HANDLE held = hold_as_another_run(dir.at(TEMP), GENERIC_READ | GENERIC_WRITE | DELETE);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  testing::StartedTool runner = testing::start_tool_in(dir.path(), {"LIST"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(runner.ended());
  EXPECT_EQ(read_file(dir.at("LIST")), UNSORTED);
  CloseHandle(held);  // that run ended and left its file behind
  const ToolRun run = runner.finish();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(read_file(dir.at("LIST")), SORTED);
  EXPECT_FALSE(exists(dir.at(TEMP)));
}

// A listing that another program holds open without delete sharing cannot
// be replaced: the replace message, the listing unchanged, no backup left.
TEST(Windows, ListingHeldOpenByAnotherProgram) {
  for (const bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only listing" : "listing");
    ScratchDir dir;
    write_file(dir.at("LIST"), UNSORTED);
    if (read_only) SetFileAttributesW(wide(dir.at("LIST")).c_str(), FILE_ATTRIBUTE_READONLY);
    HANDLE held = CreateFileW(wide(dir.at("LIST")).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    ToolRun run = run_tool_in(dir.path(), {"LIST"});
    CloseHandle(held);
    EXPECT_EQ(run.exit_status, 255);
    EXPECT_EQ(run.out, "Fehler beim Ersetzen der Datei LIST!\n");
    // The backup's link to the held file is what the system refused; the
    // reason is its message for a sharing violation.
    const std::string prefix = "zorvek: LIST.BAK: ";
    EXPECT_EQ(run.err.rfind(prefix, 0), 0u) << run.err;
    EXPECT_GT(run.err.size(), prefix.size() + 2) << run.err;
    EXPECT_EQ(read_file(dir.at("LIST")), UNSORTED);
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"LIST", TEMP}));
    EXPECT_EQ(read_file(dir.at(TEMP)), SORTED);
    if (read_only) {
      EXPECT_TRUE(attributes(dir.at("LIST")) & FILE_ATTRIBUTE_READONLY);
    }
  }
}

// The sorted listing keeps the listing's attributes; the backup, the old
// file itself, keeps them too.
TEST(Windows, AttributesAreKept) {
  const DWORD kept[] = {FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_HIDDEN,
                        FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE};
  for (DWORD bits : kept) {
    SCOPED_TRACE(bits);
    ScratchDir dir;
    write_file(dir.at("LIST"), UNSORTED);
    ASSERT_TRUE(SetFileAttributesW(wide(dir.at("LIST")).c_str(), bits));
    const DWORD before = attributes(dir.at("LIST"));
    ToolRun run = run_tool_in(dir.path(), {"LIST"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, success_out("LIST.BAK"));
    EXPECT_EQ(read_file(dir.at("LIST")), SORTED);
    // The sorted file is a file written anew: marked for the next backup.
    EXPECT_EQ(attributes(dir.at("LIST")), before | FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(attributes(dir.at("LIST.BAK")), before);
  }
}

// The sorted listing keeps the listing's creation time.
TEST(Windows, CreationTimeIsKept) {
  ScratchDir dir;
  FILETIME created;
  created.dwHighDateTime = 0x01C07300;  // in the year 2000
  created.dwLowDateTime = 0x12345600;
  auto creation_time = [](const std::string& path, const FILETIME* set) {
    HANDLE file = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    FILETIME time = {};
    if (set != nullptr) SetFileTime(file, set, nullptr, nullptr);
    GetFileTime(file, &time, nullptr, nullptr);
    CloseHandle(file);
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  };
  const uint64_t wanted = (static_cast<uint64_t>(created.dwHighDateTime) << 32) |
                          created.dwLowDateTime;
  write_file(dir.at("LIST"), UNSORTED);
  if (creation_time(dir.at("LIST"), &created) != wanted) {
    GTEST_SKIP() << "this system keeps no creation time that a program sets (wine)";
  }
  ASSERT_EQ(run_tool_in(dir.path(), {"LIST"}).exit_status, 0);
  EXPECT_EQ(read_file(dir.at("LIST")), SORTED);
  EXPECT_EQ(creation_time(dir.at("LIST"), nullptr), wanted);
}

// The listing keeps the name it has, whatever spelling found it: another
// case, dots and spaces at the end that Windows drops (as cmd does). The
// backup is derived from that name and shown after the typed directory.
TEST(Windows, ListingKeepsItsStoredName) {
  struct Case {
    const char* name;
    std::string stored;
    std::string typed;
    std::string backup;  // as shown
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"other case", "INDEX.TXT", "index.txt", "INDEX.BAK", {"INDEX.BAK", "INDEX.TXT"}},
      {"trailing dot", "LIST", "LIST.", "LIST.BAK", {"LIST", "LIST.BAK"}},
      {"trailing spaces", "LIST", "LIST  ", "LIST.BAK", {"LIST", "LIST.BAK"}},
      {"dots and spaces", "A.B", "A.B. .", "A.BAK", {"A.B", "A.BAK"}},
      {"in a directory", "sub\\Index.txt", "sub\\INDEX.TXT.", "sub\\Index.BAK",
       {"Index.BAK", "Index.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const bool in_sub = c.stored.rfind("sub", 0) == 0;
    if (in_sub) testing::make_dir(dir.at("sub"));
    write_file(dir.at(c.stored), UNSORTED);
    const ToolRun run = run_tool_in(dir.path(), {c.typed});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, success_out(c.backup));
    EXPECT_EQ(read_file(dir.at(c.stored)), SORTED);
    EXPECT_EQ(list_dir(in_sub ? dir.at("sub") : dir.path()), c.after);
  }
}

// A short name (8.3) finds the listing, which keeps its long name.
TEST(Windows, ShortNameKeepsTheLongName) {
  ScratchDir dir;
  write_file(dir.at("Long file name.txt"), UNSORTED);
  wchar_t short_path[MAX_PATH];
  const DWORD n = GetShortPathNameW(wide(dir.at("Long file name.txt")).c_str(), short_path, MAX_PATH);
  const std::wstring short_full(short_path, n);
  const std::wstring short_name = short_full.substr(short_full.find_last_of(L'\\') + 1);
  if (n == 0 || short_name == L"Long file name.txt") {
    GTEST_SKIP() << "this file system gives no short names";
  }
  const ToolRun run = run_tool_in(dir.path(), {utf8_from_wide(short_name.data(), short_name.size())});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, success_out("Long file name.BAK"));
  EXPECT_EQ(read_file(dir.at("Long file name.txt")), SORTED);
  EXPECT_EQ(list_dir(dir.path()),
            (std::vector<std::string>{"Long file name.BAK", "Long file name.txt"}));
}

// A stream of a file is not a listing: "LIST:x" would make the backup a
// stream of the same file.
TEST(Windows, StreamNamesAreRefused) {
  for (const char* typed : {"LIST:x", "LIST::$DATA", "LIST:x:$DATA"}) {
    SCOPED_TRACE(typed);
    ScratchDir dir;
    write_file(dir.at("LIST"), UNSORTED);
    const ToolRun run = run_tool_in(dir.path(), {typed});
    EXPECT_EQ(run.exit_status, 255);
    EXPECT_EQ(run.out, std::string("Die Datei ") + typed +
                           " existiert nicht oder kann nicht gelesen werden!\n");
    EXPECT_EQ(read_file(dir.at("LIST")), UNSORTED);
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"LIST"}));
  }
}

// A listing in a drive's root, named in each form Windows has for it.
TEST(Windows, ListingInADrivesRoot) {
  ScratchDir dir;
  const std::string drive = dir.path().substr(0, 2);  // "C:"
  const std::string name = "zorvek-root-" + std::to_string(GetCurrentProcessId());
  const std::string root_listing = drive + "\\" + name + ".txt";
  const std::string root_backup = drive + "\\" + name + ".BAK";
  for (const std::string& prefix : {std::string(), std::string("\\\\?\\"),
                                    std::string("\\\\.\\")}) {
    SCOPED_TRACE(prefix);
    HANDLE probe = CreateFileW(wide(root_listing).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               0, nullptr);
    if (probe == INVALID_HANDLE_VALUE) GTEST_SKIP() << "the drive's root is not writable here";
    CloseHandle(probe);
    write_file(root_listing, UNSORTED);
    const ToolRun run = run_tool_in(dir.path(), {prefix + root_listing});
    const std::string sorted = read_file(root_listing);
    const bool backed_up = exists(root_backup);
    DeleteFileW(wide(root_listing).c_str());
    DeleteFileW(wide(root_backup).c_str());
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, success_out(prefix + root_backup));
    EXPECT_EQ(sorted, SORTED);
    EXPECT_TRUE(backed_up);
  }
}

// A short relative name whose full path is longer than the classic limit
// of 260 characters: the long form is chosen from the full path, not from
// the length typed.
TEST(Windows, LongFullPathBehindAShortName) {
  ScratchDir dir;
  const std::string cwd = dir.at(std::string(100, 'c'));
  testing::make_dir(cwd);
  std::string relative;
  for (int i = 0; i < 3; ++i) {
    relative += std::string(60, 'd') + std::to_string(i) + "\\";
    ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + wide(cwd + "\\" + relative)).c_str(), nullptr));
  }
  const std::string full = cwd + "\\" + relative + "LIST";
  ASSERT_GT(full.size(), 260u);
  ASSERT_LT(relative.size() + 8, 248u);
  write_file("\\\\?\\" + full, UNSORTED);
  const ToolRun run = run_tool_in(cwd, {relative + "LIST"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, success_out(relative + "LIST.BAK"));
  EXPECT_EQ(read_file("\\\\?\\" + full), SORTED);
  EXPECT_EQ(read_file("\\\\?\\" + cwd + "\\" + relative + "LIST.BAK"), UNSORTED);
}

// Windows names are any 16-bit units; a surrogate without its pair (legal
// in NTFS names) reaches the file API as it was, and so does the backup's.
TEST(Windows, UnpairedSurrogateInAName) {
  const std::wstring units[] = {L"A\xD800.TXT", L"B\xDC00x.TXT", L"C\xDC00\xD800.TXT"};
  for (const std::wstring& name : units) {
    const std::string utf8 = utf8_from_wide(name.data(), name.size());
    EXPECT_EQ(wide_from_utf8(utf8.data(), utf8.size()), name);
  }
  const std::wstring pair = L"\xD83D\xDE00";
  EXPECT_EQ(utf8_from_wide(pair.data(), pair.size()), "\xF0\x9F\x98\x80");
  ScratchDir dir;
  const std::wstring name = L"A\xD800.TXT";
  HANDLE file = CreateFileW((wide(dir.path()) + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_NEW, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) GTEST_SKIP() << "this file system takes no such name (wine)";
  CloseHandle(file);
  write_file(dir.path() + "\\" + utf8_from_wide(name.data(), name.size()), UNSORTED);
  const std::string typed = utf8_from_wide(name.data(), name.size());
  const ToolRun run = run_tool_in(dir.path(), {typed});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(read_file(dir.path() + "\\" + typed), SORTED);
  const std::wstring backup = L"A\xD800.BAK";
  EXPECT_TRUE(exists(dir.path() + "\\" + utf8_from_wide(backup.data(), backup.size())));
}

// A program that reads the listing for a moment after it changed (a virus
// scanner, the indexer) does not make the run fail.
TEST(Windows, ListingReadByAnotherProgramForAMoment) {
  ScratchDir dir;
  write_file(dir.at("LIST"), UNSORTED);
  for (const DWORD share : {DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
                            DWORD{FILE_SHARE_READ}}) {
    SCOPED_TRACE(share);
    write_file(dir.at("LIST"), UNSORTED);
    HANDLE held = CreateFileW(wide(dir.at("LIST")).c_str(), GENERIC_READ, share, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::thread reader([held] {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      CloseHandle(held);
    });
    const ToolRun run = run_tool_in(dir.path(), {"LIST"});
    reader.join();
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(read_file(dir.at("LIST")), SORTED);
  }
}

// An access list of its own (the user may do anything, everybody else only
// read) stays the listing's, and the backup's.
TEST(Windows, AccessControlListIsKept) {
  ScratchDir dir;
  write_file(dir.at("LIST"), UNSORTED);
  const std::string sddl = "D:P(A;;FA;;;" + user_sid() + ")(A;;FR;;;WD)";
  if (!system_keeps_dacls(dir.at("LIST"), sddl)) {
    GTEST_SKIP() << "this system keeps no access control list on files (wine)";
  }
  write_file(dir.at("LIST"), UNSORTED);
  ToolRun run = run_tool_in(dir.path(), {"LIST"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(read_file(dir.at("LIST")), SORTED);
  EXPECT_EQ(dacl_of(dir.at("LIST")), sddl);
  EXPECT_EQ(dacl_of(dir.at("LIST.BAK")), sddl);
}

// A name counts as taken whatever is under it, also a file another program
// holds open without any sharing; none of them is touched.
TEST(Windows, NamesTakenByOtherKindsOfFile) {
  struct Kind {
    const char* name;
    HANDLE (*make)(const std::string& path);  // a handle to close afterwards, or null
  };
  const Kind kinds[] = {
      {"directory", [](const std::string& p) -> HANDLE {
         testing::make_dir(p);
         return nullptr;
       }},
      {"read-only file", [](const std::string& p) -> HANDLE {
         write_file(p, "taken");
         SetFileAttributesW(wide(p).c_str(), FILE_ATTRIBUTE_READONLY);
         return nullptr;
       }},
      {"file held without sharing", [](const std::string& p) -> HANDLE {
         write_file(p, "taken");
         return CreateFileW(wide(p).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
       }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    ScratchDir dir;
    write_file(dir.at("NAME"), UNSORTED);
    HANDLE held = kind.make(dir.at("NAME.BAK"));
    ToolRun run = run_tool_in(dir.path(), {"NAME"});
    if (held != nullptr) CloseHandle(held);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, success_out("NAME.000"));
    EXPECT_EQ(read_file(dir.at("NAME")), SORTED);
    EXPECT_EQ(read_file(dir.at("NAME.000")), UNSORTED);
    if (!(attributes(dir.at("NAME.BAK")) & FILE_ATTRIBUTE_DIRECTORY)) {
      EXPECT_EQ(read_file(dir.at("NAME.BAK")), "taken");
    }
  }
}

// A listing changed while the run waits for its turn is sorted as it is
// then; one changed after the sort is left alone, which needs a pause
// inside the run that only strace gives (Replacement.ListingChangedDuring-
// TheRunIsLeftAlone, the same code on every system).
TEST(Windows, ListingChangedWhileTheRunWaits) {
  ScratchDir dir;
  write_file(dir.at("LIST"), UNSORTED);
  HANDLE held = hold_as_another_run(dir.at(TEMP), GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  testing::StartedTool runner = testing::start_tool_in(dir.path(), {"LIST"});
  // The run has the listing open once it holds the leftover for removal:
  // an open that shares no deletion then fails. Where the held file cannot
  // be told for a run of the runner's own (wine keeps no access lists), the
  // run waits about three seconds only: the change comes well before.
  for (int tries = 0; tries < 300; ++tries) {
    HANDLE probe = CreateFileW(wide(dir.at(TEMP)).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr);
    if (probe == INVALID_HANDLE_VALUE) break;
    CloseHandle(probe);
    Sleep(5);
  }
  const std::string changed = UNSORTED + "delta D\r\n";
  write_file(dir.at("LIST"), changed);
  CloseHandle(held);
  const ToolRun run = runner.finish();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(read_file(dir.at("LIST")),
            "  Liste\r\nalpha A\r\n  more A\r\nzeta Z\r\n\r\nbeta\r\ndelta D\r\ngamma\r\n");
  EXPECT_EQ(read_file(dir.at("LIST.BAK")), changed);
}

// Standard output that takes no byte (a handle without write access): the
// backup line cannot be shown, so the run fails before the rename, the
// listing the same file with the same bytes, no backup left; standard error
// says why, with the system's message.
TEST(Windows, UnwritableStandardOutputFailsBeforeReplacing) {
  ScratchDir dir;
  write_file(dir.at("LIST"), UNSORTED);
  FileState before;
  {
    const std::unique_ptr<FileSystem> fs = new_system_file_system();
    Directory directory;
    ASSERT_EQ(fs->open_directory(dir.path().c_str(), &directory), 0);
    ASSERT_EQ(fs->state_at(directory, "LIST", false, &before), 0);
  }
  testing::ToolOptions options;
  options.cwd = dir.path();
  options.stdout_unwritable = true;
  const ToolRun run = testing::run_tool({"LIST"}, options);
  EXPECT_EQ(run.exit_code, 255u);
  const std::string prefix = "zorvek: Standardausgabe: ";
  EXPECT_EQ(run.err.rfind(prefix, 0), 0u) << run.err;
  EXPECT_GT(run.err.size(), prefix.size() + 2) << run.err;
  EXPECT_EQ(read_file(dir.at("LIST")), UNSORTED);
  // No backup, nothing of the run's but (where it kept its name) the
  // temporary file.
  std::vector<std::string> names = list_dir(dir.path());
  std::erase(names, TEMP);
  EXPECT_EQ(names, std::vector<std::string>{"LIST"});
  const std::unique_ptr<FileSystem> fs = new_system_file_system();
  Directory directory;
  ASSERT_EQ(fs->open_directory(dir.path().c_str(), &directory), 0);
  FileState after;
  ASSERT_EQ(fs->state_at(directory, "LIST", false, &after), 0);
  EXPECT_TRUE(same_file(after, before));
}

// A program started without standard handles (from a GUI): the run works,
// what it would show goes nowhere.
TEST(Windows, NoStandardHandles) {
  ScratchDir dir;
  write_file(dir.at("LIST"), UNSORTED);
  testing::ToolOptions options;
  options.cwd = dir.path();
  options.stdout_closed = true;
  options.stderr_closed = true;
  EXPECT_EQ(testing::run_tool({"LIST"}, options).exit_code, 0u);
  EXPECT_EQ(read_file(dir.at("LIST")), SORTED);
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"LIST", "LIST.BAK"}));
  // A failure too ends as it should.
  EXPECT_EQ(testing::run_tool({"NONE"}, options).exit_code, 255u);
}

}  // namespace
}  // namespace zorvek
