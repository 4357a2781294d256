// Replacement: gives the sorted file the listing's name and keeps the old
// listing under the first free backup name (NAME.BAK, else NAME.000 ...
// NAME.999).
//
// Calling sequence: the run opens the listing's directory once and the
// listing in it, creates and holds the temporary file in the current
// directory (acquire_run_file), sorts into it and syncs it, still private;
// then it calls replace_with_backup once, still holding all of them. The
// listing's descriptor is closed by the replacement before the rename.
//
// Where another run may have taken the name of the run's file (locks kept
// per mount: sshfs, FUSE), the run's descriptor may lead to that run's file
// by now (some systems reach an open file through its name). So before the
// sorted file is named beside the listing, and again through that name, it
// must be the file as written: identity, size and time of last
// modification; else the replacement fails (FAILED, ESTALE) and the
// listing is untouched.
//
// The steps, their order and reasons, the undo and who holds what are
// described once, in doc/design.md ("The protocol").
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
// Errors: no messages here; the result says what happened, which name the
// failed step touched and the errno of the failure.
#ifndef ZORVEK_REPLACE_REPLACEMENT_H_
#define ZORVEK_REPLACE_REPLACEMENT_H_

#include <functional>
#include <string>

#include "platform/clock.h"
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
  // For REPLACED: the exchange brought out a file that was not the listing
  // as it was sorted (another writer's save, or a file that could not be
  // looked at) and could not put it back; that file's numbered backup
  // name, shown like `backup`. Empty otherwise.
  std::string other_kept;
  // For CHANGED and FAILED: the backup stays, because the listing's name was
  // not seen to lead to the old listing (another program replaced it, or
  // the file system may be deleting it); it holds the old bytes. Else
  // nothing of the run is left in the listing's directory.
  bool backup_kept = false;
  int error_number = 0;      // what failed, for FAILED
  // For FAILED: the name the failed step touched, as the user would write
  // it (the listing, the backup, the listing's directory, the temporary
  // file, the current directory "."); empty when before_replacing refused.
  std::string failed_name;
};

// Called once, just before the point of no return (the rename or exchange
// onto the listing's name), with the backup's name as the user sees it (the
// last candidate tried when every name was taken) and whether every name
// was taken: the caller shows them then, so that the listing stays as it
// was when they cannot be shown. 0 goes on; -1 with errno set stops the
// replacement: all it made is undone and the result is FAILED with that
// errno.
using BeforeReplacing = std::function<int(const std::string& backup, bool no_backup)>;

// Replaces the listing by the sorted file, as above; `clock` lets the
// waits for other runs pass. `before_replacing`, when given, is called as
// above.
ReplaceResult replace_with_backup(FileSystem& fs, Clock& clock, const HeldListing& listing,
                                  const HeldTemporary& temporary,
                                  const BeforeReplacing& before_replacing = {});

}  // namespace zorvek

#endif  // ZORVEK_REPLACE_REPLACEMENT_H_
