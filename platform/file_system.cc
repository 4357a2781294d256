/*
 * Helpers that compare, by device and file id through same_file, what a name or handle shows with
 * a held file or directory, and remove a name only while it still names the held file.
 */
#include "platform/file_system.h"

namespace zorvek {

bool still_named(FileSystem& fs, const Directory& dir, const char* name, const UniqueFd& file) {
  FileState named;
  FileState held;
  // With follow_link false, a symbolic link under the name is compared as itself.
  return fs.state_at(dir, name, false, &named) == 0 && fs.state_of(file, &held) == 0 &&
         same_file(named, held);
}

bool same_directory(FileSystem& fs, const Directory& a, const Directory& b) {
  FileState a_state;
  FileState b_state;
  return fs.state_of(a.handle(), &a_state) == 0 && fs.state_of(b.handle(), &b_state) == 0 &&
         same_file(a_state, b_state);
}

int remove_if_same(FileSystem& fs, const Directory& dir, const char* name, const UniqueFd& file) {
  // An invalid handle or a changed name returns 0 without removing anything.
  if (!file.valid() || !still_named(fs, dir, name, file)) return 0;
  return fs.remove_at(dir, name);
}

}  // namespace zorvek
