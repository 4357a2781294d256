// End-to-end runs of the real binary that exercise the backup and the
// replacement of the listing, with real failures where the machine has them.
#ifndef _WIN32
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/end_to_end.h"

namespace zorvek {
namespace {

// Runs the tool's binary on real files in scratch directories and checks its exit status, its
// output, the listing's bytes and where the old bytes went. The cases step through the search for
// a backup name: the name with the extension BAK first, then the numbered names 000 to 999, and
// last a run that finds every name taken and warns but still sorts. Other cases put the listing in
// a subdirectory or give it the longest name a file may have, where a backup name that cannot fit
// stops the run with status 255.
const std::string& UNSORTED = testing::LF_UNSORTED;
const std::string& SORTED = testing::LF_SORTED;

std::string success_out(const std::string& backup) {
  return "Sicherungskopie: " + backup + "\nSortierung erfolgreich.\n\n";
}

// Pads the number to three digits: ("INDEX.", 5) gives "INDEX.005". Any number up to 999 fits the
// 16-byte buffer.
std::string numbered(const std::string& stem, int number) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%03d", number);
  return stem + digits;
}

struct TakenCase {
  const char* name;
  const char* listing;
  int numbered_taken;  // INDEX.000 .. INDEX.(n-1) exist as well as INDEX.BAK
  const char* backup;
};

TEST(Replacement, BackupGoesToTheFirstFreeName) {
  const TakenCase cases[] = {
      {"BAK free", "INDEX.TXT", -1, "INDEX.BAK"},
      {"BAK and 000 to 004 taken", "INDEX.TXT", 5, "INDEX.005"},
      {"only 999 free", "INDEX.TXT", 999, "INDEX.999"},
      {"the listing is INDEX.BAK", "INDEX.BAK", 0, "INDEX.000"},
  };
  for (const TakenCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    write_file(dir.at(c.listing), UNSORTED);
    // When the listing is itself INDEX.BAK, that name is already taken, so only the numbered names
    // are written. A numbered_taken of -1 leaves INDEX.BAK free as well.
    if (c.numbered_taken >= 0 && std::string(c.listing) != "INDEX.BAK") {
      write_file(dir.at("INDEX.BAK"), "taken BAK");
    }
    // For "only 999 free", i runs from 0 to 998, so INDEX.999 is the one name left.
    for (int i = 0; i < c.numbered_taken; ++i) write_file(dir.at(numbered("INDEX.", i)), "taken");
    ToolRun run = run_tool_in(dir.path(), {c.listing});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, success_out(c.backup));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(dir.at(c.listing)), SORTED);
    EXPECT_EQ(read_file(dir.at(c.backup)), UNSORTED);
    for (int i = 0; i < c.numbered_taken; ++i) {
      EXPECT_EQ(read_file(dir.at(numbered("INDEX.", i))), "taken");
    }
    EXPECT_FALSE(exists(dir.at(TEMP)));
  }
}

TEST(Replacement, AllBackupNamesTakenWarnsAndStillReplaces) {
  ScratchDir dir;
  write_file(dir.at("INDEX.TXT"), UNSORTED);
  write_file(dir.at("INDEX.BAK"), "taken BAK");
  for (int i = 0; i <= 999; ++i) write_file(dir.at(numbered("INDEX.", i)), "taken");
  ToolRun run = run_tool_in(dir.path(), {"INDEX.TXT"});
  EXPECT_EQ(run.exit_status, 0);
  // With no free name, the backup line still names INDEX.999, the last name tried, before the
  // warning.
  EXPECT_EQ(run.out,
            "Sicherungskopie: INDEX.999\n"
            "Warnung:\nEs konnte keine Sicherungskopie angelegt werden!\n\n"
            "Sortierung erfolgreich.\n\n");
  EXPECT_EQ(read_file(dir.at("INDEX.TXT")), SORTED);
  EXPECT_EQ(read_file(dir.at("INDEX.BAK")), "taken BAK");
  for (int i = 0; i <= 999; ++i) EXPECT_EQ(read_file(dir.at(numbered("INDEX.", i))), "taken");
  // 1002 entries: the listing, INDEX.BAK and the thousand numbered names. The run added no backup
  // and left no temporary file.
  EXPECT_EQ(list_dir(dir.path()).size(), 1002u);
}

TEST(Replacement, ListingInAnotherDirectory) {
  ScratchDir dir;
  testing::make_dir(dir.at("sub.d"));
  write_file(dir.at("sub.d/LIST"), UNSORTED);
  ToolRun run = run_tool_in(dir.path(), {"sub.d/LIST"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, success_out("sub.d/LIST.BAK"));
  EXPECT_EQ(read_file(dir.at("sub.d/LIST")), SORTED);
  EXPECT_EQ(read_file(dir.at("sub.d/LIST.BAK")), UNSORTED);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"sub.d"});
}

// No length limit of the tool's own: names and paths as long as the system
// takes work; a backup name the system cannot take stops the run safely.
TEST(Replacement, LongNamesAndPaths) {
  ScratchDir dir;
  std::string deep = dir.path();
  for (int i = 0; i < 6; ++i) {
    // Six levels of 60 bytes each, plus their separators, make a path of more than 360 bytes below
    // the scratch root.
    deep += testing::SEPARATOR + std::string(60, static_cast<char>('a' + i));
    testing::make_dir(deep);
  }
  // The backup swaps TXT for BAK, so its name also has 255 bytes and fits.
  const std::string longest = std::string(251, 'n') + ".TXT";  // 255 bytes, the most a name takes
  write_file(deep + testing::SEPARATOR + longest, UNSORTED);
  ToolRun run = run_tool_in(dir.path(), {deep + testing::SEPARATOR + longest});
  EXPECT_EQ(run.exit_status, 0);
  const std::string backup = deep + testing::SEPARATOR + std::string(251, 'n') + ".BAK";
  EXPECT_EQ(run.out, success_out(backup));
  EXPECT_EQ(read_file(deep + testing::SEPARATOR + longest), SORTED);
  EXPECT_EQ(read_file(backup), UNSORTED);

  // Without an extension the backup name would need 257 bytes.
  const std::string no_room = std::string(253, 'm');
  write_file(dir.at(no_room), UNSORTED);
  run = run_tool_in(dir.path(), {no_room});
  // Besides the exit status, the listing still holds its unsorted bytes, so this failure leaves
  // the listing untouched.
  EXPECT_EQ(run.exit_status, 255);
  EXPECT_EQ(run.out, "Fehler beim Ersetzen der Datei " + no_room + "!\n");
  EXPECT_EQ(read_file(dir.at(no_room)), UNSORTED);
}


}  // namespace
}  // namespace zorvek
