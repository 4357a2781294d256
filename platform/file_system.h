// File-system operations the tool needs, in the form it needs them: a rename
// that never replaces a file, existence tests that see every kind of name,
// private output files, directory locks and directory syncs.
//
// Every function returns 0 (or the stated result) on success and -1 with
// errno set on failure; none prints anything.
#ifndef ZORVEK_PLATFORM_FILE_SYSTEM_H_
#define ZORVEK_PLATFORM_FILE_SYSTEM_H_

#include <string>

#include "platform/file_io.h"
#include "platform/unique_fd.h"

namespace zorvek {

// 1 when anything exists under `name` (a file of any kind, a directory, a
// symbolic link even if dangling), 0 when nothing does, -1 when that cannot be
// told (a search permission missing, a name too long, ...).
int file_exists(const char* name);

// Gives the file `from` the additional name `to` (a hard link; a symbolic
// link `from` is linked itself, not followed). Fails with EEXIST when `to`
// exists; never replaces anything.
int link_file(const char* from, const char* to);

// Renames `from` to `to`, failing with EEXIST when `to` exists.
int rename_noreplace(const char* from, const char* to);

// Renames `from` to `to`, atomically replacing whatever file `to` names.
int rename_replace(const char* from, const char* to);

// Removes the name `name`.
int remove_file(const char* name);

// The directory part of `path` ("." for a bare name; "/" separates, and on
// Windows "\\" too, and a drive prefix "C:" is a directory of its own).
std::string directory_of(const std::string& path);

// Makes the entries of the directory that holds `path` durable.
int sync_directory_of(const char* path);

// Takes an exclusive lock on the directory `dir`, waiting while another
// process holds it, and stores the descriptor that holds the lock in *lock.
// The lock lasts until that descriptor is closed. On Windows the held
// temporary file is the lock (see open_private_output); this stores nothing.
int lock_directory(const char* dir, UniqueFd* lock);

// Opens `name` for writing as an empty private file (mode 0600), creating it
// or emptying a regular file of that name. Refuses, before anything is
// emptied: a symbolic link (ELOOP), anything but a regular file (EINVAL), a
// file with other names (EMLINK), and the file `keep` itself (EEXIST), so
// that opening never damages another file. Stores the descriptor in *out.
//
// On Windows the file is created new (CREATE_NEW, after removing a leftover
// that is not `keep`), readable and writable by its owner alone, and held
// without write or delete sharing; while another run holds it, this waits,
// which is how runs in one directory take turns there.
int open_private_output(const char* name, const FileStatus& keep, UniqueFd* out);

// Stores in *hold what keeps the temporary file `file` held, unchanged and
// in this run's hands, after the stream writing it is closed and until the
// replacement is done: on Windows a second handle to it (the replacement
// moves the file through that handle); on POSIX systems, where the
// directory lock does that, nothing.
int hold_private_output(FileHandle file, UniqueFd* hold);

// Gives the open file `fd` the owner, group and permission bits of `like`,
// as far as the process may. When the group cannot be given, the group
// permission bits are dropped so that no other group gains access.
// On Windows the attributes and the security descriptor go with the
// replacement, which holds the listing then; this does nothing there.
int copy_file_metadata(FileHandle fd, const FileStatus& like);

// Same device and inode (on Windows: volume and file index).
bool same_file(const FileStatus& a, const FileStatus& b);

}  // namespace zorvek

#endif  // ZORVEK_PLATFORM_FILE_SYSTEM_H_
