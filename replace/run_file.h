// The run's own file: TEMP_FILE_NAME in the current directory, created new
// and private, and held by the run (by its lock) from its creation to the
// run's end, so that runs in one directory take turns.
//
// What is under the name before is decided here, the same on every system:
//  - nothing: the file is created;
//  - a directory, or the listing's only name: refused;
//  - a regular file locked by a running run: that run is waited for, and
//    its file is then a leftover. A run's file is live by its lock alone,
//    whatever its link count (it has two names while it moves to the
//    listing's directory). The wait has no limit only behind a file that
//    nobody but the runner could have opened and locked
//    (FileSystem::private_to_runner, decided on the opened file): a
//    genuine run of the runner's own. Behind anything else (another user's
//    file, one of the runner's files that others may open, such as a
//    backup renamed to this name) the waits of one run last
//    OTHER_USERS_WAIT_MS in all;
//  - a regular file this user cannot open: perhaps another user's live
//    run, whose lock cannot be looked at, so never a leftover: waited for
//    alike, until its name goes;
//  - anything else (a leftover of a run that ended, a second name of
//    another file, a symbolic link): removed as a name, never opened for
//    writing; the file it named keeps its bytes.
#ifndef ZORVEK_REPLACE_RUN_FILE_H_
#define ZORVEK_REPLACE_RUN_FILE_H_

#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/unique_fd.h"

namespace zorvek {

// How long a run waits for a turn behind another user's file.
inline constexpr int OTHER_USERS_WAIT_MS = 3000;

// Creates `name` in `dir` as above and stores the locked, private, empty
// file in *file. `keep` is the listing, whose only name is never removed;
// where it is encrypted, the file is created encrypted, or not at all.
// 0, or -1 with errno set (EWOULDBLOCK: another user's run held the name
// past the wait; EISDIR; EEXIST: the listing's only name).
int acquire_run_file(FileSystem& fs, Clock& clock, const Directory& dir, const char* name,
                     const FileState& keep, UniqueFd* file);

// The run's file for the listing `keep`, which lies in `listing_dir`: in
// `current`, as acquire_run_file makes it; for an encrypted listing whose
// sorted bytes the current directory's file system cannot keep encrypted
// (NOT_SUPPORTED), in `listing_dir` instead, whose file system holds the
// encrypted listing: no plaintext of it is ever written anywhere. There the
// file is as private and as locked as in the current directory, takes turns
// with the runs whose current directory that is, and is cleaned up alike.
// *used is the directory that holds the file. 0, or -1 as acquire_run_file
// (NOT_SUPPORTED: neither directory can hold an encrypted file).
int acquire_run_file_for(FileSystem& fs, Clock& clock, const Directory& current,
                         const Directory& listing_dir, const char* name, const FileState& keep,
                         UniqueFd* file, const Directory** used);

// Removes from `dir` the private names (is_private_name: exactly the form
// a run makes, never a listing's or a backup's name) that runs killed or
// cut off by a power loss left: regular files that no live run holds (a
// live run holds its private files locked, and the directory itself while
// it has files there: see hold_directory), whichever user's run left them,
// as far as the directory lets this runner remove names (a sticky
// directory keeps other users' names). The directory is read as a stream
// and at most a fixed number of private names is looked at, so a
// directory full of planted names costs a run neither memory nor more
// than a bounded time. Removing a name never changes a file's bytes: a
// name planted as a second name of another file costs that file only the
// planted name. Names of the listing `keep` (whose status must not change
// under the run), files this runner cannot open to look at their lock,
// and names that cannot be looked at, stay. Best effort: nothing is
// reported.
void remove_dead_private_names(FileSystem& fs, const Directory& dir, const FileState& keep);

// Holds `dir` for the run's own files there until the directory is closed,
// so that no other run takes any of them for a dead run's: not even one
// that cannot carry the run's lock (the old listing, kept under a private
// name until the replacement is durable, is somebody else's file). Waits
// while another run removes dead runs' names there, at most
// OTHER_USERS_WAIT_MS. Best effort: where the directory cannot be held,
// the run's files are shown live by their own locks alone.
void hold_directory(FileSystem& fs, Clock& clock, const Directory& dir);

}  // namespace zorvek

#endif  // ZORVEK_REPLACE_RUN_FILE_H_
