// Replacement: gives the sorted file the listing's name and keeps the old
// listing under the first free backup name.
//
// Calling sequence: the run opens the listing's directory once and the
// listing in it, creates and holds the temporary file in the current
// directory (acquire_run_file), sorts into it and syncs it, still private;
// then it calls replace_with_backup once, still holding all of them.
//
// Where another run may have taken the name of the run's file (locks kept
// per mount: sshfs, FUSE), the run's descriptor may lead to that run's file
// by now (some systems reach an open file through its name). So before the
// sorted file is named beside the listing, and again through that name, it
// must be the file as written: identity, size and time of last
// modification; else the replacement fails (FAILED, ESTALE) and the
// listing is untouched.
//
// Steps, in this order, all relative to the held listing directory:
//  1. what dead runs left beside the listing goes, and the run holds the
//     listing's directory (hold_directory) so that no other run takes its
//     private names there for a dead run's; the listing must still be the
//     file that was sorted, unwritten since;
//  2. the sorted file gets a fresh private name in the listing's directory:
//     the run's file moves there from the current directory by a rename,
//     so that no name of it is left there (the next run may start at once,
//     and no removal of an open file leaves a hidden name, FUSE, or a name
//     that stays taken, cifs), once its name there and the descriptor show
//     it as written; where someone else's file took that name, it stays
//     and the run's file is linked from the held descriptor (its only name
//     then); between file systems, or where no link is possible, it is
//     copied from the descriptor into a new private file; no name that
//     someone else can write is trusted;
//  3. the old listing gets the first free name among NAME.BAK, NAME.000 ...
//     NAME.999 as well: a hard link, or where the system refuses one, a
//     copy made from the held descriptor under a private name, complete and
//     durable before it takes the backup name. When all 1001 are taken it
//     is kept under a private name instead, so that step 7 can be undone;
//  4. where the file moved, the current directory is synced: after a power
//     cut no name there leads to the file once it has the listing's access;
//     where the run's descriptor no longer reaches the file (a 9p server
//     forgets an open file with the name it was opened by), it is opened
//     again through its private name (open_own_file_at); the run's
//     descriptor stays open and holds the run's lock;
//  5. the sorted file gets the access of the held listing (owner, group,
//     mode, access list, user attributes), as it is now, and is synced;
//  6. the listing must still be the file that was sorted, with the access
//     just taken (a write, chmod, chown or new access list since fails);
//  7. the run lets go of the listing (Windows refuses to replace a file
//     that is open, even by the one replacing it); the private name and the
//     listing's name are exchanged where the system can (and what came out
//     must be the listing as sorted, else it is exchanged back), else the
//     private name is renamed onto the listing's name; the directory is
//     synced, reached through the sorted file's descriptor (where names
//     are journaled with their files, NTFS, the flush of that file is what
//     makes the rename durable).
//
// Undo: each thing the run made is held by an object that removes it again
// unless the replacement completes. No name of the old listing (a backup,
// the kept original) is removed unless a fresh look at the listing's name
// finds the old listing there. A rename that fails in a way the file system
// may have half done (a network file system; EACCES or EBUSY, after which a
// cifs client may already have marked the listing for deletion) keeps the
// backup. A failed sync after step 7 puts the original file (the
// same file, never a copy) back under the listing's name; where that is
// impossible the replacement stands, complete.
//
// Guarantees: at every moment the listing's name holds the complete old or
// the complete sorted listing, and the old bytes are under some name. No
// existing file is replaced but the listing itself. A new file is never
// more open than 0600 before it is the listing.
//
// Where the system can neither refuse to replace in a rename nor link
// (exFAT through FUSE), a name the run makes by a rename (the backup, the
// run's file's private name) is first created exclusively, empty and
// private, and the rename replaces it only while it is still that file. A
// crash in between leaves that empty name (a backup name then stays taken
// by an empty file).
//
// Errors: no messages here; the result says what happened, errno what
// failed.
#ifndef ZORVEK_REPLACE_REPLACEMENT_H_
#define ZORVEK_REPLACE_REPLACEMENT_H_

#include <string>

#include "platform/file_system.h"
#include "platform/unique_fd.h"

namespace zorvek {

// The listing as the run holds it.
struct HeldListing {
  const char* name;            // as the user gave it, for messages
  const Directory* directory;  // the directory that holds it, opened once
  const char* own_name;        // its name in that directory
  UniqueFd* file;              // the listing, open for reading; closed before
                               // the rename, since Windows cannot replace
                               // a file that is open
  FileState sorted_from;       // its state when it was opened for the sort
};

// The sorted file as the run holds it: complete, synced, private, locked.
struct HeldTemporary {
  const Directory* directory;  // the current directory
  const char* name;            // its name there
  const UniqueFd* file;        // the sorted file, locked for this run
  FileState written;           // its state once written and synced (the
                               // file it created, as many bytes as it wrote)
};

// What a replacement did.
enum class ReplaceOutcome {
  REPLACED,            // the sorted listing has the name; the old one is
                       // under `backup`
  REPLACED_NO_BACKUP,  // the same, but every backup name was taken: the old
                       // listing is gone (`backup` is the last candidate)
  CHANGED,             // the listing changed during the run: not replaced
  FAILED,              // a step failed: not replaced
};

struct ReplaceResult {
  ReplaceOutcome outcome = ReplaceOutcome::FAILED;
  std::string backup;        // the backup's name with the directory part the
                             // user gave the listing, when one was made
  // For CHANGED and FAILED: the backup stays, because the listing's name was
  // not seen to lead to the old listing (another program replaced it, or
  // the file system may be deleting it); it holds the old bytes. Where the
  // exchange brought out another writer's file and could not be undone
  // (the sorted listing has the name), the backup is that other file,
  // under the first free backup name. Else nothing of the run is left in
  // the listing's directory.
  bool backup_kept = false;
  int error_number = 0;      // what failed, for FAILED
};

// Replaces the listing by the sorted file, as above.
ReplaceResult replace_with_backup(FileSystem& fs, const HeldListing& listing,
                                  const HeldTemporary& temporary);

}  // namespace zorvek

#endif  // ZORVEK_REPLACE_REPLACEMENT_H_
