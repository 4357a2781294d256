// The tool's promise, attacked the way real failures attack it: a listing is
// sorted exactly or left alone, and never lost, whatever the input, however
// the run ends, and however many runs share a directory.
#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/listing_model.h"
#include "tests/random_listing.h"
#include "tests/end_to_end.h"

namespace zorvek {
namespace {

const std::string& SUCCESS = testing::SUCCESS_OUT;


// A listing of a few MB: many blocks, continuation lines, CR LF and LF.
std::string few_megabytes() {
  std::string text = "  Listing\r\n\r\n";
  testing::SplitMix random(7);
  for (int i = 0; i < 40000; ++i) {
    text += "f" + std::to_string(random.next() % 1000000) + " description of the file " +
            std::to_string(i) + (i % 3 ? "\r\n" : "\n");
    if (i % 4 == 0) text += "   continued\r\n";
    if (i % 1500 == 1499) text += "\r\n";
  }
  return text;
}

struct BadInput {
  const char* name;
  std::string bytes;
};

std::vector<BadInput> bad_inputs() {
  testing::SplitMix random(99);
  std::string noise;
  for (int i = 0; i < 65536; ++i) noise += static_cast<char>(random.next());
  std::string long_lines = " head\n";
  for (int i = 0; i < 5; ++i) {
    long_lines += "k" + std::to_string(9 - i) + std::string(100000, 'x' + i % 2) + "\r\n";
    long_lines += "\t" + std::string(100000, 'c') + "\n";
  }
  std::string too_many = "x\n\n";
  for (int i = 0; i < 4097; ++i) too_many += "e" + std::to_string(i) + "\n";
  return {
      {"random bytes", noise},
      {"runs of NUL", std::string(20000, '\0') + "b\n" + std::string(5000, '\0') + "\na\n" +
                          std::string(3000, '\0')},
      {"0x1A bytes", "\x1a\nb\n\x1a\x1a\n\x1a" + std::string(100, '\x1a') + "\na\n\x1a"},
      {"100 KB lines", long_lines},
      {"4097 entries in a block", too_many},
      {"empty file", ""},
      {"only separators", "\n\n   \n\r\n \n\n"},
      {"only separators after an entry", "a\n\n\n   \n\r\n"},
  };
}

// Whatever the bytes: the model's output and status 0, or the entry limit's
// message and the listing untouched; never a crash or a word on stderr.
TEST(Reliability, BadInputsSortExactlyOrAreRefused) {
  for (const BadInput& input : bad_inputs()) {
    SCOPED_TRACE(input.name);
    ScratchDir dir;
    write_file(dir.at("LIST"), input.bytes);
    const testing::ModelSort expected = testing::model_sort(input.bytes);
    ToolRun run = run_tool_in(dir.path(), {"LIST"});
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.err, "");
    if (expected.too_many_entries) {
      EXPECT_EQ(run.exit_status, 255);
      EXPECT_EQ(run.out, "Zuviele Eintr\x84ge (max. 4096)!");
      EXPECT_TRUE(read_file(dir.at("LIST")) == input.bytes);
    } else {
      EXPECT_EQ(run.exit_status, 0);
      EXPECT_EQ(run.out, SUCCESS);
      EXPECT_TRUE(read_file(dir.at("LIST")) == expected.output);
      EXPECT_TRUE(read_file(dir.at("LIST.BAK")) == input.bytes);
    }
  }
}

// Offsets past 4 GiB: a sparse file whose last block lies beyond the mark.
TEST(Reliability, SparseListingLargerThan4GiB) {
  ScratchDir dir;
  const int64_t hole = (int64_t{4} << 30) + (int64_t{1} << 29);
  const std::string tail = "\nzeta 2\r\n  more\r\nalpha 1\r\n\r\n\tx\ny\n";
  {
#ifdef _WIN32
    UniqueFd file = testing::create_for_writing(dir.at("LIST"));
    ASSERT_TRUE(file.valid());
    DWORD unused;
    // Without the sparse flag NTFS would write the hole out as zeros.
    DeviceIoControl(file.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &unused, nullptr);
    LARGE_INTEGER at;
    at.QuadPart = hole;
    ASSERT_TRUE(SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN));
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file.get(), tail.data(), static_cast<DWORD>(tail.size()), &written, nullptr));
    ASSERT_EQ(written, tail.size());
    ASSERT_EQ(file.close(), 0);
#else
    int fd = ::open(dir.at("LIST").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), hole), static_cast<ssize_t>(tail.size()));
    ASSERT_EQ(::close(fd), 0);
#endif
  }
  ScratchDir report;
  ToolOptions options;
  options.cwd = dir.path();
  const bool measure = !testing::UNDER_EMULATION && testing::have_program("/usr/bin/time");
  if (measure) options.prefix = {"/usr/bin/time", "-f", "%M", "-o", report.at("rss")};
  ToolRun run = run_tool({"LIST"}, options);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, SUCCESS);
  // The hole and its LF are one NUL-led head line.
  EXPECT_EQ(read_file(dir.at("LIST")), "\r\nalpha 1\r\nzeta 2\r\n  more\r\n\r\n\tx\ny\n");
  EXPECT_EQ(std::filesystem::file_size(dir.at("LIST.BAK")), hole + tail.size());
#if !defined(__SANITIZE_ADDRESS__)
  if (measure) {
    EXPECT_LT(std::stol(read_file(report.at("rss"))), 16 * 1024);
  }
#endif
}

// After any kill: the listing's name holds the old or the sorted bytes, the
// old bytes exist somewhere, and a rerun finishes the job.
void expect_nothing_lost(const ScratchDir& dir, const std::string& old_bytes,
                         const std::string& sorted) {
  const std::string now = read_file(dir.at("LIST"));
  EXPECT_TRUE(now == old_bytes || now == sorted);
  bool old_kept = now == old_bytes;
  for (const std::string& name : list_dir(dir.path())) {
    if (name != "LIST" && name != TEMP && read_file(dir.at(name)) == old_bytes) old_kept = true;
  }
  EXPECT_TRUE(old_kept);
  ToolRun rerun = run_tool_in(dir.path(), {"LIST"});
  EXPECT_EQ(rerun.exit_status, 0);
  if (now == old_bytes) {
    EXPECT_TRUE(read_file(dir.at("LIST")) == sorted);
  }
  // The rerun removed what the killed run left under private names.
  for (const std::string& name : list_dir(dir.path())) {
    EXPECT_NE(name.rfind(TEMP + ".", 0), 0u) << name;
  }
}

// How often the tool makes `call` on the watched names in a normal run.
int count_calls(const std::string& listing, const std::string& call,
                const std::vector<std::string>& watched) {
  ScratchDir dir;
  write_file(dir.at("LIST"), listing);
  std::vector<std::string> prefix = {"strace", "-f", "-o", dir.at("trace"), "-e", "trace=" + call};
  for (const std::string& name : watched) {
    for (const std::string& path : {name, name == "." ? dir.path() : dir.at(name)}) {
      prefix.push_back("-P");
      prefix.push_back(path);
    }
  }
  run_tool_in(dir.path(), {"LIST"}, prefix);
  std::ifstream trace(dir.at("trace"));
  int count = 0;
  for (std::string line; std::getline(trace, line);) {
    if (line.find(" " + call + "(") != std::string::npos) ++count;
  }
  return count;
}

TEST(Reliability, KilledAtEverySystemCallLosesNothing) {
  if (testing::ON_WINDOWS) GTEST_SKIP() << "kills at POSIX system calls come from strace";
  if (testing::UNDER_EMULATION) GTEST_SKIP() << testing::STRACE_SEES_THE_EMULATOR;
  if (!testing::have_program("strace")) GTEST_SKIP() << "strace is not installed";
  const std::string listing = few_megabytes();
  const std::string sorted = testing::model_sort(listing).output;
  const std::vector<std::string> watched = {"LIST", "LIST.BAK", TEMP, "."};
  const char* calls[] = {"openat", "newfstatat", "flock",    "fcntl", "pread64", "write",
                         "sync_file_range", "fchmod", "fchown", "fsetxattr", "fsync",
                         "close",  "linkat", "renameat", "renameat2", "unlinkat"};
  for (const char* call : calls) {
    const int last = count_calls(listing, call, watched);
    std::vector<int> moments;
    for (int when = 1; when <= std::min(last, 4); ++when) moments.push_back(when);
    if (last > 4) moments.push_back(last);
    for (int when : moments) {
      const std::string inject = std::string(call) + ":signal=KILL:when=" + std::to_string(when);
      SCOPED_TRACE(inject);
      ScratchDir dir;
      write_file(dir.at("LIST"), listing);
      ToolRun killed = run_tool_in(dir.path(), {"LIST"}, testing::strace_prefix({inject}, dir.path(), watched));
      EXPECT_EQ(killed.exit_status, -1);  // the kill did happen
      expect_nothing_lost(dir, listing, sorted);
    }
  }
}

TEST(Reliability, KilledAtRandomMomentsLosesNothing) {
  const std::string listing = few_megabytes();
  const std::string sorted = testing::model_sort(listing).output;
  // A normal run's length sets the range of the kill moments.
  ScratchDir probe;
  write_file(probe.at("LIST"), listing);
  const auto start = std::chrono::steady_clock::now();
  run_tool_in(probe.path(), {"LIST"});
  const long run_us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - start).count();
  testing::SplitMix random(31337);
  for (int round = 0; round < 20; ++round) {
    const long delay = static_cast<long>(random.below(static_cast<size_t>(run_us) + 1));
    SCOPED_TRACE("killed after " + std::to_string(delay) + " us");
    ScratchDir dir;
    write_file(dir.at("LIST"), listing);
    run_tool_in(dir.path(), {"LIST"}, {}, delay);
    expect_nothing_lost(dir, listing, sorted);
  }
}

// Several runs at once in one directory, on different listings, again and
// again: each listing ends sorted, with the previous state as its backup.
TEST(Reliability, ConcurrentRunsInOneDirectory) {
  ScratchDir dir;
  constexpr int LISTINGS = 4;
  testing::SplitMix random(5);
  std::vector<std::string> original(LISTINGS);
  for (int i = 0; i < LISTINGS; ++i) {
    for (int block = 0; block < 30; ++block) original[i] += testing::random_listing(random, 200) + "\n\n";
    write_file(dir.at("L" + std::to_string(i)), original[i]);
  }
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> before(LISTINGS);
    for (int i = 0; i < LISTINGS; ++i) before[i] = read_file(dir.at("L" + std::to_string(i)));
    std::vector<testing::StartedTool> started;
    for (int i = 0; i < LISTINGS; ++i) {
      started.push_back(testing::start_tool_in(dir.path(), {"L" + std::to_string(i)}));
    }
    std::vector<ToolRun> runs;
    for (testing::StartedTool& run : started) runs.push_back(run.finish());
    for (int i = 0; i < LISTINGS; ++i) {
      const std::string name = "L" + std::to_string(i);
      const testing::ModelSort expected = testing::model_sort(before[i]);
      char backup[16];
      std::snprintf(backup, sizeof backup, round == 0 ? "%s.BAK" : "%s.%03d", name.c_str(), round - 1);
      if (expected.too_many_entries) {
        EXPECT_EQ(runs[i].exit_status, 255);
        EXPECT_TRUE(read_file(dir.at(name)) == before[i]);
        continue;
      }
      EXPECT_EQ(runs[i].exit_status, 0) << runs[i].err;
      EXPECT_EQ(runs[i].out, "Sicherungskopie: " + std::string(backup) + "\nSortierung erfolgreich.\n\n");
      EXPECT_TRUE(read_file(dir.at(name)) == expected.output);
      EXPECT_TRUE(read_file(dir.at(backup)) == before[i]);
    }
    EXPECT_FALSE(exists(dir.at(TEMP)));
  }
}

}  // namespace
}  // namespace zorvek
