#include "replace/run_file.h"

#include <cerrno>
#include <string>
#include <vector>

#include "platform/private_name.h"

namespace zorvek {
namespace {

// Each try of a bounded wait lasts this long.
constexpr int WAIT_STEP_MS = 100;
// Someone who keeps making the name anew cannot keep a run here for ever.
constexpr int MOST_TURNS = 1000;

// Waits for the run that holds `held` (opened to wait) to end: for ever when
// the file is the runner's own, else (another user's, or an owner that
// cannot be told) for OTHER_USERS_WAIT_MS. 0 once the lock is had, or -1
// (EWOULDBLOCK when the wait ran out).
int wait_for_run(FileSystem& fs, const UniqueFd& held) {
  if (fs.lock(held, LockUse::WAIT_FOR_OTHER, false) == 0) return 0;
  if (errno != EWOULDBLOCK) return -1;
  if (fs.owned_by_runner(held)) return fs.lock(held, LockUse::WAIT_FOR_OTHER, true);
  for (int waited = 0; waited < OTHER_USERS_WAIT_MS; waited += WAIT_STEP_MS) {
    fs.pause(WAIT_STEP_MS);
    if (fs.lock(held, LockUse::WAIT_FOR_OTHER, false) == 0) return 0;
    if (errno != EWOULDBLOCK) return -1;
  }
  errno = EWOULDBLOCK;
  return -1;
}

// The private names in `dir` whose files no run holds locked go (but the
// names of `keep`).
void remove_unlocked_private_names(FileSystem& fs, const Directory& dir, const FileState& keep) {
  std::vector<std::string> names;
  if (fs.names_beginning(dir, PRIVATE_NAME_PREFIX, &names) != 0) return;
  for (const std::string& name : names) {
    FileState there;
    if (fs.state_at(dir, name.c_str(), false, &there) != 1 || !there.regular ||
        same_file(there, keep)) {
      continue;
    }
    UniqueFd held;
    FileState opened;
    if (fs.open_to_wait_at(dir, name.c_str(), &held) != 0 || fs.state_of(held, &opened) != 0 ||
        !same_file(opened, there) || fs.lock(held, LockUse::WAIT_FOR_OTHER, false) != 0) {
      continue;
    }
    if (still_named(fs, dir, name.c_str(), held)) fs.remove_at(dir, name.c_str());
  }
}

}  // namespace

int acquire_run_file(FileSystem& fs, const Directory& dir, const char* name, const FileState& keep,
                     UniqueFd* file) {
  for (int turn = 0; turn < MOST_TURNS; ++turn) {
    UniqueFd created;
    const NameResult made = fs.create_private_at(dir, name, keep.encrypted, &created);
    if (made == NameResult::DONE) {
      if (fs.lock(created, LockUse::OWN_FILE, true) != 0) {
        const int saved = errno;
        remove_if_same(fs, dir, name, created);
        errno = saved;
        return -1;
      }
      // Another run may have taken this new file for a leftover and removed
      // it before the lock was had; then the name is not ours.
      if (still_named(fs, dir, name, created)) {
        *file = std::move(created);
        // With the turn had, what dead runs left here goes.
        remove_dead_private_names(fs, dir, keep);
        return 0;
      }
      continue;
    }
    if (made != NameResult::TAKEN) return -1;

    FileState there;
    const int found = fs.state_at(dir, name, false, &there);
    if (found == 0) continue;  // gone meanwhile
    if (found < 0) return -1;
    if (there.directory) {
      errno = EISDIR;
      return -1;
    }
    if (same_file(there, keep)) {
      // A second name of the listing is a name like any other; its only
      // name is the listing itself.
      if (there.links <= 1) {
        errno = EEXIST;
        return -1;
      }
    } else if (there.regular) {
      // Perhaps a live run's file: wait for its lock. A file that cannot
      // be opened is not a file a run could wait on, and goes like any
      // other leftover.
      UniqueFd held;
      if (fs.open_to_wait_at(dir, name, &held) != 0) {
        if (errno == ENOENT) continue;
        if (errno != EACCES && errno != EPERM) return -1;
      }
      if (held.valid()) {
        FileState opened;
        if (fs.state_of(held, &opened) != 0) return -1;
        if (!same_file(opened, there)) continue;  // swapped meanwhile
        if (wait_for_run(fs, held) != 0) return -1;
        // The run that held it ended; when it took its file away, start again.
        if (!still_named(fs, dir, name, held)) continue;
      }
    }
    if (fs.remove_at(dir, name) != 0 && errno != ENOENT) return -1;
  }
  errno = EAGAIN;
  return -1;
}

int acquire_run_file_for(FileSystem& fs, const Directory& current, const Directory& listing_dir,
                         const char* name, const FileState& keep, UniqueFd* file,
                         const Directory** used) {
  *used = &current;
  if (acquire_run_file(fs, current, name, keep, file) == 0) return 0;
  if (errno != EOPNOTSUPP || !keep.encrypted) return -1;
  *used = &listing_dir;
  return acquire_run_file(fs, listing_dir, name, keep, file);
}

void remove_dead_private_names(FileSystem& fs, const Directory& dir, const FileState& keep) {
  // Only while no live run has files here; where directories take no lock,
  // each file's own lock decides.
  const bool locked = fs.lock_directory(dir, DirectoryLock::EXCLUSIVE) == 0;
  if (!locked && errno == EWOULDBLOCK) return;
  remove_unlocked_private_names(fs, dir, keep);
  if (locked) fs.lock_directory(dir, DirectoryLock::NONE);
}

void hold_directory(FileSystem& fs, const Directory& dir) {
  for (int waited = 0; fs.lock_directory(dir, DirectoryLock::SHARED) != 0; waited += WAIT_STEP_MS) {
    if (errno != EWOULDBLOCK || waited >= OTHER_USERS_WAIT_MS) return;
    fs.pause(WAIT_STEP_MS);
  }
}

}  // namespace zorvek
