#include "cli/sort_run.h"

#include <cerrno>
#include <string>

#include "listing/scanner.h"
#include "messages/messages.h"
#include "platform/file_access.h"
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
  switch (scan_listing(*table, input, output)) {
    case ScanResult::OK:
      return RUN_OK;
    case ScanResult::TOO_MANY_ENTRIES:
      print_formatted(MSG_TOO_MANY_ENTRIES, MAX_ENTRIES);
      break;
    case ScanResult::NO_COPY_BUFFER:
      print_line(MSG_NO_MEMORY_COPY);
      break;
    case ScanResult::READ_ERROR:
      print_formatted(MSG_READ_ERROR, input.name().c_str());
      break;
    case ScanResult::WRITE_ERROR:
      print_line(MSG_WRITE_ERROR);
      break;
  }
  return RUN_FAILED;
}

namespace {

// True when the listing's own name is the temporary file's name in the
// current directory: creating the temporary file would remove the listing.
bool is_temporary_name(const Directory& listing_directory, const std::string& own_name,
                       const Directory& current) {
  FileState listing_directory_state;
  FileState current_state;
  return own_name == TEMP_FILE_NAME && listing_directory.state(&listing_directory_state) == 0 &&
         current.state(&current_state) == 0 && same_file(listing_directory_state, current_state);
}

}  // namespace

RunStatus sort_listing_file(const char* name) {
  // The listing's directory is opened once; every later step on the
  // listing's name is relative to it.
  std::string directory_path;
  std::string own_name;
  split_path(name, &directory_path, &own_name);
  Directory listing_directory;
  UniqueFd listing_file;
  FileState sorted_from;
  if (listing_directory.open(directory_path.c_str()) != 0 ||
      open_for_reading_at(listing_directory, own_name.c_str(), &listing_file) != 0 ||
      state_of(listing_file, &sorted_from) != 0) {
    print_formatted(MSG_CANNOT_OPEN, name);
    return RUN_FAILED;
  }
  InputStream listing;
  if (listing.open(std::move(listing_file), name) != 0) {
    // The stream's window is the first memory a run takes.
    print_line(MSG_NO_MEMORY_TABLE);
    return RUN_FAILED;
  }
  // The temporary file is new, private, and held by this run alone: another
  // run in this directory waits until it is released.
  Directory current;
  UniqueFd temporary;
  UniqueFd output_file;
  if (current.open(".") != 0 || is_temporary_name(listing_directory, own_name, current) ||
      create_run_file(current, TEMP_FILE_NAME, sorted_from, &temporary) != 0 ||
      temporary.duplicate(&output_file) != 0) {
    print_line(MSG_CANNOT_CREATE_TEMP);
    return RUN_FAILED;
  }
  // Removing a leftover that was a second name of the listing changed the
  // listing's status (its link count), not its bytes; what is sorted is the
  // listing as it is from here on.
  if (state_of(listing.file(), &sorted_from) != 0) {
    print_formatted(MSG_READ_ERROR, name);
    return RUN_FAILED;
  }
  OutputStream output(std::move(output_file));
  if (output.failed()) {  // no room for its buffer
    print_line(MSG_NO_MEMORY_TABLE);
    return RUN_FAILED;
  }
  RunStatus status = sort_stream(listing, output);
  if (status == RUN_OK) {
    // The sorted file must be complete and durable before it can take the
    // listing's name, and must never be open to more people than the
    // listing was.
    if (output.flush() != 0 || copy_access(listing.file(), temporary) != 0 ||
        output.sync() != 0 || output.close() != 0) {
      print_line(MSG_WRITE_ERROR);
      status = RUN_FAILED;
    }
  }
  output.close();
  if (status != RUN_OK) return status;
  const HeldListing held_listing = {name, &listing_directory, own_name.c_str(), &listing.file(),
                                    sorted_from};
  const HeldTemporary held_temporary = {&current, TEMP_FILE_NAME, &temporary};
  return replace_with_backup(held_listing, held_temporary);
}

}  // namespace zorvek
