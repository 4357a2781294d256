// The file-system primitives the replacement is built from, in the form
// that is safe when other users can write the directories involved.
//
// Every operation on a name is relative to a held Directory, so a directory
// in the path that is swapped after it was opened redirects nothing. Files
// the run writes are created new and exclusively, never opened by a name
// that someone else may have prepared, and the sorted file reaches the
// listing's name from the descriptor the run holds, never by a name.
//
// The primitives are the members of FileSystem; new_system_file_system() makes the
// machine's own (file_system-linux.cc, file_system-win32.cc), and the tests
// put a simulated one in its place. Each primitive does one thing the way
// its system has to (Windows moves a name aside before deleting it, Linux
// links an open file through its descriptor); the decisions (what is a
// leftover, when to wait, what to undo) are the caller's, made once for
// every system.
//
// Errors, one way for every primitive: 0 (or the stated result) on
// success, -1 with errno set on failure; none prints anything. Three
// failures the caller acts on have an errno of their own, the same on every
// system:
//  - ENOENT: nothing is under the name (state_at, hold_at, ...);
//  - EEXIST: the new name is taken; nothing changed (every primitive that
//    makes a name without replacing one);
//  - NOT_SUPPORTED: this system or file system cannot do this, or not this
//    way (no hard links, a link the system refuses, no exchange of names,
//    no directory locks, no encryption, a rename that cannot refuse to
//    replace); nothing changed, another way may work.
// A rename between two file systems fails with EXDEV.
#ifndef ZORVEK_PLATFORM_FILE_SYSTEM_H_
#define ZORVEK_PLATFORM_FILE_SYSTEM_H_

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/heap.h"
#include "platform/unique_fd.h"

namespace zorvek {

// The byte a run locks in its temporary file, far past any content, so the
// lock never stands in the way of reading or writing the file. Windows runs
// take an exclusive record lock there; POSIX runs a read lock beside their
// flock, so that runs of both kinds in one directory take turns.
inline constexpr int64_t RUN_LOCK_OFFSET = int64_t{1} << 40;

// What the run compares of a file: its identity, the marks that change
// whenever it is written, and who may use it.
struct FileState {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t inode_high = 0;  // the upper half of a 128-bit file id (ReFS), else 0
  int64_t size = 0;
  int64_t modified_ns = 0;  // last change of the contents
  int64_t changed_ns = 0;   // last change of the contents or the metadata
  uint64_t links = 0;
  uint32_t mode = 0;        // permission bits (POSIX; 0 on Windows)
  uint64_t owner = 0;       // user id (POSIX; 0 on Windows)
  uint64_t group = 0;       // group id (POSIX; 0 on Windows)
  bool regular = false;
  bool directory = false;
  bool link = false;        // a symbolic link (only where not followed)
  bool encrypted = false;   // its contents are kept encrypted by the system (EFS)
};

// Same device and inode: the same file, under whatever names.
inline bool same_file(const FileState& a, const FileState& b) {
  return a.device == b.device && a.inode == b.inode && a.inode_high == b.inode_high;
}

// True when `now` is the file `before` was, with the same size and the same
// time of last modification (and, when `compare_change_time`, of the last
// change of its metadata): nobody wrote it in between.
inline bool unchanged_since(const FileState& now, const FileState& before,
                            bool compare_change_time) {
  return same_file(now, before) && now.size == before.size &&
         now.modified_ns == before.modified_ns &&
         (!compare_change_time || now.changed_ns == before.changed_ns);
}

// Same owner, group and permission bits.
inline bool same_access(const FileState& a, const FileState& b) {
  return a.mode == b.mode && a.owner == b.owner && a.group == b.group;
}

// The errno of a primitive that this system or file system cannot do (or
// not this way).
inline constexpr int NOT_SUPPORTED = ENOTSUP;

// How a run holds its file's lock: on its own new file, or on another
// run's file, opened only to wait for that run (open_to_wait_at).
enum class LockUse { OWN_FILE, WAIT_FOR_OTHER };

// How a run holds a directory (FileSystem::lock_directory).
enum class DirectoryLock { NONE, SHARED, EXCLUSIVE };

// Splits `path` into the directory that holds the file ("." when the path
// has no directory part, "/" for a file in the root) and the file's own name.
// A path that ends in a separator has an empty own name. On Windows a root
// keeps its separator ("C:\", "\\?\C:\", "\\server\share\" and the like),
// and the own name loses the dots and spaces at its end, as Windows drops
// them everywhere but after "\\?\".
void split_path(const std::string& path, std::string* directory, std::string* name);

// A directory held open for the length of a run. Opened for reading where
// the user may read it; a directory that may only be written and searched
// (mode 0300, 0733) is held for searching alone, which serves every
// operation, and is made durable through its file system instead.
struct Directory {
  UniqueFd fd;
  bool readable = false;
  const UniqueFd& handle() const { return fd; }
};

// What FileSystem::names_beginning hands the names to.
class NameVisitor {
 public:
  virtual ~NameVisitor() = default;
  // One name; false to read no further.
  virtual bool visit(const char* name) = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The machine's file system is made with new (std::nothrow) in memory
  // from allocate_bytes: where there is none that gives null, never an
  // exception, which could itself find no memory (platform/heap.h).
  static void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return allocate_bytes(size);
  }
  static void operator delete(void* memory) noexcept { std::free(memory); }

  // Opens the directory `path` into *dir. 0 or -1.
  virtual int open_directory(const char* path, Directory* dir) = 0;
  // True where a path's names may be symbolic links, which hold_at shows
  // as such, so that a caller can walk a path one name at a time and
  // follow them by its own rules (POSIX); false where a path is opened as
  // the system resolves it (Windows).
  virtual bool names_may_be_links() = 0;

  // The state of the open file `file`. 0 or -1.
  virtual int state_of(const UniqueFd& file, FileState* state) = 0;

  // The name under which `dir` holds the entry `name`, the open file
  // `file`: where names are looked up ignoring case or by a short form
  // (Windows), the entry's own name as stored, so that the replacement and
  // its backup keep it; else `name` itself. A name that leads elsewhere (a
  // link) stays as is.
  virtual std::string stored_name(const Directory& dir, const char* name,
                                  const UniqueFd& file) = 0;

  // The state of whatever `name` in `dir` names: with `follow_link`, of the
  // file a symbolic link leads to. 0 and the state when something exists
  // under the name; -1 with ENOENT when nothing does, with another errno
  // when that cannot be told (no search permission, a name too long for
  // the system, ...). A name whose file is being deleted (Windows) counts
  // as taken, by an empty state.
  virtual int state_at(const Directory& dir, const char* name, bool follow_link,
                       FileState* state) = 0;

  // Hands each name in `dir` that begins with `prefix` to `visitor`, one at
  // a time as the directory is read, so that what the directory holds costs
  // no memory; stops early when the visitor returns false. The visitor may
  // remove names meanwhile (a name may then be seen or not). 0, or -1 (a
  // directory held for searching alone cannot be listed: EACCES).
  virtual int names_beginning(const Directory& dir, const char* prefix,
                              NameVisitor& visitor) = 0;

  // Stores in *target what the symbolic link `name` in `dir` holds. 0, or
  // -1 (EINVAL: not a symbolic link).
  virtual int read_link_at(const Directory& dir, const char* name, std::string* target) = 0;

  // Opens the file `name` in `dir` (following a symbolic link) for
  // reading, as a regular file only: anything else (a directory, a FIFO, a
  // device) is refused with EINVAL, and the open never blocks or makes a
  // terminal the controlling one. Where another program holds the file for
  // a moment (Windows), the open is tried again for a short while. 0 and
  // the descriptor, or -1.
  virtual int open_for_reading_at(const Directory& dir, const char* name, UniqueFd* file) = 0;

  // Opens the existing file `name` in `dir` (a symbolic link is not
  // followed) only to take its lock, and on Windows to remove its name:
  // nothing is read or written through it. 0, or -1 (ENOENT: gone;
  // EACCES/EPERM: not this user's to open).
  virtual int open_to_wait_at(const Directory& dir, const char* name, UniqueFd* file) = 0;

  // Creates `name` in `dir` as a new, empty file for reading and writing
  // that only its owner can open (mode 0600, an access list of the owner
  // alone replacing any it would inherit), never following or replacing
  // anything. With `encrypted` (a file that FileState::encrypted shows of
  // is to be copied into it), the file is encrypted from its creation on,
  // so that no plaintext of it is ever written, or, where the file system
  // cannot encrypt, not made at all (NOT_SUPPORTED). 0 and the descriptor,
  // or -1 (EEXIST: the name is taken).
  virtual int create_private_at(const Directory& dir, const char* name, bool encrypted,
                                       UniqueFd* file) = 0;

  // Opens again, for reading and writing, the file `name` in `dir` that
  // this run made (a symbolic link is not followed; anything but a regular
  // file is refused with EINVAL), so that the run can go on using it
  // through this name once it has let go of the descriptor it made it
  // with. 0, or -1.
  virtual int open_own_file_at(const Directory& dir, const char* name, UniqueFd* file) = 0;

  // Takes the run's lock on `file` (the whole file, and RUN_LOCK_OFFSET):
  // with `wait`, waiting while another run holds it; without, -1 with
  // EWOULDBLOCK at once when it is held. Held until every descriptor of
  // this open file is closed. 0 or -1. WAIT_FOR_OTHER fails with ENOLCK
  // where locks are kept per mount (sshfs, 9p): there no lock had shows
  // that another run is over, and its file is never taken for a leftover.
  virtual int lock(const UniqueFd& file, LockUse use, bool wait) = 0;

  // How a run holds a directory: SHARED while it has files of its own
  // there (every run in the directory may), EXCLUSIVE while it removes what
  // dead runs left there (no other run may be in it), NONE to let go.
  // Without waiting: 0, or -1 with EWOULDBLOCK when another run holds the
  // directory in a way that conflicts, or with NOT_SUPPORTED where the
  // directory cannot be locked (a directory held for searching alone, some
  // network file systems, Windows); then the caller goes on without. Held
  // until changed or the directory is closed.
  virtual int lock_directory(const Directory& dir, DirectoryLock how) = 0;

  // Gives the file that `file` holds the additional name `name` in `dir`,
  // by the descriptor, so that whatever has happened to the file's other
  // names, it is this file that gets the name. 0, or -1 (EEXIST;
  // NOT_SUPPORTED where the system cannot link an open file: another file
  // system, no hard links).
  virtual int link_open_file(const UniqueFd& file, const Directory& dir,
                                    const char* name) = 0;

  // Gives the file named `from` in `dir` the additional name `to` there (a
  // symbolic link `from` is linked itself). 0, or -1 (EEXIST;
  // NOT_SUPPORTED where the system refuses the link: no hard links, a file
  // another user owns under protected links).
  virtual int link_at(const Directory& dir, const char* from, const char* to) = 0;

  // Copies every byte of `from` (from its start, whatever its position) to
  // the empty file `to`. 0 or -1.
  virtual int copy_data(const UniqueFd& from, const UniqueFd& to) = 0;

  // Renames `from` in `dir` to `to` in `dir` in one atomic step. With
  // `replace`, whatever `to` names is replaced; without, EEXIST when `to`
  // exists. Where another program holds either file for a moment
  // (Windows), the rename is tried again for a short while before it
  // fails; once it is done nothing more is tried, and nothing here makes it
  // durable (sync_file, sync_directory). Without `replace`, where the file
  // system cannot refuse to replace (EINVAL), a link and a removal; where
  // it cannot link either, NOT_SUPPORTED and nothing changed. 0 or -1.
  virtual int rename_at(const Directory& dir, const char* from, const char* to,
                               bool replace) = 0;

  // Renames `from` in `from_dir` to `to` in `to_dir`, on one file system,
  // in one atomic step; with `replace`, whatever `to` names is replaced.
  // Without, EEXIST when `to` exists, and NOT_SUPPORTED where the file
  // system cannot refuse to replace; EXDEV between file systems. Nothing
  // changed unless 0; nothing here makes it durable. 0 or -1.
  virtual int rename_between(const Directory& from_dir, const char* from,
                                    const Directory& to_dir, const char* to, bool replace) = 0;

  // True where a name whose file is being deleted still shows as taken
  // (state_at), until the file's last holder closes it (Windows); false
  // where such a name may look like any other (a cifs client that marks a
  // rename's target for deletion before the server refuses the rename).
  virtual bool shows_names_being_deleted() = 0;

  // True where a rename onto a name that another program holds open may
  // take that name with it even when the rename fails (a cifs client marks
  // the target for deletion first), so that a file must leave a name
  // before another may take it.
  virtual bool rename_over_held_file_may_delete(const Directory& dir) = 0;

  // Exchanges the files named `a` and `b` in `dir` in one atomic step. 0,
  // or -1 (NOT_SUPPORTED where the system or the file system cannot
  // exchange).
  virtual int exchange_at(const Directory& dir, const char* a, const char* b) = 0;

  // Removes the name `name` from `dir` (not a directory) at once. 0 or -1.
  virtual int remove_at(const Directory& dir, const char* name) = 0;

  // Makes the contents, size and metadata of the open file `file` durable.
  virtual int sync_file(const UniqueFd& file) = 0;

  // Makes the entries of `dir` durable: the directory's own sync where it
  // is held for reading, else a sync of the whole file system that holds
  // it, reached through `file_inside`, an open file on that file system.
  // On Windows, where names are made durable with the files they name
  // (NTFS and ReFS journal them), the flush of `file_inside`, which is then
  // the file the caller moved into `dir`, open for writing (a flush needs
  // write access, which the file's own access may no longer give to a new
  // handle); on file systems that keep no journal (FAT, exFAT) the
  // directory is flushed too.
  virtual int sync_directory(const Directory& dir, const UniqueFd& file_inside) = 0;

  // Gives the open file `to` the owner, group and access of the open file
  // `from` (see file_access.h). 0 or -1.
  virtual int copy_access(const UniqueFd& from, const UniqueFd& to) = 0;

  // Makes the open file `file` private again: owned by the runner, open to
  // the owner alone. 0 or -1.
  virtual int make_private(const UniqueFd& file) = 0;

  // Who owns what, asked as questions: FileState::owner is a user id on
  // POSIX and means nothing on Windows (a SID is no number), where files
  // show no owner, no sticky bit and no symbolic link, and so none of these
  // questions arises.
  //
  // True when the file `state` shows belongs to the user this process runs
  // as (POSIX); false on Windows.
  virtual bool owned_by_runner(const FileState& state) = 0;
  // True when the file `state` shows belongs to the system's administrator
  // (root, POSIX): the system's own files; false on Windows.
  virtual bool owned_by_administrator(const FileState& state) = 0;
  // True when this process runs as the system's administrator (root,
  // POSIX), who may replace any user's names, even in a directory with the
  // sticky bit; false on Windows.
  virtual bool runner_is_administrator() = 0;
  // True when the owners that the file system of the held name `held`
  // shows may be believed: false where the system itself does not believe
  // them, a file system mounted without set-user-ID (nosuid: a medium or a
  // FUSE file system that a user brought shows whatever owners its maker
  // wrote), or where that cannot be told; true on Windows.
  virtual bool owners_believed(const UniqueFd& held) = 0;

  // True when nobody but the user this process runs as could have opened
  // the open file `file` (and so taken its lock): it belongs to that user,
  // and neither its permission bits nor an access list give anyone else
  // any access (on Windows: its owner SID is the process token's user and
  // its access list allows no one else anything; a file system that keeps
  // no access lists lets anyone in). False also when that cannot be told.
  // Decided on the open file, never by a name.
  virtual bool private_to_runner(const UniqueFd& file) = 0;

  // Holds whatever `name` in `dir` names, a symbolic link itself, without
  // opening it for reading or writing: to look at it (state_of), to read it
  // when it is a link (read_held_link), to open it (open_held_for_reading).
  // Nothing is followed, and a FIFO or a device is never opened. On
  // Windows a reparse point that stands for another name is held itself,
  // and shows as no regular file. 0, or -1 (ENOENT: nothing under the name).
  virtual int hold_at(const Directory& dir, const char* name, UniqueFd* hold) = 0;

  // Stores in *target what the held symbolic link `hold` holds: the link
  // held, whatever its name names by now. 0, or -1 (EINVAL: not a link).
  virtual int read_held_link(const UniqueFd& hold, std::string* target) = 0;

  // Opens the directory `path` relative to `dir` (an absolute path from
  // the root) into *out, as open_directory does. 0 or -1.
  virtual int open_directory_at(const Directory& dir, const char* path, Directory* out) = 0;

  // Opens for reading the regular file that `hold` (hold_at of `name` in
  // `dir`) holds: that file itself, never what the name names by now.
  // Where the system can only open a name, the name is opened without
  // following a link and must still lead to the held file, else ENOENT.
  // EINVAL for anything but a regular file. 0 and the descriptor, or -1.
  virtual int open_held_for_reading(const Directory& dir, const char* name,
                                    const UniqueFd& hold, UniqueFd* file) = 0;

  // Empties the open file `file`: its size becomes 0, its name stays. 0 or -1.
  virtual int empty_file(const UniqueFd& file) = 0;
};

// This machine's file system, as a new object for one run: what a run may
// spend is held by its object (on Windows, the pauses before an operation
// that another program stands in the way of is tried again, about two
// seconds in all). Null when memory is short.
std::unique_ptr<FileSystem> new_system_file_system();

// True while `name` in `dir` (not following a symbolic link) names the open
// file `file`; false also when either cannot be looked at.
bool still_named(FileSystem& fs, const Directory& dir, const char* name, const UniqueFd& file);

// True when `a` and `b` are handles of one directory; false also when
// either cannot be looked at.
bool same_directory(FileSystem& fs, const Directory& a, const Directory& b);

// Removes the name `name` from `dir` when it still names the file `file`;
// 0 also when it names something else or nothing (which is left alone).
int remove_if_same(FileSystem& fs, const Directory& dir, const char* name, const UniqueFd& file);

}  // namespace zorvek

#endif  // ZORVEK_PLATFORM_FILE_SYSTEM_H_
