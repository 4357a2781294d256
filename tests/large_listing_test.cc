// End-to-end runs on listings larger than the input stream's window: the
// sorted bytes stay exact and memory stays bounded whatever the size.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/end_to_end.h"

namespace zorvek {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool MEMORY_MEASURABLE = false;  // the sanitizer's shadow memory dwarfs ours
#else
constexpr bool MEMORY_MEASURABLE = !testing::UNDER_EMULATION;  // and so does an emulator's
#endif
constexpr long MEMORY_LIMIT_KIB = 16 * 1024;

struct LargeCase {
  const char* name;
  std::string input;
  std::string expected;
};

// One entry whose continuation lines make up 200 MB: written back as it was.
LargeCase huge_entry() {
  std::string input = "  head\r\nENTRY one huge entry\r\n";
  const std::string line = "   continuation line of a very long entry, with some text in it\r\n";
  while (input.size() < 200u * 1000 * 1000) input += line;
  return {"a 200 MB entry", input, input};
}

// One block of 4096 entries of 2 KB each (8 MB, twice the input window), in
// descending order, with lines that straddle every window edge.
LargeCase block_beyond_the_window() {
  std::vector<std::string> entries;
  for (int i = 0; i < 4096; ++i) {
    std::string entry = "k" + std::to_string(10000 + i) + " " + std::string(1500, 'a' + i % 26) + "\r\n";
    entry += " +" + std::string(500, 'z') + "\n";
    entries.push_back(entry);
  }
  std::string input = " head\n";
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) input += *it;
  std::string expected = " head\r\n";
  for (const std::string& entry : entries) expected += entry;
  return {"an 8 MB block", input, expected};
}

TEST(LargeListing, SortsByteExactlyInBoundedMemory) {
  // GNU time measures the tool alone: a peak taken here would include the
  // test process, whose image the child carries until it executes the tool.
  const bool measure = MEMORY_MEASURABLE && testing::have_program("/usr/bin/time");
  if (!measure) {
    std::printf("peak memory not checked: no /usr/bin/time, or a sanitizer or emulated build\n");
  }
  for (const LargeCase& c : {huge_entry(), block_beyond_the_window()}) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ScratchDir report;
    write_file(dir.at("LIST"), c.input);
    ToolOptions options;
    options.cwd = dir.path();
    if (measure) options.prefix = {"/usr/bin/time", "-f", "%M", "-o", report.at("rss")};
    testing::ToolRun run = testing::run_tool({"LIST"}, options);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "Sicherungskopie: LIST.BAK\nSortierung erfolgreich.\n\n");
    EXPECT_TRUE(read_file(dir.at("LIST")) == c.expected);
    EXPECT_TRUE(read_file(dir.at("LIST.BAK")) == c.input);
    if (measure) {
      EXPECT_LT(std::stol(read_file(report.at("rss"))), MEMORY_LIMIT_KIB);
    }
  }
}

}  // namespace
}  // namespace zorvek
