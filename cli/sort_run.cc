#include "cli/sort_run.h"

#include <cerrno>
#include <memory>

#include "messages/messages.h"
#include "listing/scanner.h"
#include "platform/file_system.h"
#include "platform/heap.h"
#include "replace/replacement.h"

namespace zorvek {

RunStatus sort_stream(InputStream& input, OutputStream& output) {
  auto table = allocate_object<EntryTable>();
  if (!table) {
    print_line(MSG_NO_MEMORY_TABLE);
    return RUN_FAILED;
  }
  return scan_listing(*table, input, output);
}

RunStatus sort_listing_file(const char* name) {
  InputStream listing;
  if (listing.open(name) != 0) {
    // The stream's window is the first memory a run takes.
    if (errno == ENOMEM) {
      print_line(MSG_NO_MEMORY_TABLE);
    } else {
      print_formatted(MSG_CANNOT_OPEN, name);
    }
    return RUN_FAILED;
  }
  // One run at a time per directory: the temporary file's name is fixed.
  // The lock is held until the replacement is done.
  UniqueFd lock;
  UniqueFd temp_fd;
  UniqueFd held_temp;
  if (lock_directory(".", &lock) != 0 ||
      open_private_output(TEMP_FILE_NAME, listing.status_at_open(), &temp_fd) != 0 ||
      hold_private_output(temp_fd.get(), &held_temp) != 0) {
    print_line(MSG_CANNOT_CREATE_TEMP);
    return RUN_FAILED;
  }
  OutputStream output(std::move(temp_fd));
  if (output.failed()) {  // no room for its buffer
    print_line(MSG_NO_MEMORY_TABLE);
    return RUN_FAILED;
  }
  RunStatus status = sort_stream(listing, output);
  if (status == RUN_OK) {
    // The sorted file must be complete and durable before it can take the
    // listing's name, and must never be readable by more people than the
    // listing was.
    if (output.flush() != 0 || copy_file_metadata(output.fd(), listing.status_at_open()) != 0 ||
        output.sync() != 0 || output.close() != 0) {
      print_line(MSG_WRITE_ERROR);
      status = RUN_FAILED;
    }
  }
  output.close();
  if (status != RUN_OK) return status;
  // Some systems refuse to replace a file that is open, also by this run.
  const FileStatus sorted_from = listing.status_at_open();
  listing.close();
  return replace_with_backup(name, TEMP_FILE_NAME, sorted_from, held_temp);
}

}  // namespace zorvek
