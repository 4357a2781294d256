// Fuzz target: the names a run derives from the one it is given. Any bytes
// as a path: split_path must divide it into a directory and an own name
// that put together give the path back, and the backup names must stay in
// the listing's directory, end in BAK or three digits, and differ from the
// BAK name only there.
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

void check_split(const std::string& path) {
  std::string directory;
  std::string name;
  zorvek::split_path(path, &directory, &name);
  check(name.find('/') == std::string::npos);
  check(!directory.empty());
  if (path.find('/') == std::string::npos) {
    check(directory == "." && name == path);
  } else {
    // A file in the root keeps the root's one slash as its directory.
    check(path == directory + "/" + name || (directory == "/" && path == "/" + name));
  }
}

void check_backup_names(const std::string& path) {
  const std::string bak = zorvek::make_backup_name(path);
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
