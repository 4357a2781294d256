// Fuzz target: the names a run derives from the one it is given. Any bytes
// as a path: split_path must divide it into a directory and an own name
// that put together give the path back (an empty own name exactly for a
// path that ends in "/"), and the backup names must stay in the listing's
// directory, end in BAK or three digits, and differ from the BAK name only
// there. Naming the backup and splitting the path commute: the backup of a
// path is the backup of its own name in the same directory, so the name
// the run makes beside the listing is the name it shows for the path.
#include <cstdlib>
#include <string>

#include "platform/file_system.h"
#include "replace/backup_name.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

// The directory part of `path` as the backup naming sees it: everything up
// to and including the last "/" or "\".
std::string directory_part(const std::string& path) {
  const size_t separator = path.find_last_of("/\\");
  return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

struct Split {
  std::string directory;
  std::string name;
};

Split split(const std::string& path) {
  Split parts;
  zorvek::split_path(path, &parts.directory, &parts.name);
  return parts;
}

void check_split(const std::string& path) {
  const auto [directory, name] = split(path);
  check(name.find('/') == std::string::npos);
  check(!directory.empty());
  check(name.empty() == (path.empty() || path.back() == '/'));
  if (path.find('/') == std::string::npos) {
    check(directory == "." && name == path);
  } else {
    // A file in the root keeps the root's one slash as its directory.
    check(path == directory + "/" + name || (directory == "/" && path == "/" + name));
  }
}

void check_backup_names(const std::string& path) {
  const std::string bak = zorvek::make_backup_name(path);
  const Split listing = split(path);
  const Split backup = split(bak);
  check(backup.directory == listing.directory);
  check(backup.name == zorvek::make_backup_name(listing.name));
  check(bak.size() >= 3 && bak.compare(bak.size() - 3, 3, "BAK") == 0);
  check(bak.size() <= path.size() + 4);
  // Beside the listing, never in another directory.
  check(directory_part(bak) == directory_part(path));
  // The listing's own name is kept up to its extension.
  check(path.compare(0, bak.size() - 3, bak, 0, bak.size() - 3) == 0 ||
        bak == path + ".BAK");
  for (const int number : {0, 7, 42, zorvek::MAX_BACKUP_NUMBER}) {
    std::string candidate = bak;
    zorvek::set_backup_number(candidate, number);
    check(candidate.size() == bak.size());
    check(candidate.compare(0, bak.size() - 3, bak, 0, bak.size() - 3) == 0);
    const std::string digits = candidate.substr(candidate.size() - 3);
    check(std::atoi(digits.c_str()) == number && digits.find_first_not_of("0123456789") ==
                                                     std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  check_split(path);
  check_backup_names(path);
  return 0;
}
