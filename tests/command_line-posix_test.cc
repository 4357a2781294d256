// End-to-end runs of the real binary on POSIX systems only: leftovers of
// other kinds, modes, resource limits, faults injected with strace, and
// the locks runs take turns by.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_system.h"
#include "tests/end_to_end.h"

namespace zorvek {
namespace {

const std::string& UNSORTED = testing::CRLF_UNSORTED;
const std::string& SORTED = testing::CRLF_SORTED;

// Takes the lock a Windows run takes on its temporary file (exclusive, on
// byte RUN_LOCK_OFFSET) as wine and file servers hold it: a POSIX record
// lock of this process, not waited for. The fcntl result.
int lock_as_a_windows_run(int fd) {
  struct flock record = {};
  record.l_type = F_WRLCK;
  record.l_whence = SEEK_SET;
  record.l_start = RUN_LOCK_OFFSET;
  record.l_len = 1;
  return ::fcntl(fd, F_SETLK, &record);
}

// Whatever a leftover ZORVEK.$$$ is, the run never writes into it: the
// name is removed and a new file made, so a descriptor someone kept on the
// old file sees none of the sorted listing, and a file that the leftover
// was another name of keeps its bytes.
TEST(CommandLine, LeftoverTemporaryFileIsRemovedNotReused) {
  struct Leftover {
    const char* name;
    void (*make)(const ScratchDir&);
  };
  const Leftover leftovers[] = {
      {"a stale file open to all", [](const ScratchDir& d) {
         write_file(d.at(TEMP), std::string(100000, 'x'));
         ASSERT_EQ(::chmod(d.at(TEMP).c_str(), 0666), 0);
       }},
      {"a symbolic link", [](const ScratchDir& d) {
         ASSERT_EQ(::symlink("TARGET", d.at(TEMP).c_str()), 0);
       }},
      {"a dangling symbolic link", [](const ScratchDir& d) {
         ASSERT_EQ(::symlink("NOWHERE", d.at(TEMP).c_str()), 0);
       }},
      {"a hard link to another file", [](const ScratchDir& d) {
         ASSERT_EQ(::link(d.at("TARGET").c_str(), d.at(TEMP).c_str()), 0);
       }},
      {"a hard link to the listing", [](const ScratchDir& d) {
         ASSERT_EQ(::link(d.at("LIST").c_str(), d.at(TEMP).c_str()), 0);
       }},
      {"a FIFO", [](const ScratchDir& d) { ASSERT_EQ(::mkfifo(d.at(TEMP).c_str(), 0666), 0); }},
  };
  for (const Leftover& leftover : leftovers) {
    SCOPED_TRACE(leftover.name);
    ScratchDir dir;
    write_file(dir.at("LIST"), UNSORTED);
    write_file(dir.at("TARGET"), "keep");
    leftover.make(dir);
    struct stat old_file;
    ASSERT_EQ(::lstat(dir.at(TEMP).c_str(), &old_file), 0);
    // Somebody holds the old file open, as another user could have.
    const int held = S_ISREG(old_file.st_mode) ? ::open(dir.at(TEMP).c_str(), O_RDWR | O_CLOEXEC) : -1;
    ToolRun run = run_tool_in(dir.path(), {"LIST"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, SUCCESS_OUT);
    EXPECT_EQ(read_file(dir.at("LIST")), SORTED);
    EXPECT_EQ(read_file(dir.at("LIST.BAK")), UNSORTED);
    EXPECT_EQ(read_file(dir.at("TARGET")), "keep");
    EXPECT_FALSE(exists(dir.at(TEMP)));
    if (held >= 0) {
      // The held file is not the sorted listing, and writing through it
      // reaches neither the listing nor its backup.
      struct stat now;
      ASSERT_EQ(::fstat(held, &now), 0);
      struct stat listing;
      ASSERT_EQ(::stat(dir.at("LIST").c_str(), &listing), 0);
      EXPECT_NE(now.st_ino, listing.st_ino);
      ASSERT_EQ(::pwrite(held, "planted", 7, 0), 7);
      EXPECT_EQ(read_file(dir.at("LIST")), SORTED);
      ::close(held);
    }
  }
}

TEST(CommandLine, TemporaryFileIsPrivate) {
  ScratchDir dir;
  std::string listing;
  for (int i = 0; i < 5000; ++i) listing += "e" + std::to_string(9000 - i) + "\n";
  write_file(dir.at("LIST"), listing);
  // The entry limit stops the run and leaves the temporary file to inspect.
  ToolOptions options;
  options.cwd = dir.path();
  ToolRun run = run_tool({"LIST"}, options);
  ASSERT_EQ(run.exit_status, 255);
  struct stat status;
  ASSERT_EQ(::stat(dir.at(TEMP).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// A file-size limit makes writing the temporary file fail: a reported error,
// not a kill, and the listing stays as it was.
TEST(CommandLine, WriteFailureUnderAFileSizeLimit) {
  ScratchDir dir;
  std::string listing;
  for (int i = 0; i < 3000; ++i) listing += "e" + std::to_string(90000 - i) + " some text\r\n";
  write_file(dir.at("LIST"), listing);
  ToolOptions options;
  options.cwd = dir.path();
  options.file_size_limit = 4096;
  ToolRun run = run_tool({"LIST"}, options);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_status, 255);
  EXPECT_EQ(run.out, "Fehler beim Schreiben der tempor\x84ren Datei!\n\n");
  EXPECT_EQ(run.err, "zorvek: ZORVEK.$$$: File too large\n");
  EXPECT_EQ(read_file(dir.at("LIST")), listing);
  EXPECT_FALSE(exists(dir.at("LIST.BAK")));
}

// Failures of single system calls, made real with strace's fault injection.
TEST(CommandLine, InjectedSystemCallFailures) {
  if (testing::UNDER_EMULATION) GTEST_SKIP() << testing::STRACE_SEES_THE_EMULATOR;
  if (!testing::have_program("strace")) GTEST_SKIP() << "strace is not installed";
  struct Fault {
    const char* inject;
    std::string out;
    std::string err;  // the line why
  };
  const std::string write_error = "Fehler beim Schreiben der tempor\x84ren Datei!\n\n";
  const std::string temporary_eio = "zorvek: ZORVEK.$$$: Input/output error\n";
  const Fault faults[] = {
      {"pread64:error=EIO", "Fehler beim Lesen der Datei LIST!\n",
       "zorvek: LIST: Input/output error\n"},
      {"pread64:error=EIO:when=2", "Fehler beim Lesen der Datei LIST!\n",
       "zorvek: LIST: Input/output error\n"},
      // The current directory's opening.
      {"openat:error=EIO:when=3", "Fehler beim Erstellen der tempor\x84ren Datei!\n\n",
       "zorvek: .: Input/output error\n"},
      {"write:error=ENOSPC", write_error, "zorvek: ZORVEK.$$$: No space left on device\n"},
      {"write:error=EIO", write_error, temporary_eio},
      {"fsync:error=EIO", write_error, temporary_eio},
      // The new file cannot be made private.
      {"fchmod:error=EPERM", "Fehler beim Erstellen der tempor\x84ren Datei!\n\n",
       "zorvek: ZORVEK.$$$: Operation not permitted\n"},
      {"flock:error=ENOLCK", "Fehler beim Erstellen der tempor\x84ren Datei!\n\n",
       "zorvek: ZORVEK.$$$: No locks available\n"},
      {"newfstatat:error=EIO", "Die Datei LIST existiert nicht oder kann nicht gelesen werden!\n",
       "zorvek: LIST: Input/output error\n"},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.inject);
    ScratchDir dir;
    // Two blocks and a window's worth of text, so that more than one read
    // and one write happen.
    std::string listing = UNSORTED;
    for (int i = 0; i < 200000; ++i) {
      listing += "f" + std::to_string(900000 - i) + " text\n";
      if (i % 1000 == 999) listing += "\n";
    }
    write_file(dir.at("LIST"), listing);
    ToolOptions options;
    options.cwd = dir.path();
    options.prefix = testing::strace_prefix({fault.inject}, dir.path(), {"LIST", TEMP, "."});
    ToolRun run = run_tool({"LIST"}, options);
    EXPECT_EQ(run.exit_status, 255);
    EXPECT_EQ(run.out, fault.out);
    EXPECT_EQ(testing::without_strace_notes(run.err), fault.err);
    // (A whole-file comparison whose failure gtest would print as a diff
    // of megabytes.)
    EXPECT_TRUE(read_file(dir.at("LIST")) == listing);
    EXPECT_FALSE(exists(dir.at("LIST.BAK")));
  }
}

// A large sorted file is made durable piece by piece on a second thread
// while it is written. A sync that fails there is reported like any failed
// write, although the final sync (which the system no longer tells of that
// error) succeeds; the listing stays as it was.
TEST(CommandLine, FailedSyncBesideTheWritesIsReported) {
  if (testing::UNDER_EMULATION) GTEST_SKIP() << testing::STRACE_SEES_THE_EMULATOR;
  if (!testing::have_program("strace")) GTEST_SKIP() << "strace is not installed";
  ScratchDir dir;
  // Past twice the sync step, so that more than one sync runs beside.
  std::string listing = UNSORTED;
  for (int i = 0; listing.size() < (size_t{80} << 20); ++i) {
    listing += "g" + std::to_string(9000000 - i) + " some text to fill the listing\n";
    if (i % 2000 == 1999) listing += "\n";
  }
  write_file(dir.at("LIST"), listing);
  for (const char* fault : {"fdatasync:error=EIO", "fdatasync:error=EIO:when=2"}) {
    SCOPED_TRACE(fault);
    ToolOptions options;
    options.cwd = dir.path();
    options.prefix = testing::strace_prefix({fault}, dir.path(), {"LIST", TEMP, "."});
    ToolRun run = run_tool({"LIST"}, options);
    EXPECT_EQ(run.exit_status, 255);
    EXPECT_EQ(run.out, "Fehler beim Schreiben der tempor\x84ren Datei!\n\n");
    EXPECT_EQ(testing::without_strace_notes(run.err), "zorvek: ZORVEK.$$$: Input/output error\n");
    EXPECT_TRUE(read_file(dir.at("LIST")) == listing);
    EXPECT_FALSE(exists(dir.at("LIST.BAK")));
  }
}

// Under any memory limit the run either succeeds or says "Zuwenig
// Speicher!", leaving the listing as it was; it never crashes.
TEST(CommandLine, OutOfMemoryIsReported) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
#else
  if (testing::UNDER_EMULATION) {
    GTEST_SKIP() << "an address-space limit would bind the emulator, which reserves the target's "
                    "address space up front";
  }
  ScratchDir dir;
  std::string listing;
  for (int i = 0; i < 3000; ++i) listing += "e" + std::to_string(9000 - i) + "\n";
  // The smallest limit under which the tool starts at all.
  long start = 1 << 20;
  ToolOptions options;
  options.cwd = dir.path();
  for (;; start += 256 << 10) {
    ASSERT_LT(start, 1L << 30);
    options.address_space_limit = start;
    if (run_tool({}, options).exit_status == 255) break;
  }
  bool reported = false;
  for (long limit = start; limit < start + (24L << 20); limit += 256 << 10) {
    SCOPED_TRACE(limit);
    write_file(dir.at("LIST"), listing);
    options.address_space_limit = limit;
    ToolRun run = run_tool({"LIST"}, options);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.err, "");
    if (run.exit_status == 0) {
      EXPECT_EQ(run.out, SUCCESS_OUT);
      ASSERT_EQ(::unlink(dir.at("LIST.BAK").c_str()), 0);
      continue;
    }
    EXPECT_EQ(run.exit_status, 255);
    EXPECT_EQ(run.out, "Zuwenig Speicher!\n\n");
    EXPECT_EQ(read_file(dir.at("LIST")), listing);
    reported = true;
  }
  EXPECT_TRUE(reported) << "no limit was tight enough to make an allocation fail";
#endif
}

// A run waits while another run holds the temporary file, and takes over
// the name once it is released; the lock needs no lock file and no read
// permission on the directory.
TEST(CommandLine, RunsInOneDirectoryTakeTurns) {
  // How the other run holds its new temporary file: a run of this build
  // with its flock; a Windows run (under wine, or through a file server
  // such as Samba) with a record lock on the byte 2^40, which both of those
  // hold as a POSIX record lock of their own process.
  // A run's file is live by its lock alone: also while it has a second
  // name, as it has while it moves to the listing's directory.
  enum class Holder { FLOCK, FLOCK_TWO_NAMES, RECORD_LOCK };
  const std::pair<Holder, const char*> holders[] = {
      {Holder::FLOCK, "flock"},
      {Holder::FLOCK_TWO_NAMES, "flock, the file with a second name"},
      {Holder::RECORD_LOCK, "record lock on byte 2^40"},
  };
  for (const auto& [holder, label] : holders) {
    SCOPED_TRACE(label);
    ScratchDir dir;
    write_file(dir.at("LIST"), UNSORTED);
    const int held = ::open(dir.at(TEMP).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    if (holder == Holder::FLOCK_TWO_NAMES) {
      ASSERT_EQ(::link(dir.at(TEMP).c_str(), dir.at("SECOND").c_str()), 0);
    }
    if (holder != Holder::RECORD_LOCK) {
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
    } else {
      ASSERT_EQ(lock_as_a_windows_run(held), 0);
    }
    testing::StartedTool runner = testing::start_tool_in(dir.path(), {"LIST"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(runner.ended());
    EXPECT_EQ(read_file(dir.at("LIST")), UNSORTED);
    EXPECT_FALSE(exists(dir.at("LIST.BAK")));
    ::close(held);  // that run ended and left its file behind
    const ToolRun run = runner.finish();
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(read_file(dir.at("LIST")), SORTED);
    EXPECT_FALSE(exists(dir.at(TEMP)));
  }
}

// While a run holds its temporary file, a Windows run (which asks for an
// exclusive record lock on byte 2^40, through wine or a file server) cannot
// have it either.
TEST(CommandLine, RunKeepsAWindowsRunsLockOut) {
  if (testing::UNDER_EMULATION) GTEST_SKIP() << testing::STRACE_SEES_THE_EMULATOR;
  if (!testing::have_program("strace")) GTEST_SKIP() << "strace is not installed";
  ScratchDir dir;
  write_file(dir.at("LIST"), UNSORTED);
  ToolOptions options;
  options.cwd = dir.path();
  // The run stops for a while at the sync of its temporary file.
  options.prefix = testing::strace_prefix({"fsync:delay_enter=1500000:when=1"}, dir.path(), {TEMP});
  testing::StartedTool runner = testing::start_tool({"LIST"}, options);
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 500; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fd = ::open(dir.at(TEMP).c_str(), O_RDWR | O_CLOEXEC);
  }
  ASSERT_GE(fd, 0) << "the run made no temporary file";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the sync's pause
  EXPECT_NE(lock_as_a_windows_run(fd), 0);
  EXPECT_TRUE(errno == EAGAIN || errno == EACCES) << errno;
  ::close(fd);
  const ToolRun run = runner.finish();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(read_file(dir.at("LIST")), SORTED);
}

// On NFS a descriptor open for reading can take only a shared flock: a
// leftover is still waited on that way and removed, not taken for a
// failure.
TEST(CommandLine, LeftoverLockedSharedWhereExclusiveIsRefused) {
  if (testing::UNDER_EMULATION) GTEST_SKIP() << testing::STRACE_SEES_THE_EMULATOR;
  if (!testing::have_program("strace")) GTEST_SKIP() << "strace is not installed";
  ScratchDir dir;
  write_file(dir.at("LIST"), UNSORTED);
  write_file(dir.at(TEMP), "left over\n");
  ToolOptions options;
  options.cwd = dir.path();
  // The first flock is the one on the leftover, opened for reading only.
  options.prefix = testing::strace_prefix({"flock:error=EBADF:when=1"}, dir.path(), {TEMP});
  ToolRun run = run_tool({"LIST"}, options);
  EXPECT_EQ(run.exit_status, 0) << run.out;
  EXPECT_EQ(read_file(dir.at("LIST")), SORTED);
  EXPECT_EQ(read_file(dir.at("LIST.BAK")), UNSORTED);
  EXPECT_FALSE(exists(dir.at(TEMP)));
}


// Every heap allocation a run makes fails in turn, one per run (a library
// preloaded into the tool counts them from main and fails the chosen one,
// as an exhausted heap would): each run ends with a message and status 255,
// the listing the very file it was, byte for byte; or, where the run can do
// without that memory, sorted with the backup complete. Never a signal,
// never the runtime's abort text, never a second name of the old listing
// left behind.
TEST(CommandLine, EveryFailedAllocationEndsInAMessage) {
#if defined(__SANITIZE_ADDRESS__) || !defined(ZORVEK_FAILING_ALLOCATION)
  GTEST_SKIP() << "the sanitizer's allocator cannot be replaced by a preloaded one";
#else
  if (testing::UNDER_EMULATION) {
    GTEST_SKIP() << "a preloaded library would reach the emulator, not the tool";
  }
  const std::string shim = std::string("LD_PRELOAD=") + ZORVEK_FAILING_ALLOCATION;
  struct Case {
    const char* listing;  // its own name
    const char* backup;
    bool from_below;      // run from a subdirectory, on "../" + listing
  };
  // A short name, one too long to be kept inside a string object, and a
  // listing beside another current directory (cleaned up there as well).
  const Case cases[] = {
      {"LIST", "LIST.BAK", false},
      {"A-LONGER-LISTING-NAME.TXT", "A-LONGER-LISTING-NAME.BAK", false},
      {"LIST", "LIST.BAK", true},
  };
  for (const Case& c : cases) {
    const std::string listing = c.listing;
    const std::string argument = c.from_below ? "../" + listing : listing;
    // The names the listing's directory and the current one hold.
    const std::vector<std::string> below = c.from_below ? std::vector<std::string>{"cur"}
                                                        : std::vector<std::string>{};
    auto prepare = [&](const ScratchDir& dir) {
      write_file(dir.at(listing), UNSORTED);
      if (c.from_below) testing::make_dir(dir.at("cur"));
      return c.from_below ? dir.at("cur") : dir.path();
    };
    ScratchDir report;
    long total = 0;
    {
      ScratchDir dir;
      ToolOptions options;
      options.cwd = prepare(dir);
      options.environment = {shim, "ZORVEK_COUNT_ALLOCATIONS=" + report.at("count")};
      ASSERT_EQ(run_tool({argument}, options).exit_status, 0);
      total = std::stol(read_file(report.at("count")));
    }
    ASSERT_GT(total, 0) << "the preloaded library counted nothing";
    bool out_of_memory_seen = false;
    for (long n = 1; n <= total; ++n) {
      SCOPED_TRACE(argument + ", allocation " + std::to_string(n) + " of " + std::to_string(total));
      ScratchDir dir;
      ToolOptions options;
      options.cwd = prepare(dir);
      struct stat before {};
      ASSERT_EQ(::stat(dir.at(listing).c_str(), &before), 0);
      options.environment = {shim, "ZORVEK_FAIL_ALLOCATION=" + std::to_string(n)};
      const ToolRun run = run_tool({argument}, options);
      EXPECT_EQ(run.signal, 0);
      // Nothing on standard error but a reason line ("zorvek: NAME: REASON").
      for (size_t at = 0; at < run.err.size();) {
        const size_t end = run.err.find('\n', at);
        const std::string line = run.err.substr(at, end == std::string::npos ? end : end - at);
        EXPECT_EQ(line.rfind("zorvek: ", 0), 0u) << line;
        EXPECT_EQ(line.find("terminate"), std::string::npos) << line;
        at = end == std::string::npos ? run.err.size() : end + 1;
      }
      struct stat after {};
      ASSERT_EQ(::stat(dir.at(listing).c_str(), &after), 0);
      std::vector<std::string> names = testing::list_dir(dir.path());
      if (c.from_below) {
        for (const std::string& name : testing::list_dir(dir.at("cur"))) names.push_back(name);
      }
      if (run.exit_status == 0) {
        const std::string shown = c.from_below ? "../" + std::string(c.backup) : c.backup;
        EXPECT_EQ(run.out, "Sicherungskopie: " + shown + "\nSortierung erfolgreich.\n\n");
        EXPECT_TRUE(read_file(dir.at(listing)) == SORTED);
        EXPECT_TRUE(read_file(dir.at(c.backup)) == UNSORTED);
        EXPECT_EQ(names.size(), 2 + below.size());
      } else {
        EXPECT_EQ(run.exit_status, 255);
        EXPECT_NE(run.out, "");
        if (run.out.rfind("Zuwenig Speicher!", 0) == 0) out_of_memory_seen = true;
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_TRUE(read_file(dir.at(listing)) == UNSORTED);
        for (const std::string& name : names) {
          EXPECT_TRUE(name == listing || name == TEMP || (c.from_below && name == "cur")) << name;
        }
      }
    }
    EXPECT_TRUE(out_of_memory_seen);
  }
#endif
}
}  // namespace
}  // namespace zorvek
