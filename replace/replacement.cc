#include "replace/replacement.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "platform/private_name.h"
#include "replace/backup_name.h"
#include "replace/run_file.h"

namespace zorvek {
namespace {

// The sticky bit of a directory's mode (FileState::mode, POSIX).
constexpr uint32_t STICKY_BIT = 01000;

// Fresh private names tried before giving up.
constexpr int PRIVATE_NAME_TRIES = 100;

// Where a replacement is: each stage is reached from the one before it,
// in this order, but for the way back after the listing's name changed
// hands, and the end, reached from anywhere before it.
enum class Stage {
  NOTHING_MADE,  // nothing of the run beside the listing yet (names of
                 // a step that failed half way are undone by their own)
  STAGED,        // the sorted file under a private name beside the listing
  BACKUP_KEPT,   // the old listing under a backup name, or kept privately
  ACCESS_GIVEN,  // the sorted file has the listing's access
  EXCHANGED,     // the sorted file has the listing's name; the old listing
                 // its private name
  RENAMED,       // the sorted file has the listing's name; the old listing
                 // only its other names
  COMPLETED,     // the sorted listing stands
  UNDONE,        // what the run made is gone, the backup perhaps excepted
};

constexpr bool ended(Stage stage) {
  return stage == Stage::COMPLETED || stage == Stage::UNDONE;
}

constexpr bool name_taken(Stage stage) {
  return stage == Stage::EXCHANGED || stage == Stage::RENAMED;
}

// True when a run may go from `from` to `to`. (Asked only by an assertion,
// which a build with NDEBUG leaves out.)
[[maybe_unused]] constexpr bool legal_step(Stage from, Stage to) {
  if (ended(from)) return false;
  switch (to) {
    case Stage::NOTHING_MADE:
      return false;
    case Stage::STAGED:
      return from == Stage::NOTHING_MADE;
    case Stage::BACKUP_KEPT:
      return from == Stage::STAGED;
    case Stage::ACCESS_GIVEN:
      // Forward, or back once the old listing has its name again.
      return from == Stage::BACKUP_KEPT || name_taken(from);
    case Stage::EXCHANGED:
    case Stage::RENAMED:
      return from == Stage::ACCESS_GIVEN;
    case Stage::COMPLETED:
      return name_taken(from);
    case Stage::UNDONE:
      return true;
  }
  return false;
}

// The sorted listing's result: the old one under `backup`, as the user sees
// it, or gone when every backup name was taken (`backup` the last tried);
// `other_kept` the name of a file the exchange brought out instead, if any.
ReplaceResult replaced(bool no_backup, std::string&& backup, std::string&& other_kept) {
  ReplaceResult result;
  result.outcome = no_backup ? ReplaceOutcome::REPLACED_NO_BACKUP : ReplaceOutcome::REPLACED;
  result.backup = std::move(backup);
  result.other_kept = std::move(other_kept);
  return result;
}

// Memory ran out before the listing's name changed hands: nothing is left.
ReplaceResult out_of_memory() {
  ReplaceResult result;
  result.error_number = ENOMEM;
  return result;
}

// A name this run made in the listing's directory for a file of its own
// making: it goes again when the object goes, unless committed, and only
// while it still names that file.
class MadeName {
 public:
  MadeName(FileSystem& fs, const Directory& dir) : fs_(fs), dir_(dir) {}
  MadeName(const MadeName&) = delete;
  MadeName& operator=(const MadeName&) = delete;
  ~MadeName() { undo(); }

  // Room for a name of `length` bytes, taken before anything is made, so
  // that holding a name later needs no memory. 0, or -1 (ENOMEM).
  int reserve(size_t length) {
    try {
      name_.reserve(length);
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
      return -1;
    }
    return 0;
  }
  // From now on `name` is this run's name for the file `identity`.
  void hold(const char* name, const FileState& identity) {
    if (name != name_.c_str()) name_.assign(name);
    identity_ = identity;
  }
  void hold(const std::string& name, const FileState& identity) { hold(name.c_str(), identity); }
  bool held() const { return !name_.empty(); }
  const char* name() const { return name_.c_str(); }
  const FileState& identity() const { return identity_; }
  // The name stays.
  void commit() { name_.clear(); }
  // Removes the name while it still names its file. 0, or -1 when it could
  // not be told or removed. Nothing is held afterwards, either way.
  int undo() {
    if (name_.empty()) return 0;
    FileState there;
    int result = 0;
    if (fs_.state_at(dir_, name_.c_str(), false, &there) != 0) {
      if (errno != ENOENT) result = -1;
    } else if (same_file(there, identity_)) {
      result = fs_.remove_at(dir_, name_.c_str());
    }
    name_.clear();
    return result;
  }

 private:
  FileSystem& fs_;
  const Directory& dir_;
  std::string name_;
  FileState identity_;
};

class Replacement {
 public:
  Replacement(FileSystem& fs, Clock& clock, const HeldListing& listing,
              const HeldTemporary& temporary, const BeforeReplacing& before_replacing)
      : fs_(fs),
        clock_(clock),
        listing_(listing),
        temporary_(temporary),
        before_replacing_(before_replacing),
        dir_(*listing.directory),
        staged_(fs, dir_),
        copy_(fs, dir_),
        backup_(fs, dir_),
        kept_(fs, dir_) {}

  // The run's own name goes back if the replacement did not complete.
  ~Replacement() { undo(); }

  ReplaceResult run();

 private:
  // What the steps touch, for the name a failure reports.
  enum class Touching {
    NOTHING,
    LISTING,
    LISTING_DIRECTORY,
    BACKUP,
    TEMPORARY,
    TEMPORARY_DIRECTORY,
  };
  std::string shown(Touching what) const;

  // True while the listing's name leads to the file the run holds, as it
  // was in `before`.
  bool listing_is(const FileState& before, bool compare_change_time);
  // True while the listing's name leads to the old listing itself.
  bool listing_is_original();
  int create_held(const PrivateName& name, bool encrypted, MadeName* made, UniqueFd* file);
  bool as_written(const FileState& state, bool compare_identity) const;
  int rename_new(const Directory& from_dir, const char* from, const Directory& to_dir,
                 const char* to);
  int rename_new(const Directory& dir, const char* from, const char* to) {
    return rename_new(dir, from, dir, to);
  }
  const UniqueFd& sorted_file();
  int reserve_names();
  bool sticky_directory_refuses();
  int take_listing_name(const FileState& access_from, ReplaceResult* result);
  ReplaceResult other_file_kept();
  int stage_sorted_file();
  void put_back(const PrivateName& name, const Directory& to);
  int make_copy(UniqueFd* copy_file);
  // What one backup name came to.
  enum class Candidate {
    MADE,    // it holds the old listing now
    TAKEN,   // something else has it
    FAILED,  // errno says why
  };
  int keep_old_listing();
  Candidate make_backup(const std::string& candidate, bool* links_work);
  int keep_without_backup(bool links_work);
  ReplaceResult after_failed_rename(int error_number);
  ReplaceResult after_failed_sync(int error_number);
  int exchange_names();
  bool undo_rename();
  void restore_run_name();
  void drop_sorted_bytes();
  ReplaceResult not_replaced(ReplaceOutcome outcome, int error_number,
                             const std::string& backup_left) const;
  ReplaceResult failed(int error_number);
  ReplaceResult changed();
  ReplaceResult failed_keeping_backup(int error_number);
  bool undo();
  ReplaceResult completed(bool other_kept = false);
  void advance(Stage to) {
    assert(legal_step(stage_, to));
    stage_ = to;
  }

  FileSystem& fs_;
  Clock& clock_;
  const HeldListing& listing_;
  const HeldTemporary& temporary_;
  const BeforeReplacing& before_replacing_;
  const Directory& dir_;
  Stage stage_ = Stage::NOTHING_MADE;
  Touching touching_ = Touching::LISTING;  // what the current step touches
  FileState original_;      // the old listing
  MadeName staged_;         // the sorted file in the listing's directory
  FileState sorted_identity_;
  UniqueFd staged_copy_;    // that file, when it is a copy
  MadeName copy_;           // a copy of the old listing, not yet named
  UniqueFd copy_file_;      // that copy
  MadeName backup_;         // the old listing's backup
  MadeName kept_;           // the old listing, kept when no backup name was free
  // Which of those is a second name of the old listing itself (a link, not
  // a copy), if either: the way back after a rename. A fact of the backup,
  // not a stage: either way the run is just as far.
  MadeName* original_also_ = nullptr;
  std::string backup_name_; // the backup name found, or the last tried
  std::string shown_backup_;  // the same with the directory part the user
                              // gave the listing, made before the point of
                              // no return
  std::string shown_other_;   // room for the name of a file the exchange
                              // brought out and could not put back, as
                              // shown; made with shown_backup_
  // Facts beside the stage, which they do not follow: every backup name
  // was taken; the run's name in the current directory is gone (it comes
  // back after a failure, and goes again for good on completion).
  bool no_backup_ = false;
  bool run_name_released_ = false;
  // Whether a failed run leaves the sorted bytes under the run's name, for
  // the runner to see: not when the listing changed (they are of no use),
  // nor when the administrator sorts another user's listing (who could
  // make the run fail late, again and again, to leave the administrator's
  // files of its size in his directories, outside any quota).
  bool keep_sorted_bytes_ = true;
  UniqueFd reopened_;       // the sorted file, where the run's descriptor no
                            // longer reaches it
  bool listing_left_aside_ = false;  // the old listing under a private name
                                     // that could not be given back (a
                                     // failure's fact, at any stage after
                                     // access was given)
};

bool Replacement::listing_is(const FileState& before, bool compare_change_time) {
  FileState now;
  return fs_.state_at(dir_, listing_.own_name, false, &now) == 0 &&
         unchanged_since(now, before, compare_change_time);
}

bool Replacement::listing_is_original() {
  FileState now;
  return fs_.state_at(dir_, listing_.own_name, false, &now) == 0 && same_file(now, original_);
}

// True when `state` shows the sorted file as the run wrote it: its size
// and time of last modification, and, when `compare_identity`, the same
// file (where inode numbers are made per name, sshfs, only the name the
// run wrote it under shows its identity).
bool Replacement::as_written(const FileState& state, bool compare_identity) const {
  const FileState& written = temporary_.written;
  return state.size == written.size && state.modified_ns == written.modified_ns &&
         (!compare_identity || same_file(state, written));
}

// The error of a file that is not the file as the run wrote it.
#ifdef ESTALE
constexpr int NOT_AS_WRITTEN = ESTALE;
#else
constexpr int NOT_AS_WRITTEN = EIO;  // Windows has no ESTALE
#endif

int stale() {
  errno = NOT_AS_WRITTEN;
  return -1;
}

// True while `name` in `dir` names the file `file`.
bool name_is(FileSystem& fs, const Directory& dir, const char* name, const FileState& file) {
  FileState there;
  return fs.state_at(dir, name, false, &there) == 0 && same_file(there, file);
}

void remove_if_is(FileSystem& fs, const Directory& dir, const char* name, const FileState& file) {
  if (name_is(fs, dir, name, file)) fs.remove_at(dir, name);
}

// Renames `from` in `from_dir` to the new name `to` in `dir`, never
// replacing a file that is not the run's: where the system cannot refuse
// to replace (without links, or between directories), `to` is created
// first, empty and private, and replaced by the rename only while it is
// still that file. 0, or -1 (EEXIST when `to` exists; EXDEV between file
// systems, NOT_SUPPORTED where the system has no way to refuse to replace
// and no placeholder can be had).
int Replacement::rename_new(const Directory& from_dir, const char* from, const Directory& dir,
                            const char* to) {
  if (fs_.rename_between(from_dir, from, dir, to, false) == 0) return 0;
  // Between file systems (EXDEV) no rename is possible at all.
  if (errno != NOT_SUPPORTED) return -1;
  UniqueFd placeholder;
  if (fs_.create_private_at(dir, to, false, &placeholder) != 0) return -1;
  FileState own;
  if (fs_.state_of(placeholder, &own) != 0) {
    const int saved = errno;
    remove_if_same(fs_, dir, to, placeholder);
    errno = saved;
    return -1;
  }
  // Closed before it is replaced: nothing holds it open (Windows, FUSE).
  if (placeholder.close() != 0 || !name_is(fs_, dir, to, own)) {
    const int saved = errno;
    remove_if_is(fs_, dir, to, own);
    errno = saved;
    return -1;
  }
  if (fs_.rename_between(from_dir, from, dir, to, true) == 0) return 0;
  const int saved = errno;
  remove_if_is(fs_, dir, to, own);
  errno = saved;
  return -1;
}


// A new private file `name` beside the listing, locked like the run's own
// file, so that another run does not take it for a dead run's; encrypted
// from its creation on for a copy of an encrypted file; held in *made from
// then on. 0, or -1 (EEXIST also when another run removed it before the
// lock was had).
int Replacement::create_held(const PrivateName& name, bool encrypted, MadeName* made,
                             UniqueFd* file) {
  if (fs_.create_private_at(dir_, name.c_str(), encrypted, file) != 0) return -1;
  FileState state;
  if (fs_.lock(*file, LockUse::OWN_FILE, false) != 0 || fs_.state_of(*file, &state) != 0) {
    if (errno != EWOULDBLOCK) {
      const int saved = errno;
      remove_if_same(fs_, dir_, name.c_str(), *file);
      file->reset();
      errno = saved;
      return -1;
    }
    file->reset();
    errno = EEXIST;
    return -1;
  }
  if (!still_named(fs_, dir_, name.c_str(), *file)) {
    // Removed by another run, or the look failed: then it goes here.
    remove_if_same(fs_, dir_, name.c_str(), *file);
    file->reset();
    errno = EEXIST;
    return -1;
  }
  made->hold(name.c_str(), state);
  return 0;
}

// Moves the file under the private name `name` beside the listing, which
// is not the run's, back to the directory `to` it came from, under a free
// private name there: someone who could write only there swapped it into
// the run's way. Where that fails too it stays.
void Replacement::put_back(const PrivateName& name, const Directory& to) {
  for (int attempt = 0; attempt < PRIVATE_NAME_TRIES; ++attempt) {
    const PrivateName back = make_private_name();
    if (rename_new(dir_, name.c_str(), to, back.c_str()) == 0 || errno != EEXIST) return;
  }
}

// The sorted file gets a private name beside the listing: the run's file
// moves there from the current directory, so that no name of it is left
// there (not even one that a removal leaves where the file is open: FUSE
// keeps a hidden name, cifs the name itself) and the name is free for the
// next run at once; or, between file systems, a copy of it is made there.
// The name moved must lead to the file as written, before and after: where
// locks are kept per mount another run may have taken it, and a file moved
// that is not the run's goes back.
int Replacement::stage_sorted_file() {
  const Directory& current = *temporary_.directory;
  FileState sorted;
  if (fs_.state_of(*temporary_.file, &sorted) != 0) return -1;
  // The run's descriptor, and its name, must still lead to the file as
  // the run wrote it.
  if (!as_written(sorted, true)) return stale();
  FileState named;
  const bool found = fs_.state_at(current, temporary_.name, false, &named) == 0;
  if (!found && errno != ENOENT) return -1;
  // Someone else's file under the run's name (swapped in by a user who may
  // write the current directory) stays there: the run's file is linked
  // from its descriptor instead, which must then be its only name, or
  // copied from it.
  bool can_move = found && as_written(named, true);
  bool name_lost = !can_move;
  for (int attempt = 0; attempt < PRIVATE_NAME_TRIES; ++attempt) {
    const PrivateName name = make_private_name();
    if (can_move) {
      if (rename_new(current, temporary_.name, dir_, name.c_str()) == 0) {
        run_name_released_ = true;
        FileState there;
        FileState held;
        // The name must lead to the file the run's descriptor holds, where
        // that can still be looked at (a server may forget an open file
        // with the name it was opened by: 9p): a file of the same size and
        // time swapped in at the last moment is not the run's. (The file
        // numbers alone: both lie on the one file system, whose number a
        // handle renamed may answer otherwise under wine.)
        const bool ours = fs_.state_at(dir_, name.c_str(), false, &there) == 0 &&
                          as_written(there, false) &&
                          (fs_.state_of(*temporary_.file, &held) != 0 ||
                           (held.inode == there.inode && held.inode_high == there.inode_high));
        if (!ours || there.links != 1) {
          // Another's file, taken out of its place, goes back. So does the
          // run's own file with a second name, made while it lay in the
          // current directory: through that name whoever made it would
          // reach the listing's bytes and access. The run goes on with a
          // copy of its own then.
          if (rename_new(dir_, name.c_str(), current, temporary_.name) == 0) {
            run_name_released_ = false;
          } else if (!ours) {
            // Whoever swapped it in has taken the run's name again: it
            // goes back beside it, never staying where its owner may not
            // write.
            put_back(name, current);
          }
          if (!ours || run_name_released_) return stale();
          can_move = false;
          continue;
        }
        staged_.hold(name.c_str(), there);
        sorted_identity_ = there;
        return 0;
      }
      if (errno == EEXIST) continue;
      if (errno != NOT_SUPPORTED && errno != EXDEV) return -1;
      can_move = false;
    }
    // A file without names cannot be linked again: copied then.
    if (name_lost) {
      if (fs_.link_open_file(*temporary_.file, dir_, name.c_str()) == 0) {
        FileState there;
        if (fs_.state_at(dir_, name.c_str(), false, &there) != 0) {
          if (errno == ENOENT) return stale();
          staged_.hold(name.c_str(), sorted);
          return -1;
        }
        staged_.hold(name.c_str(), there);
        // A link made through a descriptor that leads by name links
        // whatever has the name: it must be the file as written, with no
        // other name.
        if (!as_written(there, false) || there.links != 1) return stale();
        run_name_released_ = true;
        sorted_identity_ = there;
        return 0;
      }
      if (errno == EEXIST) continue;
      if (errno != NOT_SUPPORTED) return -1;
    }
    UniqueFd copy;
    if (create_held(name, sorted.encrypted, &staged_, &copy) != 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    sorted_identity_ = staged_.identity();
    if (fs_.copy_data(*temporary_.file, copy) != 0 || fs_.sync_file(copy) != 0) return -1;
    // Copied from the file as written, all of it: the descriptor still
    // leads to it afterwards (once it leads elsewhere, it never leads back).
    FileState source;
    FileState copied;
    if (fs_.state_of(*temporary_.file, &source) != 0 || fs_.state_of(copy, &copied) != 0) {
      return -1;
    }
    if (!as_written(source, true) || copied.size != temporary_.written.size) return stale();
    staged_copy_ = std::move(copy);
    return 0;
  }
  errno = EEXIST;
  return -1;
}

// A copy of the old listing under a private name, complete, durable and
// with the listing's access, in copy_ and copy_file_.
int Replacement::make_copy(UniqueFd* copy_file) {
  for (int attempt = 0; attempt < PRIVATE_NAME_TRIES; ++attempt) {
    const PrivateName name = make_private_name();
    UniqueFd copy;
    if (create_held(name, listing_.sorted_from.encrypted, &copy_, &copy) != 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    // Private while it is written; the listing's access last, on the
    // complete file.
    if (fs_.copy_data(*listing_.file, copy) != 0 || fs_.sync_file(copy) != 0 ||
        fs_.copy_access(*listing_.file, copy) != 0 || fs_.sync_file(copy) != 0) {
      return -1;
    }
    *copy_file = std::move(copy);
    return 0;
  }
  errno = EEXIST;
  return -1;
}

// The old listing gets the first free backup name: a hard link, else a
// complete copy renamed to it; when every name is taken it is kept under a
// private name instead (no_backup_).
int Replacement::keep_old_listing() {
  std::string candidate = make_backup_name(listing_.own_name);
  bool links_work = true;
  for (int number = -1; number <= MAX_BACKUP_NUMBER; ++number) {
    if (number >= 0) set_backup_number(candidate, number);
    backup_name_ = candidate;
    switch (make_backup(candidate, &links_work)) {
      case Candidate::MADE:
        return 0;
      case Candidate::TAKEN:
        continue;  // the search moves on
      case Candidate::FAILED:
        return -1;
    }
  }
  no_backup_ = true;
  return keep_without_backup(links_work);
}

// The old listing under the backup name `candidate`: linked while
// *links_work (cleared where the system has no links), else copied.
Replacement::Candidate Replacement::make_backup(const std::string& candidate, bool* links_work) {
  FileState there;
  if (fs_.state_at(dir_, candidate.c_str(), false, &there) == 0) return Candidate::TAKEN;
  if (errno != ENOENT) return Candidate::FAILED;
  if (*links_work) {
    if (fs_.link_at(dir_, listing_.own_name, candidate.c_str()) == 0) {
      FileState made;
      if (fs_.state_at(dir_, candidate.c_str(), false, &made) != 0) return Candidate::FAILED;
      backup_.hold(candidate, made);
      original_also_ = &backup_;
      return Candidate::MADE;
    }
    if (errno == EEXIST) return Candidate::TAKEN;  // taken meanwhile
    if (errno != NOT_SUPPORTED) return Candidate::FAILED;
    *links_work = false;
  }
  if (!copy_.held() && make_copy(&copy_file_) != 0) return Candidate::FAILED;
  if (rename_new(dir_, copy_.name(), candidate.c_str()) != 0) {
    return errno == EEXIST ? Candidate::TAKEN : Candidate::FAILED;
  }
  backup_.hold(candidate, copy_.identity());
  copy_.commit();
  return Candidate::MADE;
}

// Every backup name is taken: the old listing is kept under a private name
// until the run ends, a link to it where `links_work`, else a copy.
int Replacement::keep_without_backup(bool links_work) {
  if (links_work) {
    for (int attempt = 0; attempt < PRIVATE_NAME_TRIES; ++attempt) {
      const PrivateName name = make_private_name();
      if (fs_.link_at(dir_, listing_.own_name, name.c_str()) == 0) {
        FileState made;
        if (fs_.state_at(dir_, name.c_str(), false, &made) != 0) return -1;
        kept_.hold(name.c_str(), made);
        original_also_ = &kept_;
        return 0;
      }
      if (errno == EEXIST) continue;
      if (errno != NOT_SUPPORTED) return -1;
      break;
    }
  }
  if (!copy_.held() && make_copy(&copy_file_) != 0) return -1;
  kept_.hold(copy_.name(), copy_.identity());
  copy_.commit();
  return 0;
}

// The sorted bytes stay in the current directory after a failure, private
// again: the run's name there comes back, moved back from beside the
// listing.
void Replacement::restore_run_name() {
  if (!run_name_released_) return;
  run_name_released_ = false;
  const UniqueFd& sorted = sorted_file();
  if (stage_ >= Stage::ACCESS_GIVEN) {
    // Once it had the listing's access, anyone who may open the listing may
    // hold it open, and lock it: under the run's name it would pass for a
    // live run of the runner's and stop the runner's next runs for good.
    // The run's name gets a private copy of it; the file itself goes with
    // its private name.
    // Only while it is still the file as written: another may have made
    // it any size since.
    // And again after it: whatever it holds then is not the sorted
    // listing, and is emptied.
    FileState state;
    UniqueFd copy;
    if (fs_.state_of(sorted, &state) != 0 || !as_written(state, false) ||
        fs_.create_private_at(*temporary_.directory, temporary_.name, state.encrypted, &copy) != 0) {
      return;
    }
    if (!keep_sorted_bytes_) return;
    FileState copied;
    if (fs_.copy_data(sorted, copy) != 0 || fs_.state_of(sorted, &state) != 0 ||
        !as_written(state, false) || fs_.state_of(copy, &copied) != 0 ||
        copied.size != temporary_.written.size) {
      fs_.empty_file(copy);
    }
    return;
  }
  if (fs_.make_private(sorted) != 0) return;
  if (staged_.held()) {
    if (rename_new(dir_, staged_.name(), *temporary_.directory, temporary_.name) == 0) {
      staged_.commit();  // the name is gone with the move
    }
    return;
  }
  // Its name beside the listing is the listing's by now: a second name in
  // the current directory, while it still has that one.
  fs_.link_open_file(sorted, *temporary_.directory, temporary_.name);
}

// Empties the run's own file through its descriptor, while that still shows
// the file as written: its bytes are not kept (keep_sorted_bytes_). Only
// once the listing's name is seen to lead to the old listing.
void Replacement::drop_sorted_bytes() {
  FileState state;
  if (fs_.state_of(*temporary_.file, &state) == 0 && as_written(state, true)) {
    fs_.empty_file(*temporary_.file);
  }
}

// The sorted file, as the run reaches it now: a copy of its own beside the
// listing; else the run's descriptor, while it still leads to the file as
// written; else (a server that forgets an open file once the name it was
// opened by moved, 9p) a descriptor opened through its name beside the
// listing, once that shows the file as it was named there. The run's
// descriptor stays open either way: it holds the run's lock.
const UniqueFd& Replacement::sorted_file() {
  if (staged_copy_.valid()) return staged_copy_;
  if (reopened_.valid()) return reopened_;
  FileState state;
  if (fs_.state_of(*temporary_.file, &state) == 0 && as_written(state, true)) {
    return *temporary_.file;
  }
  UniqueFd reopened;
  if (fs_.open_own_file_at(dir_, staged_.name(), &reopened) == 0 &&
      fs_.state_of(reopened, &state) == 0 && unchanged_since(state, staged_.identity(), false)) {
    reopened_ = std::move(reopened);
    return reopened_;
  }
  // Nothing leads to it: whatever is done through the run's descriptor
  // fails or is checked again by name.
  return *temporary_.file;
}

// Exchanges the sorted file's private name with the listing's. Where the
// system cannot exchange and a rename onto a file another program holds
// open may delete it (cifs), the listing's name is freed first: the
// listing moves aside to a new private name, the sorted file takes the
// free name, and the listing the sorted file's old one, so that no rename
// ever lands on a file in use. (The listing's name is missing between the
// first two; the backup holds the old bytes then.) 0, or -1: NOT_SUPPORTED
// where the plain rename is the way.
int Replacement::exchange_names() {
  if (fs_.exchange_at(dir_, staged_.name(), listing_.own_name) == 0) return 0;
  if (errno != NOT_SUPPORTED || !fs_.rename_over_held_file_may_delete(dir_)) return -1;
  for (int attempt = 0; attempt < PRIVATE_NAME_TRIES; ++attempt) {
    const PrivateName aside = make_private_name();
    if (rename_new(dir_, listing_.own_name, aside.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    if (rename_new(dir_, staged_.name(), listing_.own_name) != 0) {
      const int saved = errno;
      if (rename_new(dir_, aside.c_str(), listing_.own_name) != 0) listing_left_aside_ = true;
      // Not a failure the caller may take for "cannot exchange".
      errno = saved == NOT_SUPPORTED ? EIO : saved;
      return -1;
    }
    if (rename_new(dir_, aside.c_str(), staged_.name()) != 0) {
      // The old listing stays under the name it was moved to.
      staged_.hold(aside.c_str(), staged_.identity());
    }
    return 0;
  }
  errno = EEXIST;
  return -1;
}

// Puts the old listing back under its name after the replacement; true
// when the listing's name leads to the original file again.
bool Replacement::undo_rename() {
  if (stage_ == Stage::EXCHANGED) {
    if (exchange_names() != 0) return false;
    advance(Stage::ACCESS_GIVEN);
    staged_.hold(staged_.name(), sorted_identity_);
    return listing_is_original();
  }
  // A second name of the original: renamed back, it is the original again.
  if (original_also_ == nullptr) return false;
  restore_run_name();
  if (fs_.rename_at(dir_, original_also_->name(), listing_.own_name, true) != 0) {
    return false;
  }
  original_also_->commit();  // the name is gone with the rename
  original_also_ = nullptr;
  advance(Stage::ACCESS_GIVEN);
  return listing_is_original();
}

// Undoes what the run made, newest first. True when the backup had to
// stay.
bool Replacement::undo() {
  if (ended(stage_)) return false;
  bool backup_kept = false;
  restore_run_name();
  advance(Stage::UNDONE);
  staged_.undo();
  copy_.undo();
  // Names of the old listing go only while the listing's name is seen to
  // lead to the old listing.
  const bool original_in_place = listing_is_original();
  if (kept_.held()) {
    if (original_in_place) {
      kept_.undo();
    } else {
      kept_.commit();
    }
  }
  if (backup_.held()) {
    if (!original_in_place || backup_.undo() != 0) {
      backup_.commit();
      backup_kept = true;
    }
  }
  return backup_kept;
}

// The directory part of a name as the user gave it: "dir/" or "C:".
std::string directory_part(const HeldListing& listing) {
  const std::string name = listing.name;
  return name.substr(0, name.size() - std::string(listing.own_name).size());
}

std::string Replacement::shown(Touching what) const {
  const std::string directory = directory_part(listing_);
  const bool temporary_here = temporary_.directory == listing_.directory;
  switch (what) {
    case Touching::NOTHING:
      return "";
    case Touching::LISTING:
      return listing_.name;
    case Touching::BACKUP:
      if (!no_backup_) return directory + backup_name_;
      break;
    case Touching::TEMPORARY:
      return (temporary_here ? directory : "") + temporary_.name;
    case Touching::TEMPORARY_DIRECTORY:
      if (!temporary_here) return ".";
      break;
    case Touching::LISTING_DIRECTORY:
      break;
  }
  // The directory itself: without the separator that ends it, but for the
  // root ("/") and a drive ("C:", "C:\").
  std::string shown_directory = directory;
  const size_t n = shown_directory.size();
  if (n > 1 && (shown_directory[n - 1] == '/' || shown_directory[n - 1] == '\\') &&
      shown_directory[n - 2] != ':') {
    shown_directory.pop_back();
  }
  return shown_directory.empty() ? "." : shown_directory;
}

// Every result but the sorted listing's: `outcome` (CHANGED, FAILED), the
// name the step in hand touched, and the backup left (a name beside the
// listing; empty when none), named as the user named the listing.
ReplaceResult Replacement::not_replaced(ReplaceOutcome outcome, int error_number,
                                        const std::string& backup_left) const {
  ReplaceResult result;
  result.outcome = outcome;
  result.error_number = error_number;
  result.failed_name = shown(touching_);
  if (!backup_left.empty()) {
    result.backup_kept = true;
    result.backup = directory_part(listing_) + backup_left;
  }
  return result;
}

// Undoes the run: the backup is left only where it had to stay.
ReplaceResult Replacement::failed(int error_number) {
  const std::string backup = backup_.held() ? backup_.name() : "";
  const bool backup_kept = undo();
  if (!keep_sorted_bytes_ && !backup_kept) drop_sorted_bytes();
  return not_replaced(ReplaceOutcome::FAILED, error_number, backup_kept ? backup : "");
}

// The listing changed during the run (the sorted file never had its name).
ReplaceResult Replacement::changed() {
  const std::string backup = backup_.held() ? backup_.name() : "";
  keep_sorted_bytes_ = false;
  const bool backup_kept = undo();
  drop_sorted_bytes();
  return not_replaced(ReplaceOutcome::CHANGED, 0, backup_kept ? backup : "");
}

// Undoes the run but for the old listing's names, which stay whatever the
// listing's name shows.
ReplaceResult Replacement::failed_keeping_backup(int error_number) {
  const std::string backup = backup_.held() ? backup_.name() : "";
  backup_.commit();
  kept_.commit();
  undo();
  return not_replaced(ReplaceOutcome::FAILED, error_number, backup);
}

// True when a rename that failed with `error_number` may have been done in
// part in a way a later look at the names cannot show: a cifs client marks
// the target for deletion before the server refuses the rename, and a
// marked name looks like any other until its holder closes it. Only errors
// known to leave the names as they were say no; a network file system may
// have done what it reports as failed. Where a name being deleted shows
// itself (Windows), the look tells, and a refused replacement leaves the
// target as it was.
bool rename_may_be_half_done(FileSystem& fs, int error_number) {
  if (fs.shows_names_being_deleted()) return false;
  switch (error_number) {
    case EXDEV:
    case EROFS:
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
    case EPERM:
    case ENOENT:
    case ENAMETOOLONG:
    case EINVAL:
    case EISDIR:
    case ENOTDIR:
    case ELOOP:
    case EMLINK:
    case ENOTEMPTY:
    case ENOSYS:
      return false;
    default:
      return true;
  }
}

// A rename or exchange onto the listing's name failed: what do the names
// hold now?
ReplaceResult Replacement::after_failed_rename(int error_number) {
  FileState there;
  if (fs_.state_at(dir_, listing_.own_name, false, &there) == 0 &&
      same_file(there, staged_.identity())) {
    // Done after all.
    advance(Stage::RENAMED);
    staged_.commit();
    if (fs_.sync_directory(dir_, sorted_file()) != 0) return after_failed_sync(errno);
    return completed();
  }
  if (rename_may_be_half_done(fs_, error_number) || listing_left_aside_) {
    // The listing may already be on its way out, or is left under a
    // private name: the backup stays, whatever the name shows now.
    return failed_keeping_backup(error_number);
  }
  return failed(error_number);
}

// The directory's sync failed once the sorted file had the listing's name:
// the replacement may not survive a crash, so the original goes back, and a
// failure means an unchanged listing. Where it cannot go back, the
// replacement stands, complete; where it went back but the listing's name
// cannot be seen to lead to it, the backup stays as well.
ReplaceResult Replacement::after_failed_sync(int error_number) {
  const bool undone = undo_rename();
  if (name_taken(stage_)) return completed();
  fs_.sync_directory(dir_, sorted_file());
  return undone ? failed(error_number) : failed_keeping_backup(error_number);
}

ReplaceResult Replacement::completed(bool other_kept) {
  const bool exchanged = stage_ == Stage::EXCHANGED;
  advance(Stage::COMPLETED);
  backup_.commit();
  // What is left of the run: the old listing's extra names (after an
  // exchange, under the private name), the temporary file's name. Their
  // removal changes nothing the run promised; a later run removes what
  // stays.
  if (exchanged) staged_.undo();
  staged_.commit();
  kept_.undo();
  copy_.undo();
  if (!run_name_released_) remove_if_same(fs_, *temporary_.directory, temporary_.name, *temporary_.file);
  run_name_released_ = false;
  // Moved: nothing allocates here.
  return replaced(no_backup_, std::move(shown_backup_),
                  other_kept ? std::move(shown_other_) : std::string());
}

// Room for every name the run will hold, taken before anything is made:
// from the point where the listing's name changes hands on, nothing needs
// memory. A backup name is at most four bytes longer than the listing's.
// 0, or -1 (ENOMEM).
int Replacement::reserve_names() {
  const size_t longest = std::max(std::strlen(listing_.own_name) + 4, sizeof(PrivateName));
  if (staged_.reserve(longest) != 0 || copy_.reserve(longest) != 0 ||
      backup_.reserve(longest) != 0 || kept_.reserve(longest) != 0) {
    return -1;
  }
  try {
    backup_name_.reserve(longest);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

// In a directory with the sticky bit only the owner of a name (or of the
// directory) may replace it: a run that may not is refused before it makes
// anything there, since a backup it linked to another user's listing would
// be that user's file, which it could not remove again. (Where the
// directory cannot be looked at, the rename decides.)
bool Replacement::sticky_directory_refuses() {
  FileState directory;
  return fs_.state_of(dir_.handle(), &directory) == 0 && (directory.mode & STICKY_BIT) != 0 &&
         !fs_.runner_is_administrator() && !fs_.owned_by_runner(directory) &&
         !fs_.owned_by_runner(original_);
}

// The exchange brought out a file that is not the listing as it was sorted
// (another writer's save, or one that could not be looked at), and could
// not put it back: the sorted listing has the name, so the replacement is
// complete, and that file gets the first free numbered backup name rather
// than stay under the private one, which a later run would take for a dead
// run's. It is shown as a backup too. Nothing here needs memory: the names
// are made in room taken before the point of no return.
ReplaceResult Replacement::other_file_kept() {
  std::string& candidate = shown_other_;
  const size_t own_at = candidate.size() - backup_name_.size();
  for (int number = 0; number <= MAX_BACKUP_NUMBER; ++number) {
    set_backup_number(candidate, number);
    if (rename_new(dir_, staged_.name(), candidate.c_str() + own_at) == 0) {
      staged_.commit();
      return completed(true);
    }
    if (errno != EEXIST) break;
  }
  // It keeps the private name.
  staged_.commit();
  return completed();
}

// Gives the sorted file the listing's name: by an exchange, which keeps the
// old listing under the private name, else by a rename. 0 once it has the
// name; else -1 and *result says what the run came to.
int Replacement::take_listing_name(const FileState& access_from, ReplaceResult* result) {
  if (exchange_names() == 0) {
    advance(Stage::EXCHANGED);
    // What came out must be the listing as it was sorted, with the access
    // it had, itself (not a link to it); another writer's file goes back.
    FileState out;
    if (fs_.state_at(dir_, staged_.name(), false, &out) != 0 ||
        !unchanged_since(out, access_from, false) || !same_access(out, access_from)) {
      if (exchange_names() != 0) {
        *result = other_file_kept();
        return -1;
      }
      advance(Stage::ACCESS_GIVEN);
      *result = changed();
      return -1;
    }
    // The private name now holds the old listing.
    staged_.hold(staged_.name(), out);
    return 0;
  }
  if (errno != NOT_SUPPORTED ||
      fs_.rename_at(dir_, staged_.name(), listing_.own_name, true) != 0) {
    *result = after_failed_rename(errno);
    return -1;
  }
  advance(Stage::RENAMED);
  staged_.commit();
  return 0;
}

ReplaceResult Replacement::run() {
  original_ = listing_.sorted_from;
  keep_sorted_bytes_ = !fs_.runner_is_administrator() || fs_.owned_by_runner(original_);
  if (reserve_names() != 0) return failed(errno);
  // What dead runs left beside the listing goes; where the run took its
  // file in this same directory, that was done then.
  if (!same_directory(fs_, dir_, *temporary_.directory)) remove_dead_private_names(fs_, dir_, original_);
  // From here on this run has files beside the listing, some of them not
  // its own to lock (the old listing under a private name).
  hold_directory(fs_, clock_, dir_);
  if (!listing_is(listing_.sorted_from, true)) return changed();
  touching_ = Touching::LISTING;
  if (sticky_directory_refuses()) return failed(EPERM);
  // The run's file moves out of the current directory beside the listing.
  touching_ = Touching::LISTING_DIRECTORY;
  if (stage_sorted_file() != 0) return failed(errno);
  advance(Stage::STAGED);
  touching_ = Touching::BACKUP;
  if (keep_old_listing() != 0) return failed(errno);
  advance(Stage::BACKUP_KEPT);
  // The sorted file's name in the current directory went before it is
  // given the listing's access, which must reach no other directory.
  if (!staged_copy_.valid()) {
    // Durably gone: after a power cut no name in the current directory
    // may lead to the file once it has the listing's access.
    touching_ = Touching::TEMPORARY_DIRECTORY;
    if (fs_.sync_directory(*temporary_.directory, sorted_file()) != 0) return failed(errno);
  }
  const UniqueFd& sorted = sorted_file();
  touching_ = Touching::LISTING;
  FileState access_from;
  if (fs_.state_of(*listing_.file, &access_from) != 0) return failed(errno);
  if (!unchanged_since(access_from, listing_.sorted_from, false)) return changed();
  advance(Stage::ACCESS_GIVEN);
  // The sorted file once it has the listing's access, before anyone that
  // access lets in could have written it (during the sync, say).
  FileState given;
  if (fs_.copy_access(*listing_.file, sorted) != 0 || fs_.state_of(sorted, &given) != 0 ||
      fs_.sync_file(sorted) != 0) {
    return failed(errno);
  }
  // The caller's last word: what it shows of the backup must be out before
  // there is no way back. The backup's name as the user sees it is made
  // here: nothing may need memory once the listing's name has changed hands.
  touching_ = Touching::NOTHING;
  shown_backup_ = directory_part(listing_) + backup_name_;
  shown_other_ = shown_backup_;
  if (before_replacing_ && before_replacing_(shown_backup_, no_backup_) != 0) {
    return failed(errno);
  }
  touching_ = Touching::LISTING;
  // Nothing may have changed since the access was taken: not the bytes, not
  // the access, not which file has the name.
  if (!listing_is(access_from, true)) return changed();
  // Nor the sorted file under its private name: whoever may write beside
  // the listing may put another file there, and whoever may write the
  // listing may write into the sorted file since it has the listing's
  // access (and set its time back, but not the time of that change).
  // (The name's state against the name's, the descriptor's by size and
  // time: a handle renamed may answer another file number under wine.)
  FileState staged;
  if (fs_.state_at(dir_, staged_.name(), false, &staged) != 0) return failed(errno);
  if (!same_file(staged, sorted_identity_) || staged.size != temporary_.written.size ||
      given.size != staged.size || given.modified_ns != staged.modified_ns ||
      given.changed_ns != staged.changed_ns) {
    return failed(NOT_AS_WRITTEN);
  }
  listing_.file->reset();
  ReplaceResult refused;
  if (take_listing_name(access_from, &refused) != 0) return refused;
  touching_ = Touching::LISTING_DIRECTORY;
  if (fs_.sync_directory(dir_, sorted_file()) != 0) return after_failed_sync(errno);
  return completed();
}

}  // namespace

ReplaceResult replace_with_backup(FileSystem& fs, Clock& clock, const HeldListing& listing,
                                  const HeldTemporary& temporary,
                                  const BeforeReplacing& before_replacing) {
  // No exception leaves the module: memory that runs out before the
  // listing's name changes hands is a failure like any other (nothing
  // needs memory after that point: the backup's name as shown was made
  // before it).
  try {
    Replacement replacement(fs, clock, listing, temporary, before_replacing);
    return replacement.run();
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

}  // namespace zorvek
