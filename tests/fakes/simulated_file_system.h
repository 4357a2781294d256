// A file system in memory behind the same primitives as the machine's own
// (platform/file_system.h), for walking the replacement through every step
// on every kind of system the tool meets: it answers as the chosen system
// does, can fail any primitive, stop dead after any primitive (a crash: no
// later call has any effect), and lets a test act between any two calls.
//
// Two directories: "L", the listing's, and "C", the current one (or both
// "L" when `one_directory`); another device for "C" when
// `current_on_other_device`.
#ifndef ZORVEK_TESTS_FAKES_SIMULATED_FILE_SYSTEM_H_
#define ZORVEK_TESTS_FAKES_SIMULATED_FILE_SYSTEM_H_

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/file_system.h"

namespace zorvek::testing {

// How the simulated system behaves where systems differ.
struct SystemRules {
  const char* name;
  bool hard_links = true;              // FAT: none
  bool exchange = true;                // an atomic exchange of two names (Linux)
  bool protected_hardlinks = false;    // no link of another user's file
  bool current_on_other_device = false;
  bool one_directory = false;          // the listing lies in the current directory
  // A rename onto a file another program holds open fails (EACCES) and
  // changes nothing (Windows without POSIX semantics).
  bool rename_over_open_fails = false;
  // A rename onto a file another program holds open fails (EACCES) but
  // leaves the file marked for deletion: its name goes when the holder
  // closes it (a cifs client).
  bool rename_over_open_deletes = false;
  // A name being deleted shows as such (Windows); elsewhere a failed
  // rename's errors other than those that say nothing was done may hide a
  // half-done one.
  bool pending_deletion_visible = false;
  // Closing any descriptor of a file drops every lock on it (a cifs client).
  bool close_drops_locks = false;
  // Sharing: a file another program holds open cannot be opened to be
  // removed or renamed while it is (Windows sharing without delete).
  bool other_holder_blocks_delete = false;
  // Files can be created encrypted (NTFS with EFS); elsewhere asking for
  // that fails.
  bool encryption = false;
  // A directory can be locked (Linux); Windows takes no lock on one.
  bool directory_locks = true;
  // A removed file keeps its name while anyone holds it open: the name is
  // taken for a new file, yet not to be looked at (a cifs client, Windows'
  // classic deletion).
  bool removed_open_keeps_name = false;
  // With `encryption`: the current directory ("C") lies on a file system
  // that cannot encrypt (FAT, a share), the listing's can.
  bool current_without_encryption = false;
  // File locks (of files and directories) are kept per mount: a process on
  // another mount of the same directory (set_mount) neither sees nor is
  // stopped by them (sshfs, FUSE); as the primitive does there, a lock to
  // wait for another run's file is refused (ENOLCK).
  bool locks_per_mount = false;
  // An open file is reached through the name it was opened under, as its
  // mount last saw that name move: once another mount removes the name, the
  // descriptor leads to whatever has the name now, or to nothing (ENOENT)
  // (sshfs; a 9p server that forgets an open file with its last name).
  bool descriptors_by_name = false;
  // Removing the name of a file that is open on the same mount renames it
  // to a hidden name in the same directory instead, which goes when the
  // file is closed (FUSE: ntfs-3g, sshfs).
  bool removal_of_open_hides = false;
  // A rename that must not replace answers EINVAL (exFAT through FUSE, 9p):
  // the primitive then links and removes where links work, and is refused
  // where they do not.
  bool no_replace_refused = false;
};

struct SimFile {
  std::string bytes;
  uint32_t mode = 0600;
  uint64_t owner = 0;
  uint64_t group = 0;
  uint64_t device = 1;
  int64_t modified = 0;
  int64_t changed = 0;
  int links = 0;
  bool directory = false;
  bool made_by_run = false;      // created through the primitives
  bool encrypted = false;        // its bytes are kept encrypted (EFS)
  std::set<std::pair<std::string, std::string>> pending;  // names (dir, name)
                                 // that go when the last holder closes it
  std::set<std::pair<std::string, std::string>> hidden;  // hidden names
                                 // (removal_of_open_hides) that go when it is closed
  uint64_t locked_by = 0;        // the open file (description) holding the lock
  // With locks_per_mount: the lock of each mount but the first.
  std::map<int, uint64_t> locked_on_mount;
};

class SimulatedFileSystem final : public FileSystem, public Clock, public HandleOwner {
 public:
  explicit SimulatedFileSystem(const SystemRules& rules, uint64_t runner = 1000);

  // Setting up and looking at the state (no primitive; never fails).
  uint64_t add_file(const std::string& dir, const std::string& name, const std::string& bytes,
                    uint32_t mode, uint64_t owner);
  // The inode under `name`, or 0.
  uint64_t inode_at(const std::string& dir, const std::string& name) const;
  const SimFile& file(uint64_t inode) const { return files_.at(inode); }
  SimFile& file(uint64_t inode) { return files_.at(inode); }
  // True when the name goes once the file's holders close it.
  bool name_pending(const std::string& dir, const std::string& name) const {
    const uint64_t inode = inode_at(dir, name);
    return inode != 0 && files_.at(inode).pending.count({dir, name}) > 0;
  }
  // The names in `dir` and their inodes.
  const std::map<std::string, uint64_t>& names(const std::string& dir) const {
    return dirs_.at(dir);
  }
  std::vector<std::string> directories() const;
  // Another program opens the file under `name` and keeps it open, or (with
  // `lock`) also holds its lock as a run would. Its number for release().
  int hold_open(const std::string& dir, const std::string& name, bool lock = false);
  // That program closes the file.
  void release(int holder);
  // An editor's save: a new file with `bytes` renamed over `name`.
  void save_over(const std::string& dir, const std::string& name, const std::string& bytes,
                 uint32_t mode, uint64_t owner);
  // Writes `bytes` to the open file `file` (the run's writes of the sorted
  // listing, which do not go through the primitives). False (ENOENT) when
  // the descriptor leads to no file any more.
  bool write(const UniqueFd& file, const std::string& bytes);
  // Open handles the run still has (directories not counted).
  int open_files() const;
  // The mount that the calls from now on come through (0, the first, by
  // default); matters with locks_per_mount and descriptors_by_name.
  void set_mount(int mount) { mount_ = mount; }
  // Called when a lock is asked for with a wait while another holds it;
  // returns true to try again (another run has had its turn), false to give
  // up. Without it such a wait could never end.
  std::function<bool()> on_wait;

  // Fault control. Calls are counted from 1.
  int calls() const { return calls_; }
  const std::vector<std::string>& call_names() const { return call_names_; }
  void fail_call(int call, int error_number) {
    fail_at_ = call;
    fail_errno_ = error_number;
  }
  void crash_after(int call) { crash_after_ = call; }
  bool crashed() const { return crashed_; }
  // The system runs again after a crash, with no faults planned.
  void restart() {
    crashed_ = false;
    crash_after_ = 0;
    fail_at_ = 0;
    before_call = nullptr;
  }
  // True once a lock was asked for with a wait that could never end.
  bool waited_for_ever() const { return waited_for_ever_; }
  // Called before every primitive with its number and name.
  std::function<void(int, const std::string&)> before_call;
  // The milliseconds pause() has let pass.
  int64_t paused_ms() const { return paused_ms_; }

  // FileSystem.
  int open_directory(const char* path, Directory* dir) override;
  int state_of(const UniqueFd& file, FileState* state) override;
  int state_at(const Directory& dir, const char* name, bool follow_link, FileState* state) override;
  int names_beginning(const Directory& dir, const char* prefix,
                      NameVisitor& visitor) override;
  int read_link_at(const Directory& dir, const char* name, std::string* target) override;
  int open_for_reading_at(const Directory& dir, const char* name, UniqueFd* file) override;
  int open_to_wait_at(const Directory& dir, const char* name, UniqueFd* file) override;
  int open_own_file_at(const Directory& dir, const char* name, UniqueFd* file) override;
  std::string stored_name(const Directory& dir, const char* name, const UniqueFd& file) override;
  int create_private_at(const Directory& dir, const char* name, bool encrypted,
                        UniqueFd* file) override;
  int lock(const UniqueFd& file, LockUse use, bool wait) override;
  int lock_directory(const Directory& dir, DirectoryLock how) override;
  int link_open_file(const UniqueFd& file, const Directory& dir, const char* name) override;
  int link_at(const Directory& dir, const char* from, const char* to) override;
  int copy_data(const UniqueFd& from, const UniqueFd& to) override;
  int rename_at(const Directory& dir, const char* from, const char* to, bool replace) override;
  int rename_between(const Directory& from_dir, const char* from, const Directory& to_dir,
                     const char* to, bool replace) override;
  bool shows_names_being_deleted() override { return rules_.pending_deletion_visible; }
  bool rename_over_held_file_may_delete(const Directory&) override {
    return rules_.rename_over_open_deletes;
  }
  int exchange_at(const Directory& dir, const char* a, const char* b) override;
  int remove_at(const Directory& dir, const char* name) override;
  int sync_file(const UniqueFd& file) override;
  int sync_directory(const Directory& dir, const UniqueFd& file_inside) override;
  int copy_access(const UniqueFd& from, const UniqueFd& to) override;
  int make_private(const UniqueFd& file) override;
  bool owned_by_runner(const FileState& state) override { return state.owner == runner_; }
  bool owned_by_administrator(const FileState& state) override { return state.owner == 0; }
  bool runner_is_administrator() override { return runner_ == 0; }
  bool owners_believed(const UniqueFd&) override { return true; }
  bool names_may_be_links() override { return false; }
  bool private_to_runner(const UniqueFd& file) override;
  void pause(int ms) override;
  int hold_at(const Directory& dir, const char* name, UniqueFd* hold) override;
  int read_held_link(const UniqueFd& hold, std::string* target) override;
  int open_directory_at(const Directory& dir, const char* path, Directory* out) override;
  int open_held_for_reading(const Directory& dir, const char* name, const UniqueFd& hold,
                            UniqueFd* file) override;
  int empty_file(const UniqueFd& file) override;

  // HandleOwner.
  int close_handle(FileHandle handle) override;
  // The run's reads and writes, and the sync of what it wrote, are steps
  // like any other ("read", "write", "sync_file").
  int64_t read_at(FileHandle handle, void* dest, size_t n, int64_t offset) override;
  int64_t write_some(FileHandle handle, const void* bytes, size_t n) override;
  int sync(FileHandle handle) override;

 private:
  struct Open {
    uint64_t inode = 0;         // 0 for a directory
    std::string dir;            // for a directory
    uint64_t description = 0;   // shared by duplicates
    bool by_other = false;      // another program's
    int mount = 0;              // the mount it was opened through
    std::string at_dir;         // the name it is reached by (descriptors_by_name):
    std::string at_name;        // empty once its mount saw the name go
  };
  // The file an open handle leads to now; 0 (errno ENOENT) when none.
  uint64_t inode_of(const Open& open) const;
  uint64_t& lock_of(SimFile& file, int mount);
  // The handles of the current mount reached by `name` in `dir` now.
  void rename_handles(const std::string& dir, const std::string& from, const std::string& to,
                      const std::string& to_dir = "");
  // A rename as the rules make it, once counted.
  int move_name(const std::string& from_dir, const std::string& from, const std::string& to_dir,
                const std::string& to, bool replace);
  // Counts a call; false (errno set) when it is to fail or the system has
  // stopped.
  bool enter(const char* name);
  const Open* open_of(const UniqueFd& file) const;
  const std::string* dir_of(const Directory& dir) const;
  // The open file `handle` names; null (EBADF) when there is none.
  const Open* open_of_handle(FileHandle handle) const;
  // Writes `bytes` through `open` at its description's position.
  bool write_open(const Open& open, const std::string& bytes);
  // The file `name` in the held directory `dir` names: 0 when nothing is
  // there (or `dir` is no directory of this system).
  uint64_t inode_named(const Directory& dir, const char* name) const;
  UniqueFd new_handle(Open open);
  // Opens the file `name` in `dir` names (ENOENT when none) unless
  // `refusal` of that file gives an errno.
  int open_named(const Directory& dir, const char* name,
                 const std::function<int(const SimFile&)>& refusal, UniqueFd* file);
  void fill_state(uint64_t inode, FileState* state) const;
  bool held_by_other(uint64_t inode) const;
  void unlink_name(const std::string& dir, const std::string& name);
  // A removal, as the rules make it.
  void remove_name(const std::string& dir, const std::string& name);
  void touch(SimFile& file) { file.changed = ++clock_; }
  // Directory locks, by directory: the handles (open directories) holding
  // it shared, or the one holding it exclusive.
  struct DirectoryLocks {
    std::set<uint64_t> shared;
    uint64_t exclusive = 0;
  };
  std::map<std::string, DirectoryLocks> directory_locks_;
  // Names removed while their file was open (removed_open_keeps_name):
  // (directory, name) -> the file, until it is closed.
  std::map<std::pair<std::string, std::string>, uint64_t> kept_names_;
  // True when `name` in `dir` is taken by a file or a kept name.
  bool name_taken(const std::string& dir, const std::string& name) const {
    return inode_at(dir, name) != 0 || kept_names_.count({dir, name}) > 0;
  }
  uint64_t device_of(const std::string& dir) const;

  SystemRules rules_;
  uint64_t runner_;
  std::map<uint64_t, SimFile> files_;
  std::map<std::string, std::map<std::string, uint64_t>> dirs_;
  std::map<int, Open> handles_;
  int next_handle_ = 1000;
  uint64_t next_inode_ = 100;
  uint64_t next_description_ = 1;
  int64_t clock_ = 1;
  int calls_ = 0;
  std::vector<std::string> call_names_;
  int fail_at_ = 0;
  int fail_errno_ = 0;
  int crash_after_ = 0;
  bool crashed_ = false;
  bool waited_for_ever_ = false;
  int64_t paused_ms_ = 0;
  int mount_ = 0;
  int hidden_names_ = 0;
  std::map<uint64_t, size_t> offsets_;  // by description, of write()
};

}  // namespace zorvek::testing

#endif  // ZORVEK_TESTS_FAKES_SIMULATED_FILE_SYSTEM_H_
