// Replacement: gives the sorted file the listing's name and keeps the old
// listing under the first free backup name.
//
// Calling sequence: the run opens the listing's directory once and the
// listing in it, creates and holds the temporary file in the current
// directory, sorts into it, gives it the listing's access and syncs it; then
// it calls replace_with_backup once, still holding all of them.
//
// Steps, in this order, all relative to the held listing directory:
//  1. the listing must still be the file that was sorted, unwritten since;
//  2. the sorted file gets a fresh private name in the listing's directory,
//     linked from the held descriptor (or, where no link is possible, copied
//     from it), so no name that someone else can write is trusted;
//  3. the old listing gets the first free name among NAME.BAK, NAME.000 ...
//     NAME.999 as well: a hard link, or where the system refuses one, a
//     copy made from the held descriptor. When all 1001 are taken it is kept
//     under a private name instead, so that step 5 can be undone;
//  4. the listing must still be unchanged;
//  5. the run lets go of the listing (Windows refuses to replace a file
//     that is open, even by the one replacing it), the private name of the
//     sorted file is renamed onto the listing's name in one atomic step,
//     and the directory is synced;
//  6. the backup line (and the warning when no backup name was free) is
//     printed, and the temporary file's name in the current directory goes.
//
// Guarantees: at every moment the listing's name holds the complete old or
// the complete sorted listing, and the old listing is never renamed away.
// No existing file is replaced but the listing itself.
//
// Errors: a failure prints one message ("Fehler beim Ersetzen der Datei
// NAME!", or the changed-during-the-run message) and returns RUN_FAILED with
// the listing unchanged under its name, without exception: what was done is
// undone, and a failed sync of the directory after step 5 puts the old
// listing back. The temporary file then still holds the sorted bytes.
#ifndef ZORVEK_REPLACE_REPLACEMENT_H_
#define ZORVEK_REPLACE_REPLACEMENT_H_

#include "listing/entry_table.h"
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

// The sorted file as the run holds it: complete, with the listing's access,
// synced.
struct HeldTemporary {
  const Directory* directory;  // the current directory
  const char* name;            // its name there
  const UniqueFd* file;        // the sorted file, locked for this run
};

// Replaces the listing by the sorted file, as above. RUN_OK or RUN_FAILED.
RunStatus replace_with_backup(const HeldListing& listing, const HeldTemporary& temporary);

}  // namespace zorvek

#endif  // ZORVEK_REPLACE_REPLACEMENT_H_
