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
  return scan_listing(*table, input, output);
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

// The length of the own name at the end of the typed path `path`, as
// split_path divides it before any dots and spaces at its end are dropped.
size_t own_part_length(const std::string& path) {
  std::string directory;
  std::string own;
  split_path(path + "x", &directory, &own);
  return own.size() - 1;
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
  // The listing keeps the name it has where the system found it by another
  // spelling (case, a short name, dots and spaces at the end that Windows
  // drops); the backup is derived from that name, and both are shown after
  // the directory as typed.
  own_name = stored_name(listing_directory, own_name.c_str(), listing_file);
  const std::string typed = name;
  const std::string shown_name =
      typed.size() >= own_name.size() &&
              typed.compare(typed.size() - own_name.size(), own_name.size(), own_name) == 0
          ? typed
          : typed.substr(0, typed.size() - own_part_length(typed)) + own_name;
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
  const HeldListing held_listing = {shown_name.c_str(), &listing_directory, own_name.c_str(), &listing.file(),
                                    sorted_from};
  const HeldTemporary held_temporary = {&current, TEMP_FILE_NAME, &temporary};
  return replace_with_backup(held_listing, held_temporary);
}

}  // namespace zorvek
