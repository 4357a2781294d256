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
// The fake (tests/fakes/fake_windows_system.h) passes everything else on to
// the real calls (under wine, wine's), so the files are real files in a
// scratch directory.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/sort_run.h"
#include "platform/file_system.h"
#include "platform/nt_calls-win32.h"
#include "platform/win32_support.h"
#include "tests/end_to_end.h"
#include "tests/fakes/fake_windows_system.h"

namespace zorvek {
namespace {

// The fake's names (the shared helpers come from tests/end_to_end.h).
using testing::DIRECTORY_DACL;
using testing::entries_of;
using testing::EXFAT;
using testing::Fake;
using testing::FAT;
using testing::file_index;
using testing::install_fake_windows_system;
using testing::normal_sddl;
using testing::NTFS;
using testing::NTFS_LEGACY;
using testing::private_dacl;
using testing::remove_fake_windows_system;
using testing::SMB;
using testing::Volume;

using testing::StdoutCapture;

const std::string& UNSORTED = testing::CRLF_UNSORTED;
const std::string& SORTED = testing::CRLF_SORTED;
const std::string REPLACE_ERROR = "Fehler beim Ersetzen der Datei LIST!\n";
// A failure at the rename onto the listing's name: the backup line was
// shown just before it, as every run shows it before that point.
const std::string SHOWN_THEN_REPLACE_ERROR = "Sicherungskopie: LIST.BAK\n" + REPLACE_ERROR;
const std::string CANNOT_CREATE_TEMP = "Fehler beim Erstellen der tempor\x84ren Datei!\n\n";
// What a successful run prints before the front end adds its line.
const std::string SUCCESS = "Sicherungskopie: LIST.BAK\n";

// Puts the fake in for one test, in a scratch directory that is the
// current one, and takes it out again.
class FileSystems : public ::testing::Test {
 protected:
  void SetUp() override {
    install_fake_windows_system(&state_);
    GetCurrentDirectoryW(MAX_PATH, saved_directory_);
    ASSERT_TRUE(SetCurrentDirectoryW(wide(dir_.path()).c_str()));
  }
  void TearDown() override {
    SetCurrentDirectoryW(saved_directory_);
    remove_fake_windows_system();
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
      EXPECT_EQ(list_dir(scratch.path()), (std::vector<std::string>{"LIST", TEMP}));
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
      EXPECT_EQ(list_dir(scratch.path()), (std::vector<std::string>{"LIST", TEMP}));
      EXPECT_EQ(read_file(scratch.at(TEMP)), SORTED);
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
        if (name == wide(TEMP)) {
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
        if (change.dacl == private_dacl(state_)) continue;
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
// (the classic rename refused for good) leaves the sorted bytes under
// ZORVEK.$$$ in the current directory in a private copy: the file that had
// the listing's list, which others may hold open, never gets the run's
// name back.
TEST_F(FileSystems, LeftoverIsAPrivateCopy) {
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
  const ULONGLONG leftover = index_of_path(dir_.at(TEMP));
  EXPECT_EQ(read_file(dir_.at(TEMP)), SORTED);
  EXPECT_EQ(normal_sddl(state_.dacls[leftover]), private_dacl(state_));
  // The sorted file had the listing's list while it lay beside the listing
  // alone; the leftover never had any but the private one.
  bool opened_up = false;
  for (const Fake::AccessChange& change : state_.access_changes) {
    if (change.dacl == private_dacl(state_)) continue;
    EXPECT_NE(change.index, leftover);
    EXPECT_FALSE(change.named_in_current);
    opened_up = true;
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
    HANDLE held = CreateFileW(wide(scratch.at(TEMP)).c_str(),
                              GENERIC_READ | GENERIC_WRITE | DELETE,
                              FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(RUN_LOCK_OFFSET);
    at.OffsetHigh = static_cast<DWORD>(RUN_LOCK_OFFSET >> 32);
    ASSERT_TRUE(LockFileEx(held, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at));
    if (c.owner != nullptr) {
      state_.owners[index_of_path(scratch.at(TEMP))] = std::wstring(L"O:") + c.owner;
    }
    if (c.runner_only) {
      state_.dacls[index_of_path(scratch.at(TEMP))] =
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

// A call the run makes that fails with an error: the run stops with the
// message for what it was doing, and the listing as it was (the sorted
// file, private, may stay behind under ZORVEK.$$$ for the next run to
// clear away). Where the call only served the tidying up (the directory's
// entries, read to find what earlier runs left), the run goes on and sorts.
TEST_F(FileSystems, FailingCalls) {
  const std::string cannot_read =
      "Die Datei LIST existiert nicht oder kann nicht gelesen werden!\n";
  const std::string read_error = "Fehler beim Lesen der Datei LIST!\n";
  const std::string write_error = "Fehler beim Schreiben der tempor\x84ren Datei!\n\n";
  const std::vector<std::string> listing = {"LIST"};
  const std::vector<std::string> with_temp = {"LIST", TEMP};
  const std::vector<std::string> sorted = {"LIST", "LIST.BAK"};
  struct Case {
    const char* name;
    Fake::Call call;
    const wchar_t* on;  // the name the handle was opened by, "" for any
    DWORD error;
    const std::string& out;
    const std::vector<std::string>& left;
  };
  const Case cases[] = {
      {"the run's lock", Fake::Call::LOCK, L"ZORVEK.$$$", ERROR_ACCESS_DENIED,
       CANNOT_CREATE_TEMP, listing},
      {"the process's token", Fake::Call::PROCESS_TOKEN, L"", ERROR_ACCESS_DENIED,
       CANNOT_CREATE_TEMP, listing},
      {"opening the listing's directory", Fake::Call::OPEN_PATH, L"", ERROR_ACCESS_DENIED,
       cannot_read, listing},
      {"the listing's identity", Fake::Call::FILE_INFORMATION, L"LIST", ERROR_ACCESS_DENIED,
       cannot_read, listing},
      {"the listing's kind", Fake::Call::FILE_TYPE, L"LIST", ERROR_ACCESS_DENIED, cannot_read,
       listing},
      {"reading the listing", Fake::Call::READ, L"LIST", ERROR_CRC, read_error, with_temp},
      {"writing the sorted file", Fake::Call::WRITE, L"ZORVEK.$$$", ERROR_DISK_FULL, write_error,
       with_temp},
      {"flushing the sorted file", Fake::Call::FLUSH_BUFFERS, L"ZORVEK.$$$", ERROR_IO_DEVICE,
       write_error, with_temp},
      {"the directory's entries", Fake::Call::DIRECTORY_ENTRIES, L"", ERROR_ACCESS_DENIED,
       SUCCESS, sorted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaseDirectory scratch(this);
    state_.failing = c.call;
    state_.failing_name = c.on;
    state_.failing_error = c.error;
    // Without FileIdInformation (before Windows 8) a file's identity comes
    // from GetFileInformationByHandle.
    state_.no_file_id_information = c.call == Fake::Call::FILE_INFORMATION;
    write_file(scratch.at("LIST"), UNSORTED);
    std::string out;
    const RunStatus status = run(&out);
    state_.failing = Fake::Call::NONE;
    EXPECT_GT(state_.failed_calls, 0);
    EXPECT_EQ(status, &c.out == &SUCCESS ? RUN_OK : RUN_FAILED);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(read_file(scratch.at("LIST")), &c.out == &SUCCESS ? SORTED : UNSORTED);
    EXPECT_EQ(list_dir(scratch.path()), c.left);
  }
}

}  // namespace
}  // namespace zorvek
