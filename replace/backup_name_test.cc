/*
 * Checks backup names across dotted directories, both separators, drive prefixes and empty
 * extensions. It also checks that numbers overwrite the last three characters with zero padding.
 */
#include "replace/backup_name.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvek {
namespace {

// One listing name, its BAK name, and that name numbered 0.
struct NameCase {
  const char* input;
  const char* bak;
  const char* first_numbered;
};

TEST(BackupName, DerivesTheBakNameAndNumberedCandidates) {
  const NameCase cases[] = {
      {"INDEX.TXT", "INDEX.BAK", "INDEX.000"},
      {"C:\\LISTS\\INDEX", "C:\\LISTS\\INDEX.BAK", "C:\\LISTS\\INDEX.000"},
      {"LIST", "LIST.BAK", "LIST.000"},
      {"X", "X.BAK", "X.000"},
      {"A.B", "A.BAK", "A.000"},
      {"INDEX.LISTING", "INDEX.BAK", "INDEX.000"},
      {"OLD.INDEX.TXT", "OLD.INDEX.BAK", "OLD.INDEX.000"},
      {"C:\\MY.DIR\\LIST", "C:\\MY.DIR\\LIST.BAK", "C:\\MY.DIR\\LIST.000"},
      {"LIST.", "LIST.BAK", "LIST.000"},
      {".X", ".BAK", ".000"},
      {"C:LIST", "C:LIST.BAK", "C:LIST.000"},
      {"INDEX.BAK", "INDEX.BAK", "INDEX.000"},
      // "/" separates directories too.
      {"MY.DIR/LIST", "MY.DIR/LIST.BAK", "MY.DIR/LIST.000"},
      {"my.dir/LIST", "my.dir/LIST.BAK", "my.dir/LIST.000"},
      {"./LIST", "./LIST.BAK", "./LIST.000"},
      {"/srv/lists.d/INDEX.TXT", "/srv/lists.d/INDEX.BAK", "/srv/lists.d/INDEX.000"},
  };
  // Each case numbers the BAK name it made, so the two functions are checked together, as the
  // replacement uses them.
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.input);
    std::string name = make_backup_name(c.input);
    EXPECT_EQ(name, c.bak);
    set_backup_number(name, 0);
    EXPECT_EQ(name, c.first_numbered);
  }
}

TEST(BackupName, NumbersAreThreeDigits) {
  std::string name = "A.BAK";
  // The same string is numbered again each time, so every result also shows that the earlier
  // digits were fully overwritten.
  for (auto [number, expected] : {std::pair{5, "A.005"}, {42, "A.042"}, {999, "A.999"}}) {
    set_backup_number(name, number);
    EXPECT_EQ(name, expected);
  }
}

}  // namespace
}  // namespace zorvek
