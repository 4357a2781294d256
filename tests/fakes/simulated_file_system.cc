/*
 * Keeps files as SimFile records in files_ keyed by inode, directories as name-to-inode maps in
 * dirs_, and open handles as Open records in handles_ keyed by the integer carried inside each
 * FileHandle. Every FileSystem primitive, and the run's read, write and sync, first passes through
 * enter, which counts the call, records its name, runs before_call and applies any planned failure
 * or crash, so a test can aim at the nth call. SystemRules then choose how renames, removals,
 * links and locks behave. Under descriptors_by_name an Open reaches its file by the name it was
 * opened under, as its own mount saw that name move, rather than by inode. close_handle releases
 * locks and lets kept, hidden and pending names go once nothing reaches the file, while setup
 * helpers such as add_file, hold_open and save_over change the state without being counted.
 */
#include "tests/fakes/simulated_file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace zorvek::testing {
namespace {

// Carries a handle id inside a FileHandle; on _WIN32 it goes through intptr_t, since the
// reinterpret_cast there requires FileHandle to be a pointer type.
FileHandle to_handle(int id) {
#ifdef _WIN32
  return reinterpret_cast<FileHandle>(static_cast<intptr_t>(id));
#else
  return id;
#endif
}

// Inverse of to_handle: recovers the id that keys handles_.
int from_handle(FileHandle handle) {
#ifdef _WIN32
  return static_cast<int>(reinterpret_cast<intptr_t>(handle));
#else
  return handle;
#endif
}

// Sets errno and yields -1, so a failing primitive can end in one return statement.
int name_failure(int error_number) {
  errno = error_number;
  return -1;
}

// What the system cannot do, or not this way.
int refused() {
  // NOT_SUPPORTED is the errno every refusal by the rules reports.
  errno = NOT_SUPPORTED;
  return -1;
}

}  // namespace

// Gives each directory an empty name map and a directory SimFile; with inodes counted from 100,
// "L" gets 100 and "C" 101, the numbers open_directory hands out, and with one_directory only "L"
// is made.
SimulatedFileSystem::SimulatedFileSystem(const SystemRules& rules, uint64_t runner)
    : rules_(rules), runner_(runner) {
  for (const char* dir : {"L", "C"}) {
    if (rules_.one_directory && std::string(dir) == "C") continue;
    dirs_[dir];
    SimFile directory;
    directory.directory = true;
    directory.device = device_of(dir);
    directory.mode = 0755;
    files_[next_inode_++] = directory;
  }
}

uint64_t SimulatedFileSystem::device_of(const std::string& dir) const {
  // Only "C", and only with current_on_other_device, lies on device 2; the cross-device checks in
  // link_open_file and rename_between rely on this.
  return dir == "C" && rules_.current_on_other_device ? 2 : 1;
}

// Names come in map order, so "C" precedes "L".
std::vector<std::string> SimulatedFileSystem::directories() const {
  std::vector<std::string> all;
  for (const auto& [name, entries] : dirs_) all.push_back(name);
  return all;
}

// Not counted by enter; dirs_.at throws std::out_of_range for a directory that does not exist.
uint64_t SimulatedFileSystem::add_file(const std::string& dir, const std::string& name,
                                       const std::string& bytes, uint32_t mode, uint64_t owner) {
  SimFile file;
  file.bytes = bytes;
  file.mode = mode;
  file.owner = owner;
  file.group = owner;
  file.device = device_of(dir);
  file.links = 1;
  // One tick serves as both times, so a fresh file has modified equal to changed.
  file.modified = file.changed = ++clock_;
  const uint64_t inode = next_inode_++;
  files_[inode] = file;
  // The name now leads to the new inode; any file it led to before keeps its record in files_.
  dirs_.at(dir)[name] = inode;
  return inode;
}

// 0 means no file, which is safe because inodes start at 100.
uint64_t SimulatedFileSystem::inode_at(const std::string& dir, const std::string& name) const {
  const auto entries = dirs_.find(dir);
  if (entries == dirs_.end()) return 0;
  const auto found = entries->second.find(name);
  return found == entries->second.end() ? 0 : found->second;
}

// The hold is marked by_other, so inode_of keeps its fixed inode even under descriptors_by_name,
// and held_by_other sees it. Its description is fresh, so it shares a lock with no run handle.
int SimulatedFileSystem::hold_open(const std::string& dir, const std::string& name, bool lock) {
  Open open;
  open.inode = inode_at(dir, name);
  open.mount = mount_;
  open.at_dir = dir;
  open.at_name = name;
  open.description = next_description_++;
  open.by_other = true;
  const int id = next_handle_++;
  handles_[id] = open;
  // Takes the plain lock field, not a per-mount slot.
  if (lock) files_.at(open.inode).locked_by = open.description;
  return id;
}

// Closes through the same path as the run's handles, so locks and pending names are handled alike.
void SimulatedFileSystem::release(int holder) { close_handle(to_handle(holder)); }

void SimulatedFileSystem::save_over(const std::string& dir, const std::string& name,
                                    const std::string& bytes, uint32_t mode, uint64_t owner) {
  // The old file loses this name but stays in files_, so handles on it keep its old bytes while
  // the name leads to the new inode.
  if (inode_at(dir, name) != 0) unlink_name(dir, name);
  add_file(dir, name, bytes, mode, owner);
}

bool SimulatedFileSystem::write(const UniqueFd& file, const std::string& bytes) {
  // Not counted: the run's own writes of the listing bypass enter.
  return write_open(*open_of(file), bytes);
}

bool SimulatedFileSystem::write_open(const Open& open, const std::string& bytes) {
  const uint64_t inode = inode_of(open);
  if (inode == 0) return false;
  SimFile& written = files_.at(inode);
  // At the descriptor's own position.
  size_t& at = offsets_[open.description];
  // Writing past the end first pads with '\0' bytes up to the position.
  if (written.bytes.size() < at) written.bytes.resize(at);
  // Overwrites in place and extends as needed. Example: "abcdef" at 2 with "XY" gives "abXYef",
  // and the position moves to 4.
  written.bytes.replace(at, bytes.size(), bytes);
  at += bytes.size();
  written.modified = ++clock_;
  // touch takes a fresh tick, so changed ends one tick after modified.
  touch(written);  return true;
}

int SimulatedFileSystem::open_files() const {
  int count = 0;
  for (const auto& [id, open] : handles_) {
    // Holds made by hold_at count here, since they are file handles of the run.
    if (!open.by_other && open.dir.empty()) ++count;
  }
  return count;
}

bool SimulatedFileSystem::enter(const char* name) {
  ++calls_;
  call_names_.push_back(name);
  // Example: crash_after(3) lets calls 1 to 3 through, and call 4 and every later one fails with
  // EIO until restart(). Names are still recorded after a crash.
  if (!crashed_ && crash_after_ > 0 && calls_ > crash_after_) crashed_ = true;
  if (crashed_) {
    errno = EIO;
    return false;
  }
  // The test hook runs before the planned failure is applied, so it can act even on the call that
  // is about to fail.
  if (before_call) before_call(calls_, name);
  // fail_call(2, e) makes only the second counted call fail, with errno e.
  if (calls_ == fail_at_) {
    errno = fail_errno_;
    return false;
  }
  return true;
}

uint64_t SimulatedFileSystem::inode_named(const Directory& dir, const char* name) const {
  // A null result means the Directory does not hold one of this system's open directories.
  const std::string* d = dir_of(dir);
  return d == nullptr ? 0 : inode_at(*d, name);
}

const SimulatedFileSystem::Open* SimulatedFileSystem::open_of(const UniqueFd& file) const {
  const auto found = handles_.find(from_handle(file.get()));
  // Null when the handle has been closed or was never issued by this system.
  return found == handles_.end() ? nullptr : &found->second;
}

const std::string* SimulatedFileSystem::dir_of(const Directory& dir) const {
  const Open* open = open_of(dir.handle());
  // A file handle has an empty dir, so it is rejected here just like an unknown handle.
  return open == nullptr || open->dir.empty() ? nullptr : &open->dir;
}

// Description 0 asks for a fresh one. The handle is stamped with the current mount, which
// rename_handles and the per-mount locks use later.
UniqueFd SimulatedFileSystem::new_handle(Open open) {
  if (open.description == 0) open.description = next_description_++;
  open.mount = mount_;
  const int id = next_handle_++;
  handles_[id] = open;
  // Passes this as the owner, so closing the UniqueFd comes back to close_handle.
  return UniqueFd(to_handle(id), this);
}

uint64_t SimulatedFileSystem::inode_of(const Open& open) const {
  // Without descriptors_by_name, and for another program's holds, the inode fixed at open is the
  // answer.
  if (!rules_.descriptors_by_name || open.by_other) return open.inode;
  // Otherwise the name is looked up now. A name cleared because its mount saw it go, or one that
  // is now missing, yields 0 with ENOENT, and a name that was renamed over leads to the new file.
  const uint64_t inode = open.at_name.empty() ? 0 : inode_at(open.at_dir, open.at_name);
  if (inode == 0) errno = ENOENT;
  return inode;
}

uint64_t& SimulatedFileSystem::lock_of(SimFile& file, int mount) {
  // Mount 0, and every mount when locks are shared, use locked_by. Any other mount gets its own
  // slot, created at 0 by operator[].
  if (!rules_.locks_per_mount || mount == 0) return file.locked_by;
  return file.locked_on_mount[mount];
}

void SimulatedFileSystem::rename_handles(const std::string& dir, const std::string& from,
                                         const std::string& to, const std::string& to_dir) {
  const std::string& target_dir = to_dir.empty() ? dir : to_dir;
  for (auto& [id, open] : handles_) {
    // Only handles of the current mount see the move; handles on other mounts keep the old name,
    // as their mount has not seen it change.
    if (open.mount != mount_) continue;
    // Clearing before moving matters: moved handles end at `to` and would otherwise be cleared in
    // the same pass.
    if (open.at_dir == target_dir && open.at_name == to) open.at_name.clear();  // replaced
    if (open.at_dir == dir && open.at_name == from) {
      open.at_dir = target_dir;
      open.at_name = to;
    }
  }
}

bool SimulatedFileSystem::held_by_other(uint64_t inode) const {
  for (const auto& [id, open] : handles_) {
    // Only holds made by hold_open count as another program's.
    if (open.by_other && open.inode == inode) return true;
  }
  return false;
}

void SimulatedFileSystem::unlink_name(const std::string& dir, const std::string& name) {
  // at() throws when the name is absent, so callers look the name up first.
  const uint64_t inode = dirs_.at(dir).at(name);
  dirs_.at(dir).erase(name);
  SimFile& file = files_.at(inode);
  // The SimFile stays even at zero links, so open handles still reach the data.
  --file.links;
  touch(file);
}

int SimulatedFileSystem::open_directory(const char* path, Directory* dir) {
  if (!enter("open_directory")) return -1;
  std::string name = path;
  // "." is the current directory, which is "L" when only one directory exists.
  if (name == ".") name = rules_.one_directory ? "L" : "C";
  if (dirs_.count(name) == 0) {
    errno = ENOENT;
    return -1;
  }
  Open open;
  open.dir = name;
  // Matches the inodes the constructor gave the directories.
  open.inode = name == "L" ? 100 : 101;
  dir->fd = new_handle(open);
  dir->readable = true;
  return 0;
}

void SimulatedFileSystem::fill_state(uint64_t inode, FileState* state) const {
  const SimFile& f = files_.at(inode);
  FileState s;
  s.device = f.device;
  s.inode = inode;
  s.size = static_cast<int64_t>(f.bytes.size());
  // The times are clock ticks, not real nanoseconds; only their order carries meaning.
  s.modified_ns = f.modified;
  s.changed_ns = f.changed;
  s.links = static_cast<uint64_t>(f.links);
  s.mode = f.mode;
  s.owner = f.owner;
  s.group = f.group;
  s.regular = !f.directory;
  s.directory = f.directory;
  s.encrypted = f.encrypted;
  *state = s;
}

int SimulatedFileSystem::state_of(const UniqueFd& file, FileState* state) {
  if (!enter("state_of")) return -1;
  const Open* open = open_of(file);
  if (open == nullptr) {
    errno = EBADF;
    return -1;
  }
  const uint64_t inode = inode_of(*open);
  // errno is already ENOENT from inode_of.
  if (inode == 0) return -1;
  fill_state(inode, state);
  return 0;
}

bool SimulatedFileSystem::private_to_runner(const UniqueFd& file) {
  if (!enter("private_to_runner")) return false;
  const Open* open = open_of(file);
  if (open == nullptr || inode_of(*open) == 0) return false;
  const SimFile& held = files_.at(inode_of(*open));
  // Private means owned by the runner with no group or other bits. Example: 0600 passes, 0640
  // fails on its group read bit.
  return held.owner == runner_ && (held.mode & 077) == 0;
}

// The follow flag is ignored because no name here is a link.
int SimulatedFileSystem::state_at(const Directory& dir, const char* name, bool,
                                  FileState* state) {
  if (!enter("state_at")) return -1;
  const uint64_t inode = inode_named(dir, name);
  if (inode == 0) return name_failure(ENOENT);
  // Under pending_deletion_visible, a name whose deletion waits on a holder reports a
  // default-constructed FileState instead of the file's.
  if (rules_.pending_deletion_visible &&
      files_.at(inode).pending.count({*dir_of(dir), name}) > 0) {
    *state = FileState();
    return 0;
  }
  fill_state(inode, state);
  return 0;
}

int SimulatedFileSystem::names_beginning(const Directory& dir, const char* prefix,
                                         NameVisitor& visitor) {
  if (!enter("names_beginning")) return -1;
  // The visitor may remove names: it is handed those of the moment.
  const std::string start = prefix;
  std::vector<std::string> names;
  for (const auto& [name, inode] : dirs_.at(*dir_of(dir))) {
    // A prefix test; an empty prefix matches every name, and names come in sorted order.
    if (name.compare(0, start.size(), start) == 0) names.push_back(name);
  }
  for (const std::string& name : names) {
    // A false from the visitor stops the walk, and the call still returns 0.
    if (!visitor.visit(name.c_str())) break;
  }
  return 0;
}

// No symbolic links here.
std::string SimulatedFileSystem::stored_name(const Directory&, const char* name,
                                             const UniqueFd&) {
  // Returns the name exactly as given.
  return name;
}

int SimulatedFileSystem::read_link_at(const Directory&, const char*, std::string*) {
  if (!enter("read_link_at")) return -1;
  // Counted like any primitive, then fails, because no name is a link.
  errno = EINVAL;
  return -1;
}

// Not counted itself; each public caller counts the call before using it.
int SimulatedFileSystem::open_named(const Directory& dir, const char* name,
                                    const std::function<int(const SimFile&)>& refusal,
                                    UniqueFd* file) {
  const uint64_t inode = inode_at(*dir_of(dir), name);
  if (inode == 0) {
    errno = ENOENT;
    return -1;
  }
  // The refusal gives 0 to allow the open or the errno to fail with.
  if (const int refused = refusal(files_.at(inode)); refused != 0) {
    errno = refused;
    return -1;
  }
  Open open;
  open.inode = inode;
  // Records the name so that, under descriptors_by_name, the handle follows that name.
  open.at_dir = *dir_of(dir);
  open.at_name = name;
  *file = new_handle(open);
  return 0;
}

namespace {

// What opens for reading and the run's own file refuse: a directory.
int only_files(const SimFile& file) { return file.directory ? EINVAL : 0; }

}  // namespace

int SimulatedFileSystem::open_for_reading_at(const Directory& dir, const char* name,
                                             UniqueFd* file) {
  if (!enter("open_for_reading_at")) return -1;
  return open_named(dir, name, only_files, file);
}

// Anything the runner may read, a directory too.
int SimulatedFileSystem::open_to_wait_at(const Directory& dir, const char* name, UniqueFd* file) {
  if (!enter("open_to_wait_at")) return -1;
  return open_named(
      dir, name,
      [this](const SimFile& f) {
        // Administrator runs (runner 0) and the owner always pass; anyone else needs the
        // other-read bit. Example: mode 0640 owned by another user gives EACCES.
        return runner_ != 0 && f.owner != runner_ && (f.mode & 04) == 0 ? EACCES : 0;
      },
      file);
}

int SimulatedFileSystem::open_own_file_at(const Directory& dir, const char* name,
                                          UniqueFd* file) {
  if (!enter("open_own_file_at")) return -1;
  // The same rule as opening for reading.
  return open_named(dir, name, only_files, file);
}

int SimulatedFileSystem::create_private_at(const Directory& dir, const char* name,
                                           bool encrypted, UniqueFd* file) {
  if (!enter("create_private_at")) return -1;
  const std::string& d = *dir_of(dir);
  // A kept name blocks creation as well, through name_taken.
  if (name_taken(d, name)) {
    return name_failure(EEXIST);
  }
  // The checks run in this order: an existing name reports EEXIST even when encryption would also
  // be refused.
  if (encrypted && (!rules_.encryption || (d == "C" && rules_.current_without_encryption))) {
    return refused();
  }
  // A new file is empty, mode 0600, owned by the runner and one of its groups named alike.
  const uint64_t inode = add_file(d, name, "", 0600, runner_);
  files_.at(inode).made_by_run = true;
  files_.at(inode).encrypted = encrypted;
  Open open;
  open.inode = inode;
  open.at_dir = d;
  open.at_name = name;
  *file = new_handle(open);
  return 0;
}

int SimulatedFileSystem::lock(const UniqueFd& file, LockUse use, bool wait) {
  if (!enter("lock")) return -1;
  // This refusal comes before any handle is looked at.
  if (use == LockUse::WAIT_FOR_OTHER && rules_.locks_per_mount) {
    errno = ENOLCK;
    return -1;
  }
  const Open* open = open_of(file);
  for (;;) {
    const uint64_t inode = inode_of(*open);
    if (inode == 0) return -1;
    uint64_t& holder = lock_of(files_.at(inode), open->mount);
    // The lock can be taken again through the same description, so duplicates of the holding open
    // share it.
    if (holder == 0 || holder == open->description) {
      holder = open->description;
      return 0;
    }
    // Another run's turn may end the wait; else it would never end.
    if (!wait || !on_wait || !on_wait()) break;
    // After another run's turn the handle is fetched again, because that turn may have changed
    // handles_.
    open = open_of(file);
  }
  if (wait) waited_for_ever_ = true;
  // Waiting and giving up reports EDEADLK; a try without a wait reports EWOULDBLOCK.
  errno = wait ? EDEADLK : EWOULDBLOCK;
  return -1;
}

int SimulatedFileSystem::lock_directory(const Directory& dir, DirectoryLock how) {
  if (!enter("lock_directory")) return -1;
  if (!rules_.directory_locks) {
    return refused();
  }
  // The holder is the directory handle's id, so two opens of one directory are distinct holders.
  const uint64_t holder = static_cast<uint64_t>(from_handle(dir.handle().get()));
  // Under locks_per_mount the key carries the mount, e.g. "L#1", so other mounts never meet the
  // lock.
  const std::string key =
      *dir_of(dir) + (rules_.locks_per_mount ? "#" + std::to_string(mount_) : std::string());
  DirectoryLocks& locks = directory_locks_[key];
  // The caller's own lock is dropped first, so NONE releases it and a sole sharer can move to
  // exclusive. Example: if 1001 holds shared and 1002 asks exclusive, 1002 fails; if 1001 asks,
  // its shared entry is gone and it succeeds.
  locks.shared.erase(holder);
  if (locks.exclusive == holder) locks.exclusive = 0;
  if (how == DirectoryLock::NONE) return 0;
  const bool others_shared = !locks.shared.empty();
  // Nothing waits: any conflict answers EWOULDBLOCK at once.
  if (locks.exclusive != 0 || (how == DirectoryLock::EXCLUSIVE && others_shared)) {
    errno = EWOULDBLOCK;
    return -1;
  }
  if (how == DirectoryLock::SHARED) {
    locks.shared.insert(holder);
  } else {
    locks.exclusive = holder;
  }
  return 0;
}

int SimulatedFileSystem::link_open_file(const UniqueFd& file, const Directory& dir,
                                        const char* name) {
  if (!enter("link_open_file")) return -1;
  const uint64_t inode = inode_of(*open_of(file));
  if (inode == 0) return name_failure(ENOENT);
  const std::string& d = *dir_of(dir);
  SimFile& f = files_.at(inode);
  // The checks run in this order, which decides the errno when several apply.
  if (!rules_.hard_links) return refused();
  if (f.device != device_of(d)) return refused();
  if (name_taken(d, name)) {
    return name_failure(EEXIST);
  }
  // A file whose names are all gone cannot be given a new one.
  if (f.links == 0) return refused();
  // An administrator run (runner 0) is exempt from protected_hardlinks.
  if (rules_.protected_hardlinks && runner_ != 0 && f.owner != runner_) return refused();
  dirs_.at(d)[name] = inode;
  ++f.links;
  touch(f);
  return 0;
}

int SimulatedFileSystem::link_at(const Directory& dir, const char* from, const char* to) {
  if (!enter("link_at")) return -1;
  const std::string& d = *dir_of(dir);
  const uint64_t inode = inode_at(d, from);
  // Both names lie in the same directory, so no device check is needed.
  if (inode == 0) return name_failure(ENOENT);
  SimFile& f = files_.at(inode);
  if (!rules_.hard_links) return refused();
  if (name_taken(d, to)) {
    return name_failure(EEXIST);
  }
  if (rules_.protected_hardlinks && runner_ != 0 && f.owner != runner_) return refused();
  // Windows opens the file with delete access first: a holder that does
  // not share it refuses.
  if (rules_.other_holder_blocks_delete && held_by_other(inode)) return name_failure(EACCES);
  dirs_.at(d)[to] = inode;
  ++f.links;
  touch(f);
  return 0;
}

int SimulatedFileSystem::copy_data(const UniqueFd& from, const UniqueFd& to) {
  if (!enter("copy_data")) return -1;
  const uint64_t source = inode_of(*open_of(from));
  const uint64_t copy = inode_of(*open_of(to));
  if (source == 0 || copy == 0) return -1;
  SimFile& target = files_.at(copy);
  // Replaces the whole content; write positions are left as they were.
  target.bytes = files_.at(source).bytes;
  target.modified = ++clock_;
  touch(target);
  return 0;
}

int SimulatedFileSystem::rename_at(const Directory& dir, const char* from, const char* to,
                                   bool replace) {
  if (!enter("rename_at")) return -1;
  const std::string& d = *dir_of(dir);
  // Under no_replace_refused, `from` goes through remove_name, so its handles follow the removal
  // rules and are not moved to `to`.
  if (!replace && rules_.no_replace_refused) {
    // The primitive's way round: a link and a removal.
    const uint64_t moved = inode_at(d, from);
    if (moved == 0) return name_failure(ENOENT);
    if (!rules_.hard_links) return refused();
    if (name_taken(d, to)) {
      return name_failure(EEXIST);
    }
    dirs_.at(d)[to] = moved;
    ++files_.at(moved).links;
    touch(files_.at(moved));
    remove_name(d, from);
    return 0;
  }
  return move_name(d, from, d, to, replace);
}

int SimulatedFileSystem::rename_between(const Directory& from_dir, const char* from,
                                        const Directory& to_dir, const char* to, bool replace) {
  if (!enter("rename_between")) return -1;
  const std::string& d = *dir_of(to_dir);
  // The device is checked before the no-replace rule, so a cross-device move reports EXDEV. No
  // link fallback exists between directories.
  if (device_of(*dir_of(from_dir)) != device_of(d)) return name_failure(EXDEV);
  if (!replace && rules_.no_replace_refused) return refused();
  return move_name(*dir_of(from_dir), from, d, to, replace);
}

// Not counted itself; rename_at and rename_between count the call.
int SimulatedFileSystem::move_name(const std::string& from_dir, const std::string& from,
                                   const std::string& d, const std::string& to, bool replace) {
  const uint64_t moved = inode_at(from_dir, from);
  if (moved == 0) return name_failure(ENOENT);
  const uint64_t target = inode_at(d, to);
  // Renaming onto another name of the same file changes nothing and succeeds.
  if (target == moved) return 0;
  // Only a kept name is taken yet has no inode: it answers EACCES to a replacing rename and EEXIST
  // otherwise.
  if (target == 0 && name_taken(d, to)) {
    return name_failure(replace ? EACCES : EEXIST);
  }
  if (target != 0) {
    if (!replace) {
      return name_failure(EEXIST);
    }
    if (held_by_other(target)) {
      if (rules_.rename_over_open_deletes) {
        // The target keeps its name until the holder closes it, the source is not moved, and the
        // caller still sees EACCES.
        files_.at(target).pending.insert({d, to});
        return name_failure(EACCES);
      }
      if (rules_.rename_over_open_fails) return name_failure(EACCES);
    }
    unlink_name(d, to);
  }
  // The entry moves without any change to the link count, and then handles of this mount follow
  // it.
  dirs_.at(from_dir).erase(from);
  dirs_.at(d)[to] = moved;
  touch(files_.at(moved));
  rename_handles(from_dir, from, to, d);
  return 0;
}

int SimulatedFileSystem::exchange_at(const Directory& dir, const char* a, const char* b) {
  if (!enter("exchange_at")) return -1;
  if (!rules_.exchange) return refused();
  const std::string& d = *dir_of(dir);
  const uint64_t first = inode_at(d, a);
  const uint64_t second = inode_at(d, b);
  if (first == 0 || second == 0) {
    errno = ENOENT;
    return -1;
  }
  dirs_.at(d)[a] = second;
  dirs_.at(d)[b] = first;
  // Handles move in three steps through a temporary name; two direct moves would merge a's handles
  // with b's.
  const std::string swap = std::string("\n") + a;
  rename_handles(d, a, swap);
  rename_handles(d, b, a);
  rename_handles(d, swap, b);
  touch(files_.at(first));
  touch(files_.at(second));
  return 0;
}

int SimulatedFileSystem::remove_at(const Directory& dir, const char* name) {
  if (!enter("remove_at")) return -1;
  const std::string& d = *dir_of(dir);
  const uint64_t inode = inode_at(d, name);
  if (inode == 0) {
    errno = ENOENT;
    return -1;
  }
  // Another program's hold blocks removal under this rule, with nothing changed.
  if (rules_.other_holder_blocks_delete && held_by_other(inode)) {
    errno = EACCES;
    return -1;
  }
  remove_name(d, name);
  return 0;
}

void SimulatedFileSystem::remove_name(const std::string& d, const std::string& name) {
  const uint64_t inode = inode_at(d, name);
  // A run handle of this mount on the name turns the removal into a rename to .fuse_hiddenN,
  // counted up per system. The link count is unchanged, and close_handle drops the name later.
  if (rules_.removal_of_open_hides) {
    for (const auto& [id, open] : handles_) {
      if (!open.by_other && open.mount == mount_ && open.at_dir == d && open.at_name == name) {
        const std::string hidden = ".fuse_hidden" + std::to_string(++hidden_names_);
        dirs_.at(d).erase(name);
        dirs_.at(d)[hidden] = inode;
        files_.at(inode).hidden.insert({d, hidden});
        rename_handles(d, name, hidden);
        return;
      }
    }
  }
  // Any handle on the inode, the run's or another program's, keeps the name taken while inode_at
  // already reports it gone.
  if (rules_.removed_open_keeps_name) {
    for (const auto& [id, open] : handles_) {
      if (open.inode == inode) {
        kept_names_[{d, name}] = inode;
        break;
      }
    }
  }
  unlink_name(d, name);
  for (auto& [id, open] : handles_) {
    // Handles of this mount reached by the removed name now lead nowhere under
    // descriptors_by_name.
    if (open.mount == mount_ && open.at_dir == d && open.at_name == name) open.at_name.clear();
  }
}

int SimulatedFileSystem::sync_file(const UniqueFd& file) {
  if (!enter("sync_file")) return -1;
  const Open* open = open_of(file);
  // Succeeds exactly when the handle still leads to a file.
  return open != nullptr && inode_of(*open) != 0 ? 0 : -1;
}

int SimulatedFileSystem::sync_directory(const Directory&, const UniqueFd&) {
  // Only counted; there is nothing to flush.
  return enter("sync_directory") ? 0 : -1;
}

int SimulatedFileSystem::copy_access(const UniqueFd& from, const UniqueFd& to) {
  if (!enter("copy_access")) return -1;
  const uint64_t source_inode = inode_of(*open_of(from));
  const uint64_t target_inode = inode_of(*open_of(to));
  if (source_inode == 0 || target_inode == 0) return -1;
  const SimFile& source = files_.at(source_inode);
  SimFile& target = files_.at(target_inode);
  if (runner_ == 0 || source.owner == runner_) {
    target.owner = source.owner;
    target.group = source.group;
    target.mode = source.mode;
  } else {
    // The owner cannot be given: group and others get what they had in
    // common.
    const uint32_t common = (source.mode >> 3) & source.mode & 07;
    target.mode = (source.mode & 0700) | common << 3 | common;
  }
  touch(target);
  return 0;
}

int SimulatedFileSystem::make_private(const UniqueFd& file) {
  if (!enter("make_private")) return -1;
  const uint64_t inode = inode_of(*open_of(file));
  if (inode == 0) return -1;
  SimFile& f = files_.at(inode);
  // Group and owner both become the runner, with no group or other bits.
  f.mode = 0600;
  f.owner = runner_;
  f.group = runner_;
  touch(f);
  return 0;
}

// No time actually passes; tests read the total through paused_ms().
void SimulatedFileSystem::pause(int ms) { paused_ms_ += ms; }

const SimulatedFileSystem::Open* SimulatedFileSystem::open_of_handle(FileHandle handle) const {
  const auto found = handles_.find(from_handle(handle));
  // Directory handles cannot be read, written or synced.
  if (found == handles_.end() || !found->second.dir.empty()) {
    errno = EBADF;
    return nullptr;
  }
  return &found->second;
}

int64_t SimulatedFileSystem::read_at(FileHandle handle, void* dest, size_t n, int64_t offset) {
  if (!enter("read")) return -1;
  const Open* open = open_of_handle(handle);
  const uint64_t inode = open == nullptr ? 0 : inode_of(*open);
  if (inode == 0) return -1;
  const std::string& bytes = files_.at(inode).bytes;
  // A negative offset or one at or past the end reads 0 bytes.
  if (offset < 0 || static_cast<size_t>(offset) >= bytes.size()) return 0;
  // Positional read, independent of the write position. Example: 10 bytes, offset 8, n 5 gives 2.
  const size_t got = std::min(n, bytes.size() - static_cast<size_t>(offset));
  std::memcpy(dest, bytes.data() + offset, got);
  return static_cast<int64_t>(got);
}

int64_t SimulatedFileSystem::write_some(FileHandle handle, const void* bytes, size_t n) {
  if (!enter("write")) return -1;
  const Open* open = open_of_handle(handle);
  if (open == nullptr) return -1;
  // Writes at the description's position, not at an offset given by the caller, and always reports
  // all n bytes.
  if (!write_open(*open, std::string(static_cast<const char*>(bytes), n))) return -1;
  return static_cast<int64_t>(n);
}

int SimulatedFileSystem::sync(FileHandle handle) {
  // Counted under the same name as sync_file, so traces show one kind of step.
  if (!enter("sync_file")) return -1;
  const Open* open = open_of_handle(handle);
  return open != nullptr && inode_of(*open) != 0 ? 0 : -1;
}

int SimulatedFileSystem::close_handle(FileHandle handle) {
  // Not counted, so handles still close after a crash.
  const auto found = handles_.find(from_handle(handle));
  if (found == handles_.end()) {
    errno = EBADF;
    return -1;
  }
  const Open open = found->second;
  handles_.erase(found);
  if (!open.dir.empty()) {
    const uint64_t holder = static_cast<uint64_t>(from_handle(handle));
    // A closed directory handle gives up every directory lock it held, under any key.
    for (auto& [key, locks] : directory_locks_) {
      locks.shared.erase(holder);
      if (locks.exclusive == holder) locks.exclusive = 0;
    }
    return 0;
  }
  bool description_open = false;
  bool inode_open = false;
  // Runs after this handle is erased, so only the remaining handles count.
  for (const auto& [id, other] : handles_) {
    if (other.description == open.description) description_open = true;
    if (other.inode == open.inode) inode_open = true;
  }
  SimFile& f = files_.at(open.inode);
  if (!inode_open) {
    // The kept names of this file are released once no handle reaches its inode.
    for (auto kept = kept_names_.begin(); kept != kept_names_.end();) {
      kept = kept->second == open.inode ? kept_names_.erase(kept) : std::next(kept);
    }
  }
  // The lock goes only when no duplicate still shares the description.
  if (f.locked_by == open.description && !description_open) f.locked_by = 0;
  for (auto& [mount, holder] : f.locked_on_mount) {
    if (holder == open.description && !description_open) holder = 0;
  }
  // close_drops_locks clears only the plain lock, whatever description held it; per-mount slots
  // follow the rule above.
  if (rules_.close_drops_locks) f.locked_by = 0;
  // A hidden name goes with the last handle of its mount that reaches it.
  if (!open.at_name.empty() && f.hidden.count({open.at_dir, open.at_name}) > 0) {
    bool still_reached = false;
    for (const auto& [id, other] : handles_) {
      still_reached |= other.mount == open.mount && other.at_dir == open.at_dir &&
                       other.at_name == open.at_name;
    }
    if (!still_reached) {
      f.hidden.erase({open.at_dir, open.at_name});
      if (inode_at(open.at_dir, open.at_name) == open.inode) unlink_name(open.at_dir, open.at_name);
    }
  }
  // Names left pending by rename_over_open_deletes go once no handle at all reaches the file, and
  // only if they still lead to it.
  if (!f.pending.empty() && !inode_open) {
    for (const auto& [dir, name] : f.pending) {
      if (inode_at(dir, name) == open.inode) unlink_name(dir, name);
    }
    f.pending.clear();
  }
  return 0;
}

// The simulated system has no symbolic links: a hold is an open of the
// file itself.
int SimulatedFileSystem::hold_at(const Directory& dir, const char* name, UniqueFd* hold) {
  if (!enter("hold_at")) return -1;
  const uint64_t inode = inode_named(dir, name);
  if (inode == 0) return name_failure(ENOENT);
  Open open;
  open.inode = inode;
  // Where descriptors reach their file by its name, so does a hold.
  open.at_dir = *dir_of(dir);
  open.at_name = name;
  *hold = new_handle(open);
  return 0;
}

int SimulatedFileSystem::read_held_link(const UniqueFd&, std::string*) {
  if (!enter("read_held_link")) return -1;
  errno = EINVAL;
  return -1;
}

// The two directories are the only ones: a path names one of them.
int SimulatedFileSystem::open_directory_at(const Directory& dir, const char* path,
                                           Directory* out) {
  const std::string* d = dir_of(dir);
  // A "." relative to `dir` means that directory itself; the call is counted once, as
  // "open_directory".
  return open_directory(std::string(path) == "." && d != nullptr ? d->c_str() : path, out);
}

// The directory and name are ignored; the new open reaches the same inode as the hold, and under
// descriptors_by_name it follows the hold's name.
int SimulatedFileSystem::open_held_for_reading(const Directory&, const char*,
                                               const UniqueFd& hold, UniqueFd* file) {
  if (!enter("open_held_for_reading")) return -1;
  const Open* held = open_of(hold);
  if (held == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (files_.at(held->inode).directory) {
    errno = EINVAL;
    return -1;
  }
  Open open;
  // Uses the hold's stored inode directly, without looking up its name.
  open.inode = held->inode;
  open.at_dir = held->at_dir;
  open.at_name = held->at_name;
  *file = new_handle(open);
  return 0;
}

int SimulatedFileSystem::empty_file(const UniqueFd& file) {
  if (!enter("empty_file")) return -1;
  // Looks up the stored inode directly; the write position is left as it was, so later writes may
  // pad with '\0' bytes.
  SimFile& emptied = files_.at(open_of(file)->inode);
  emptied.bytes.clear();
  emptied.modified = ++clock_;
  touch(emptied);
  return 0;
}

}  // namespace zorvek::testing
