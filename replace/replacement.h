// Replacement: gives the sorted file the listing's name and keeps the old
// listing under the first free backup name.
//
// Calling sequence: after a successful sort, with the sorted file complete,
// synced, closed and carrying the listing's owner and permissions, call
// replace_with_backup once, still holding the run's directory lock.
//
// Steps: check that the listing is still the file that was sorted; find the
// first name among NAME.BAK, NAME.000 ... NAME.999 under which nothing
// exists and give the old listing that name as well (a hard link; where the
// file system has none, a rename that never replaces anything); then move the
// sorted file onto the listing's name with one atomic rename, copying it into
// the listing's directory first when that lies on another file system; then
// sync the directories. When every backup name is taken, the listing is
// replaced without a backup and a warning is shown.
//
// Guarantees: at every moment the listing's name holds the complete old or
// the complete sorted listing (in the no-hard-link fallback the name is
// briefly absent while the old bytes sit under the backup name). No existing
// file is ever replaced but the listing itself.
//
// Errors: any failed step prints one message, undoes what was done (the
// backup name made is removed again, or the old listing renamed back) and
// returns RUN_FAILED; the temporary file stays where it was.
#ifndef ZORVEK_REPLACE_REPLACEMENT_H_
#define ZORVEK_REPLACE_REPLACEMENT_H_

#include "listing/entry_table.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"

namespace zorvek {

// Replaces the listing `input_name` by the sorted file `temp_name`, as
// above. `sorted_from` is the listing's status when it was opened for the
// sort; a listing that no longer matches it is left alone. `held_temp` is
// what hold_private_output gave for the temporary file. The run holds no
// handle of the listing any more. Prints the backup line (and the warning
// when no backup could be kept).
RunStatus replace_with_backup(const char* input_name, const char* temp_name,
                              const FileStatus& sorted_from, UniqueFd& held_temp);

}  // namespace zorvek

#endif  // ZORVEK_REPLACE_REPLACEMENT_H_
