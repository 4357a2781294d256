#include "platform/file_system.h"

namespace zorvek {

bool still_named(FileSystem& fs, const Directory& dir, const char* name, const UniqueFd& file) {
  FileState named;
  FileState held;
  return fs.state_at(dir, name, false, &named) == 1 && fs.state_of(file, &held) == 0 &&
         same_file(named, held);
}

int remove_if_same(FileSystem& fs, const Directory& dir, const char* name, const UniqueFd& file) {
  if (!file.valid() || !still_named(fs, dir, name, file)) return 0;
  return fs.remove_at(dir, name);
}

}  // namespace zorvek
