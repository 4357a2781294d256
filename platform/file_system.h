// File-system operations the run needs, in the form that is safe when other
// users can write the directories involved.
//
// Every operation on a name is relative to a held Directory, so a directory
// in the path that is swapped after it was opened redirects nothing. Files
// the run writes are created new and exclusively, never opened by a name
// that someone else may have prepared, and the sorted file reaches the
// listing's name from the descriptor the run holds, never by a name.
//
// Errors: every function returns 0 (or the stated result) on success and -1
// on failure, leaving the system's error code for the caller to ignore;
// none prints anything. Results that the caller acts on (a name is taken, a
// way is refused by the system) are told apart by NameResult.
#ifndef ZORVEK_PLATFORM_FILE_SYSTEM_H_
#define ZORVEK_PLATFORM_FILE_SYSTEM_H_

#include <cstdint>
#include <string>

#include "platform/unique_fd.h"

namespace zorvek {

// What the run compares of a file: its identity and the marks that change
// whenever it is written.
struct FileState {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t inode_high = 0;  // the upper half of a 128-bit file id (ReFS), else 0
  int64_t size = 0;
  int64_t modified_ns = 0;  // last change of the contents
  int64_t changed_ns = 0;   // last change of the contents or the metadata
  uint64_t links = 0;
  bool regular = false;
  bool directory = false;
  bool encrypted = false;  // its contents are kept encrypted by the system (EFS)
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

// The state of the open file `file`. 0 or -1.
int state_of(const UniqueFd& file, FileState* state);

// How an operation that makes a new name ended.
enum class NameResult {
  DONE,     // the name now exists as asked
  TAKEN,    // something already exists under the new name; nothing changed
  REFUSED,  // this system or file system does not allow it this way (no
            // hard links, another file system, a protected link); nothing
            // changed, another way may work
  FAILED,   // any other failure; nothing changed
};

// Splits `path` into the directory that holds the file ("." when the path
// has no directory part, "/" for a file in the root) and the file's own name.
// A path that ends in a separator has an empty own name.
void split_path(const std::string& path, std::string* directory, std::string* name);

// A directory held open for the length of a run. Opened for reading where
// the user may read it; a directory that may only be written and searched
// (mode 0300, 0733) is held for searching alone, which serves every
// operation below, and is made durable through its file system instead.
class Directory {
 public:
  Directory() = default;
  // Opens the directory `path`. 0, or -1 when it cannot be opened.
  int open(const char* path);
  const UniqueFd& handle() const { return fd_; }
  // The directory's own state.
  int state(FileState* state) const;

 private:
  friend int sync_directory(const Directory& dir, const char* name_inside);
  UniqueFd fd_;
  bool readable_ = false;
};

// The state of whatever `name` in `dir` names: with `follow_link`, of the
// file a symbolic link leads to. 1 and the state when something exists under
// the name, 0 when nothing does, -1 when that cannot be told (no search
// permission, a name too long for the system, ...).
int state_at(const Directory& dir, const char* name, bool follow_link, FileState* state);

// The name under which `dir` holds the entry `name`, the open file `file`:
// where names are looked up ignoring case or by a short form (Windows), the
// entry's own name as stored, so that the replacement and its backup keep
// it; else `name` itself. A name that leads elsewhere (a link) stays as is.
std::string stored_name(const Directory& dir, const char* name, const UniqueFd& file);

// Opens the file `name` in `dir` (following a symbolic link) for reading, as
// a regular file only: anything else (a directory, a FIFO, a device) is
// refused, and the open never blocks or makes a terminal the controlling
// one. 0 and the descriptor, or -1.
int open_for_reading_at(const Directory& dir, const char* name, UniqueFd* file);

// Creates `name` in `dir` as a new, empty file that only its owner can
// open, and holds it for this run until `*file` is closed: another run that
// wants the same name waits until then. Whatever is under that name before
// and held by no run is removed first, as a name: a regular file, a second
// name of another file, a symbolic link; the file it named keeps its bytes.
// Nothing else is ever opened for writing. Refuses (-1) when the name holds
// a directory or anything that cannot be removed, or is the only name of the
// file `keep` (the listing). Where `keep` is encrypted, the new file is
// encrypted from its creation on, or, where the file system cannot
// encrypt, not made at all (-1). On Windows the descriptor is also the one
// sync_directory flushes the sorted file through after the rename. 0 and
// the descriptor, or -1.
int create_run_file(const Directory& dir, const char* name, const FileState& keep,
                    UniqueFd* file);

// Gives the file that `file` holds the additional name `name` in `dir`,
// by the descriptor, so that whatever has happened to the file's other
// names, it is this file that gets the name. REFUSED where the system
// cannot link an open file (another file system, no hard links).
NameResult link_open_file(const UniqueFd& file, const Directory& dir, const char* name);

// Gives the file named `from` in `dir` the additional name `to` there (a
// symbolic link `from` is linked itself). REFUSED where the system refuses
// the link (no hard links, a file another user owns under protected links).
NameResult link_at(const Directory& dir, const char* from, const char* to);

// Creates `name` in `dir` as a new file holding every byte of the open file
// `source` (read from its start, by the descriptor), with the owner, group
// and access of `source` (see copy_access), durable before it returns.
// A copy that fails half-way is removed again.
NameResult copy_open_file(const UniqueFd& source, const Directory& dir, const char* name);

// Renames `from` in `dir` to `to` in `dir` in one atomic step, replacing
// whatever `to` names. Where another program holds either file for a moment
// (Windows), the rename is tried again for a short while before it fails;
// it is made durable by sync_directory, never here.
int rename_at(const Directory& dir, const char* from, const char* to);

// Removes the name `name` from `dir` (not a directory).
int remove_at(const Directory& dir, const char* name);

// True while `name` in `dir` (not following a symbolic link) names the open
// file `file`; false also when either cannot be looked at.
inline bool still_named(const Directory& dir, const char* name, const UniqueFd& file) {
  FileState named;
  FileState held;
  return state_at(dir, name, false, &named) == 1 && state_of(file, &held) == 0 &&
         same_file(named, held);
}

// Removes the name `name` from `dir` when it still names the file `file`;
// 0 also when it names something else or nothing (which is left alone).
inline int remove_if_same(const Directory& dir, const char* name, const UniqueFd& file) {
  if (!file.valid() || !still_named(dir, name, file)) return 0;
  return remove_at(dir, name);
}

// Makes the entries of `dir` durable: the directory's own sync where it is
// held for reading, else a sync of the whole file system that holds it,
// reached through `name_inside`, a file in it that the user may read. On
// Windows, where a directory is made durable through the files in it, it is
// the flush of `name_inside` (through the run's own handle when that is the
// run's file) and, on file systems that keep no journal, of the directory.
int sync_directory(const Directory& dir, const char* name_inside);

// Makes the contents and size of the open file `file` durable.
int sync_file(const UniqueFd& file);

}  // namespace zorvek

#endif  // ZORVEK_PLATFORM_FILE_SYSTEM_H_
