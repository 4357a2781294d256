#include "cli/sort_run.h"

#include <cerrno>
#include <memory>
#include <string>
#include <type_traits>

#include "listing/scanner.h"
#include "messages/messages.h"
#include "platform/file_system.h"
#include "platform/heap.h"
#include "replace/replacement.h"
#include "replace/run_file.h"

namespace zorvek {

RunStatus sort_stream(InputStream& input, OutputStream& output, bool large_pages) {
  static_assert(std::is_trivial_v<EntryTable>, "the table's memory is not initialised");
  const BufferMemory memory(sizeof(EntryTable), large_pages);
  if (!memory) {
    print_line(MSG_NO_MEMORY_TABLE);
    return RUN_FAILED;
  }
  auto* table = reinterpret_cast<EntryTable*>(memory.get());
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
bool is_temporary_name(FileSystem& fs, const Directory& listing_directory,
                       const std::string& own_name, const Directory& current) {
  return own_name == TEMP_FILE_NAME && same_directory(fs, listing_directory, current);
}

// Opens the listing: only a regular file, told by its type before it is
// opened (a FIFO or a device is never opened), and again on the descriptor.
int open_listing(FileSystem& fs, const Directory& dir, const char* own_name, UniqueFd* file,
                 FileState* state) {
  FileState named;
  if (fs.state_at(dir, own_name, true, &named) != 1 || !named.regular) return -1;
  if (fs.open_for_reading_at(dir, own_name, file) != 0 || fs.state_of(*file, state) != 0) {
    return -1;
  }
  return same_file(named, *state) ? 0 : -1;
}

// Links followed to find the listing, at most.
constexpr int MOST_LINKS = 40;

// Finds where the listing named `*path` lives: opens its directory into
// *dir and stores its own name there, following symbolic links. A link is
// followed only when the runner or the owner of the file it leads to owns
// it (a link planted by someone else leads nowhere); nothing of the target
// is ever written beside the link. *path becomes the listing's path as
// reached. 0, or -1.
int find_listing(FileSystem& fs, std::string* path, std::string* directory_path,
                 std::string* own_name, Directory* dir) {
  for (int links = 0;; ++links) {
    split_path(*path, directory_path, own_name);
    if (fs.open_directory(directory_path->c_str(), dir) != 0) return -1;
    FileState named;
    if (fs.state_at(*dir, own_name->c_str(), false, &named) != 1) return -1;
    if (!named.link) return 0;
    FileState target;
    std::string leads_to;
    if (links == MOST_LINKS || fs.state_at(*dir, own_name->c_str(), true, &target) != 1 ||
        (named.owner != fs.runner() && named.owner != target.owner) ||
        fs.read_link_at(*dir, own_name->c_str(), &leads_to) != 0 || leads_to.empty()) {
      return -1;
    }
    const bool absolute = leads_to[0] == '/';
    *path = absolute || *directory_path == "." ? leads_to
            : *directory_path == "/"            ? "/" + leads_to
                                                : *directory_path + "/" + leads_to;
  }
}

// The messages and the status of a replacement's result.
RunStatus report_replacement(const ReplaceResult& result, const char* name) {
  switch (result.outcome) {
    case ReplaceOutcome::REPLACED:
      print_formatted(MSG_BACKUP_NAME, result.backup.c_str());
      return RUN_OK;
    case ReplaceOutcome::REPLACED_NO_BACKUP:
      print_formatted(MSG_BACKUP_NAME, result.backup.c_str());
      print_line(MSG_NO_BACKUP);
      return RUN_OK;
    case ReplaceOutcome::CHANGED:
    case ReplaceOutcome::FAILED:
      break;
  }
  // The old bytes are kept under the backup name as well: say where.
  if (result.backup_kept) print_formatted(MSG_BACKUP_NAME, result.backup.c_str());
  print_formatted(result.outcome == ReplaceOutcome::CHANGED ? MSG_CHANGED_DURING_RUN
                                                            : MSG_REPLACE_ERROR,
                  name);
  return RUN_FAILED;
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
  // The run's own file system: what the run may spend on waiting for other
  // programs is its own.
  const std::unique_ptr<FileSystem> file_system = new_system_file_system();
  if (!file_system) {
    print_line(MSG_NO_MEMORY_TABLE);
    return RUN_FAILED;
  }
  FileSystem& fs = *file_system;
  // The listing's directory is opened once; every later step on the
  // listing's name is relative to it. A symbolic link leads there: the
  // listing is sorted where it lives.
  std::string path = name;
  std::string directory_path;
  std::string own_name;
  Directory listing_directory;
  UniqueFd listing_file;
  FileState sorted_from;
  if (find_listing(fs, &path, &directory_path, &own_name, &listing_directory) != 0 ||
      open_listing(fs, listing_directory, own_name.c_str(), &listing_file, &sorted_from) != 0) {
    print_formatted(MSG_CANNOT_OPEN, name);
    return RUN_FAILED;
  }
  // The listing keeps the name it has where the system found it by another
  // spelling (case, a short name, dots and spaces at the end that Windows
  // drops); the backup is derived from that name, and both are shown after
  // the directory as typed (or as a symbolic link led there).
  own_name = fs.stored_name(listing_directory, own_name.c_str(), listing_file);
  const std::string shown_name =
      path.size() >= own_name.size() &&
              path.compare(path.size() - own_name.size(), own_name.size(), own_name) == 0
          ? path
          : path.substr(0, path.size() - own_part_length(path)) + own_name;
  // A listing large enough to fill them is sorted through buffers on large
  // pages: the window, a buffer of one whole large page, the entry table.
  const bool large_pages = sorted_from.size >= LARGE_PAGES_FROM;
  InputStream listing;
  if (listing.open(std::move(listing_file), name, large_pages) != 0) {
    // The stream's window is the first memory a run takes.
    print_line(MSG_NO_MEMORY_TABLE);
    return RUN_FAILED;
  }
  // The temporary file is new, private, and held by this run alone: another
  // run in this directory waits until it is released.
  // An encrypted listing that the current directory's file system cannot
  // keep encrypted is sorted into a file beside it.
  Directory current;
  UniqueFd temporary;
  const Directory* temporary_directory = &current;
  if (fs.open_directory(".", &current) != 0 ||
      is_temporary_name(fs, listing_directory, own_name, current)) {
    print_line(MSG_CANNOT_CREATE_TEMP);
    return RUN_FAILED;
  }
  if (acquire_run_file_for(fs, current, listing_directory, TEMP_FILE_NAME, sorted_from, &temporary,
                           &temporary_directory) != 0) {
    // Neither directory can hold the sorted bytes encrypted: the listing
    // cannot be replaced, and stays as it is.
    if (errno == EOPNOTSUPP && sorted_from.encrypted) {
      print_formatted(MSG_REPLACE_ERROR, name);
    } else {
      print_line(MSG_CANNOT_CREATE_TEMP);
    }
    return RUN_FAILED;
  }
  // Removing a leftover that was a second name of the listing changed the
  // listing's status (its link count), not its bytes; what is sorted is the
  // listing as it is from here on.
  if (fs.state_of(listing.file(), &sorted_from) != 0) {
    print_formatted(MSG_READ_ERROR, name);
    return RUN_FAILED;
  }
  // The file the run made, before a byte is written into it.
  FileState created;
  if (fs.state_of(temporary, &created) != 0) {
    print_line(MSG_CANNOT_CREATE_TEMP);
    return RUN_FAILED;
  }
  // The stream writes through the run's own descriptor, the one that holds
  // the lock, and leaves it open: no other descriptor of the file is ever
  // closed while the run holds it.
  OutputStream output(OutputStream::Borrowed{temporary.get()},
                      large_pages ? LARGE_PAGE_SIZE : OutputStream::DEFAULT_BUFFER_SIZE, large_pages);
  if (output.failed()) {  // no room for its buffer
    print_line(MSG_NO_MEMORY_TABLE);
    return RUN_FAILED;
  }
  RunStatus status = sort_stream(listing, output, large_pages);
  if (status == RUN_OK) {
    // The sorted file must be complete and durable before it can take the
    // listing's name. It stays private until it lies beside the listing
    // (the replacement gives it the listing's access there).
    if (output.sync() != 0 || output.close() != 0) {
      print_line(MSG_WRITE_ERROR);
      status = RUN_FAILED;
    }
  }
  output.close();
  if (status != RUN_OK) return status;
  const HeldListing held_listing = {shown_name.c_str(), &listing_directory, own_name.c_str(),
                                    &listing.file(), sorted_from};
  // The sorted file as written, the replacement names nothing that is not
  // this file: all of it and nothing else, also where the descriptor
  // reaches a file by its name, which another run may have taken.
  FileState written;
  if (fs.state_of(temporary, &written) != 0 || !same_file(written, created) ||
      written.size != output.bytes_written()) {
    print_formatted(MSG_REPLACE_ERROR, name);
    return RUN_FAILED;
  }
  const HeldTemporary held_temporary = {temporary_directory, TEMP_FILE_NAME, &temporary, written};
  return report_replacement(replace_with_backup(fs, held_listing, held_temporary), name);
}

}  // namespace zorvek
