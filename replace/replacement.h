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
// The steps, their order and reasons, the undo and who holds what are
// described once, in doc/design.md ("The protocol").
//
// Guarantees: at every moment the listing's name holds the complete old or
// the complete sorted listing, and the old bytes are under some name. No
// existing file is replaced but the listing itself. A new file is never
// more open than 0600 before it is the listing.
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
  // the file system may be deleting it); it holds the old bytes. Else
  // nothing of the run is left in the listing's directory.
  bool backup_kept = false;
  int error_number = 0;      // what failed, for FAILED
};

// Replaces the listing by the sorted file, as above.
ReplaceResult replace_with_backup(FileSystem& fs, const HeldListing& listing,
                                  const HeldTemporary& temporary);

}  // namespace zorvek

#endif  // ZORVEK_REPLACE_REPLACEMENT_H_
