#include "replace/run_file.h"

#include <cerrno>

#include "platform/private_name.h"

namespace zorvek {
namespace {

// Each try of a bounded wait lasts this long.
constexpr int WAIT_STEP_MS = 100;
// Someone who keeps making the name anew cannot keep a run here for ever.
constexpr int MOST_TURNS = 1000;
// The private names one cleanup looks at, at most: whatever a directory
// holds, a run spends a bounded time on it.
constexpr int MOST_NAMES_EXAMINED = 1000;

// Waits for the run that holds `held` (opened to wait; `state` is its
// state) to end: for ever when only the runner could have opened and
// locked the file, a genuine run of its own, whose file has no other name
// (a second name is one somebody else may have given it: a hard link of
// one of the runner's files that its own process holds locked); behind
// anything else (another user's file, a file of the runner's that others
// may open, an owner or access that cannot be told) until *wait_left_ms,
// shared by all of a run's waits, is spent. 0 once the lock is had, or -1
// (EWOULDBLOCK when the wait ran out).
int wait_for_run(FileSystem& fs, Clock& clock, const UniqueFd& held, const FileState& state,
                 int* wait_left_ms) {
  if (fs.lock(held, LockUse::WAIT_FOR_OTHER, false) == 0) return 0;
  if (errno != EWOULDBLOCK) return -1;
  if (state.links == 1 && fs.private_to_runner(held)) {
    return fs.lock(held, LockUse::WAIT_FOR_OTHER, true);
  }
  while (*wait_left_ms > 0) {
    clock.pause(WAIT_STEP_MS);
    *wait_left_ms -= WAIT_STEP_MS;
    if (fs.lock(held, LockUse::WAIT_FOR_OTHER, false) == 0) return 0;
    if (errno != EWOULDBLOCK) return -1;
  }
  errno = EWOULDBLOCK;
  return -1;
}

// Waits while `name` in `dir` still names the file `there`, which this
// user cannot open: another user's file, perhaps a live run's (whose lock
// cannot be looked at), so never taken for a leftover. 0 once the name has
// gone or names another file, or -1 (EWOULDBLOCK when *wait_left_ms ran
// out).
int wait_for_name(FileSystem& fs, Clock& clock, const Directory& dir, const char* name,
                  const FileState& there, int* wait_left_ms) {
  while (*wait_left_ms > 0) {
    clock.pause(WAIT_STEP_MS);
    *wait_left_ms -= WAIT_STEP_MS;
    FileState now;
    if (fs.state_at(dir, name, false, &now) != 0) return errno == ENOENT ? 0 : -1;
    if (!same_file(now, there)) return 0;
  }
  errno = EWOULDBLOCK;
  return -1;
}

// Removes, as the directory is read, the private names whose files no run
// holds locked (but the names of `keep`); looks at MOST_NAMES_EXAMINED of
// them at most.
class DeadNameRemover final : public NameVisitor {
 public:
  DeadNameRemover(FileSystem& fs, const Directory& dir, const FileState& keep)
      : fs_(fs), dir_(dir), keep_(keep) {}

  bool visit(const char* name) override {
    // Only what a run makes: a listing or a backup never has this form.
    if (!is_private_name(name)) return true;
    if (++examined_ > MOST_NAMES_EXAMINED) return false;
    FileState there;
    if (fs_.state_at(dir_, name, false, &there) != 0 || !there.regular ||
        same_file(there, keep_)) {
      return true;
    }
    UniqueFd held;
    FileState opened;
    if (fs_.open_to_wait_at(dir_, name, &held) != 0 || fs_.state_of(held, &opened) != 0 ||
        !same_file(opened, there) || fs_.lock(held, LockUse::WAIT_FOR_OTHER, false) != 0) {
      return true;
    }
    if (still_named(fs_, dir_, name, held)) fs_.remove_at(dir_, name);
    return true;
  }

 private:
  FileSystem& fs_;
  const Directory& dir_;
  const FileState& keep_;
  int examined_ = 0;
};

// What one look at the run's name came to.
enum class Turn {
  HAD,       // the run's own file has it, new and locked
  OCCUPIED,  // another file has it, held by no run (any more)
  AGAIN,     // it changed meanwhile: another turn
  FAILED,    // errno says why
};

// Creates the run's file under `name` and locks it: HAD (in *file),
// OCCUPIED when the name exists, AGAIN when another run removed the new
// file before the lock was had, or FAILED.
Turn create_locked(FileSystem& fs, const Directory& dir, const char* name, const FileState& keep,
                   UniqueFd* file) {
  UniqueFd created;
  if (fs.create_private_at(dir, name, keep.encrypted, &created) != 0) {
    return errno == EEXIST ? Turn::OCCUPIED : Turn::FAILED;
  }
  if (fs.lock(created, LockUse::OWN_FILE, true) != 0) {
    const int saved = errno;
    remove_if_same(fs, dir, name, created);
    errno = saved;
    return Turn::FAILED;
  }
  // Another run may have taken this new file for a leftover and removed
  // it before the lock was had; then the name is not ours.
  if (!still_named(fs, dir, name, created)) return Turn::AGAIN;
  *file = std::move(created);
  return Turn::HAD;
}

// Waits for whoever may hold the regular file `there` under `name`:
// OCCUPIED once no run holds it, AGAIN when the name changed meanwhile,
// or FAILED.
Turn wait_for_holder(FileSystem& fs, Clock& clock, const Directory& dir, const char* name,
                     const FileState& there, int* wait_left_ms) {
  // Perhaps a live run's file: wait for its lock. A file this user
  // cannot open may be another user's live run (a run's file is open to
  // its owner alone), whose lock cannot be looked at: it is waited for
  // as long as another user's run, and never taken for a leftover.
  UniqueFd held;
  if (fs.open_to_wait_at(dir, name, &held) != 0) {
    if (errno == ENOENT) return Turn::AGAIN;
    if (errno != EACCES && errno != EPERM) return Turn::FAILED;
    if (wait_for_name(fs, clock, dir, name, there, wait_left_ms) != 0) return Turn::FAILED;
    return Turn::AGAIN;
  }
  FileState opened;
  if (fs.state_of(held, &opened) != 0) return Turn::FAILED;
  if (!same_file(opened, there)) return Turn::AGAIN;  // swapped meanwhile
  if (wait_for_run(fs, clock, held, opened, wait_left_ms) != 0) return Turn::FAILED;
  // The run that held it ended; when it took its file away, start again.
  if (!still_named(fs, dir, name, held)) return Turn::AGAIN;
  return Turn::OCCUPIED;
}

// Frees `name`, which something has: waits for the run that may hold it,
// then removes it. AGAIN once the name may be free, or FAILED.
Turn clear_name(FileSystem& fs, Clock& clock, const Directory& dir, const char* name,
                const FileState& keep, int* wait_left_ms) {
  FileState there;
  if (fs.state_at(dir, name, false, &there) != 0) {
    return errno == ENOENT ? Turn::AGAIN : Turn::FAILED;  // gone meanwhile
  }
  if (there.directory) {
    errno = EISDIR;
    return Turn::FAILED;
  }
  if (same_file(there, keep)) {
    // A second name of the listing is a name like any other; its only
    // name is the listing itself.
    if (there.links <= 1) {
      errno = EEXIST;
      return Turn::FAILED;
    }
  } else if (there.regular) {
    const Turn waited = wait_for_holder(fs, clock, dir, name, there, wait_left_ms);
    if (waited != Turn::OCCUPIED) return waited;
  }
  if (fs.remove_at(dir, name) != 0 && errno != ENOENT) return Turn::FAILED;
  return Turn::AGAIN;
}

}  // namespace

int acquire_run_file(FileSystem& fs, Clock& clock, const Directory& dir, const char* name,
                     const FileState& keep, UniqueFd* file) {
  int wait_left_ms = OTHER_USERS_WAIT_MS;
  for (int turn = 0; turn < MOST_TURNS; ++turn) {
    Turn result = create_locked(fs, dir, name, keep, file);
    if (result == Turn::HAD) {
      // With the turn had, what dead runs left here goes.
      remove_dead_private_names(fs, dir, keep);
      return 0;
    }
    if (result == Turn::OCCUPIED) result = clear_name(fs, clock, dir, name, keep, &wait_left_ms);
    if (result == Turn::FAILED) return -1;
  }
  errno = EAGAIN;
  return -1;
}

int acquire_run_file_for(FileSystem& fs, Clock& clock, const Directory& current,
                         const Directory& listing_dir, const char* name, const FileState& keep,
                         UniqueFd* file, const Directory** used) {
  *used = &current;
  if (acquire_run_file(fs, clock, current, name, keep, file) == 0) return 0;
  if (errno != NOT_SUPPORTED || !keep.encrypted) return -1;
  *used = &listing_dir;
  return acquire_run_file(fs, clock, listing_dir, name, keep, file);
}

void remove_dead_private_names(FileSystem& fs, const Directory& dir, const FileState& keep) {
  // Only while no live run has files here; where directories take no lock,
  // each file's own lock decides.
  const bool locked = fs.lock_directory(dir, DirectoryLock::EXCLUSIVE) == 0;
  if (!locked && errno == EWOULDBLOCK) return;
  DeadNameRemover remover(fs, dir, keep);
  fs.names_beginning(dir, PRIVATE_NAME_PREFIX, remover);
  if (locked) fs.lock_directory(dir, DirectoryLock::NONE);
}

void hold_directory(FileSystem& fs, Clock& clock, const Directory& dir) {
  for (int waited = 0; fs.lock_directory(dir, DirectoryLock::SHARED) != 0; waited += WAIT_STEP_MS) {
    if (errno != EWOULDBLOCK || waited >= OTHER_USERS_WAIT_MS) return;
    clock.pause(WAIT_STEP_MS);
  }
}

}  // namespace zorvek
