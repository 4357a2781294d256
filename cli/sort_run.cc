#include "cli/sort_run.h"

#include <cerrno>
#include <string>
#include <type_traits>
#include <vector>

#include "listing/scanner.h"
#include "messages/messages.h"
#include "platform/console.h"
#include "platform/heap.h"
#include "platform/private_name.h"
#include "replace/replacement.h"
#include "replace/run_file.h"

namespace zorvek {

RunStatus sort_stream(InputStream& input, OutputStream& output, bool large_pages) {
  static_assert(std::is_trivial_v<EntryTable>, "the table's memory is not initialised");
  const BufferMemory memory(sizeof(EntryTable), large_pages);
  // Running out of memory is said by the message alone: no file is behind
  // it.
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
      print_reason(input.name().c_str(), input.read_errno());
      break;
    case ScanResult::WRITE_ERROR:
      print_line(MSG_WRITE_ERROR);
      print_reason(TEMP_FILE_NAME, output.error_number());
      break;
  }
  return RUN_FAILED;
}

namespace {

// True when the listing's own name is the temporary file's name in the
// current directory: creating the temporary file would remove the listing;
// or has the form of a run's private name, which a later run in its
// directory would take for a dead run's.
bool is_temporary_name(FileSystem& fs, const Directory& listing_directory,
                       const std::string& own_name, const Directory& current) {
  return (own_name == TEMP_FILE_NAME && same_directory(fs, listing_directory, current)) ||
         is_private_name(own_name);
}

// Links followed to find the listing, at most.
constexpr int MOST_LINKS = 40;

// A listing refused by the run's own rules rather than by the system: -1
// with errno 0, so that no system reason is shown.
int refused() {
  errno = 0;
  return -1;
}

// A link followed on the way to the listing: what its hold showed, and
// whether the owners its file system shows may be believed.
struct FollowedLink {
  FileState state;
  bool owners_believed;
};

// Enters the directory `path` from *dir (from the root for an absolute
// path) one name at a time, so that nothing on the way is followed unseen:
// each name is held without following it, a directory is entered only as
// the one held, and a symbolic link on the way is followed, its text
// entered the same way. Each link followed goes into *links, for the rule
// find_listing applies to every link's owner, but for the system's own
// links (the administrator's, where owners are believed), which lead where
// the system says. 0, or -1.
int enter_directory(FileSystem& fs, Directory* dir, const std::string& path,
                    std::vector<FollowedLink>* links) {
  if (!path.empty() && path[0] == '/' && fs.open_directory("/", dir) != 0) return -1;
  for (size_t at = 0; at < path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    UniqueFd held;
    FileState named;
    if (fs.hold_at(*dir, name.c_str(), &held) != 0 || fs.state_of(held, &named) != 0) return -1;
    if (named.link) {
      if (links->size() == MOST_LINKS) return refused();
      // A link with a second name speaks for its owner only where the
      // runner is that owner (see find_listing).
      if (named.links > 1 && !fs.owned_by_runner(named)) return refused();
      std::string leads_to;
      if (fs.read_held_link(held, &leads_to) != 0) return -1;
      if (leads_to.empty()) return refused();
      const bool believed = fs.owners_believed(held);
      if (!believed || !fs.owned_by_administrator(named)) links->push_back({named, believed});
      if (enter_directory(fs, dir, leads_to, links) != 0) return -1;
      continue;
    }
    if (!named.directory) {
      errno = ENOTDIR;
      return -1;
    }
    Directory next;
    FileState entered;
    if (fs.open_directory_at(*dir, name.c_str(), &next) != 0 ||
        fs.state_of(next.handle(), &entered) != 0) {
      return -1;
    }
    if (!same_file(entered, named)) return refused();
    *dir = std::move(next);
  }
  return 0;
}

// Finds and opens the listing named `*path`, following symbolic links:
// opens its directory into *dir, stores its own name there and opens the
// file into *file, with its state in *state. Every step works on what the
// step before holds: each name is held without following it (a link
// itself), a link's owner and text come from that hold, the directory it
// leads to is entered from the link's own directory one name at a time
// (enter_directory: links on the way are held and checked too), and only
// the file finally held is opened (a FIFO or a device never is). A link is
// followed only when the runner or the owner of the file opened owns it (a
// link planted by someone else leads nowhere; a link on the way to a
// directory may also be root's); a name that changes between two steps is
// refused, never followed. Where the system does not believe the owners a
// file system shows (a medium a user brought, mounted nosuid), a link there
// leads no further than that file system, whose files are its maker's
// anyway: its owner could say root's. Nothing of the target is ever written
// beside the link. *path becomes the listing's path as reached. 0, or -1.
int find_listing(FileSystem& fs, std::string* path, std::string* own_name, Directory* dir,
                 UniqueFd* file, FileState* state) {
  std::string directory_path;
  split_path(*path, &directory_path, own_name);
  if (fs.open_directory(directory_path.c_str(), dir) != 0) return -1;
  std::vector<FollowedLink> links;
  for (;;) {
    UniqueFd held;
    FileState named;
    if (fs.hold_at(*dir, own_name->c_str(), &held) != 0 || fs.state_of(held, &named) != 0) {
      return -1;
    }
    if (!named.link) {
      if (!named.regular) return refused();
      if (fs.open_held_for_reading(*dir, own_name->c_str(), held, file) != 0 ||
          fs.state_of(*file, state) != 0) {
        return -1;
      }
      if (!same_file(named, *state)) return refused();
      break;
    }
    // A link with a second name may have been given it by anyone who can
    // write here (a hard link of another user's link): it speaks for its
    // owner only where the runner is that owner.
    if (named.links > 1 && !fs.owned_by_runner(named)) return refused();
    std::string leads_to;
    if (links.size() == MOST_LINKS) return refused();
    if (fs.read_held_link(held, &leads_to) != 0) return -1;
    if (leads_to.empty()) return refused();
    links.push_back({named, fs.owners_believed(held)});
    std::string target_directory;
    split_path(leads_to, &target_directory, own_name);
    if (enter_directory(fs, dir, target_directory, &links) != 0) return -1;
    const bool absolute = leads_to[0] == '/';
    *path = absolute || directory_path == "." ? leads_to
            : directory_path == "/"            ? "/" + leads_to
                                               : directory_path + "/" + leads_to;
    std::string unused;
    split_path(*path, &directory_path, &unused);
  }
  for (const FollowedLink& link : links) {
    if (!link.owners_believed && link.state.device != state->device) return refused();
    if (!fs.owned_by_runner(link.state) && link.state.owner != state->owner) return refused();
  }
  return 0;
}

// Shows the backup line, and the warning when there is no backup; 0, or -1
// with errno set when they could not be written out.
int show_backup(const std::string& backup, bool no_backup) {
  print_formatted(MSG_BACKUP_NAME, backup.c_str());
  if (no_backup) print_line(MSG_NO_BACKUP);
  return console_flush();
}

// The messages and the status of a replacement's result; `backup_shown`
// when the backup line was shown before the point of no return.
RunStatus report_replacement(const ReplaceResult& result, const char* name, bool backup_shown) {
  switch (result.outcome) {
    case ReplaceOutcome::REPLACED:
    case ReplaceOutcome::REPLACED_NO_BACKUP:
      if (!backup_shown) {
        show_backup(result.backup, result.outcome == ReplaceOutcome::REPLACED_NO_BACKUP);
      }
      // What the exchange brought out in the last moment (another
      // program's save) is kept as well: say where.
      if (!result.other_kept.empty()) print_formatted(MSG_BACKUP_NAME, result.other_kept.c_str());
      return RUN_OK;
    case ReplaceOutcome::CHANGED:
    case ReplaceOutcome::FAILED:
      break;
  }
  // The old bytes are kept under the backup name as well: say where.
  if (result.backup_kept && !backup_shown) print_formatted(MSG_BACKUP_NAME, result.backup.c_str());
  if (result.outcome == ReplaceOutcome::FAILED && result.error_number == ENOMEM) {
    // Out of memory is its own message, with no reason line.
    print_line(MSG_NO_MEMORY_TABLE);
    return RUN_FAILED;
  }
  print_formatted(result.outcome == ReplaceOutcome::CHANGED ? MSG_CHANGED_DURING_RUN
                                                            : MSG_REPLACE_ERROR,
                  name);
  // No name of the replacement's: the backup line could not be shown.
  print_reason(result.failed_name.empty() ? STANDARD_OUTPUT_NAME : result.failed_name.c_str(),
               result.error_number);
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

RunStatus sort_listing_file(FileSystem& fs, Clock& clock, const char* name) {
  // The listing's directory is opened once; every later step on the
  // listing's name is relative to it. A symbolic link leads there: the
  // listing is sorted where it lives.
  std::string path = name;
  std::string own_name;
  Directory listing_directory;
  UniqueFd listing_file;
  FileState sorted_from;
  // A refusal of the run's own (a link planted by another user, a file
  // that is not a regular one, a name that changed between two steps)
  // leaves errno 0: no reason line.
  errno = 0;
  if (find_listing(fs, &path, &own_name, &listing_directory, &listing_file, &sorted_from) != 0) {
    const int error = errno;
    print_formatted(MSG_CANNOT_OPEN, name);
    print_reason(name, error);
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
  if (fs.open_directory(".", &current) != 0) {
    const int error = errno;
    print_line(MSG_CANNOT_CREATE_TEMP);
    print_reason(".", error);
    return RUN_FAILED;
  }
  if (is_temporary_name(fs, listing_directory, own_name, current)) {
    // Refused by the run itself: no reason line.
    print_line(MSG_CANNOT_CREATE_TEMP);
    return RUN_FAILED;
  }
  if (acquire_run_file_for(fs, clock, current, listing_directory, TEMP_FILE_NAME, sorted_from,
                           &temporary, &temporary_directory) != 0) {
    const int error = errno;
    // Neither directory can hold the sorted bytes encrypted: the listing
    // cannot be replaced, and stays as it is.
    if (error == NOT_SUPPORTED && sorted_from.encrypted) {
      print_formatted(MSG_REPLACE_ERROR, name);
      print_reason(name, error);
    } else if (error == ENOMEM) {
      print_line(MSG_NO_MEMORY_TABLE);
    } else {
      print_line(MSG_CANNOT_CREATE_TEMP);
      print_reason(TEMP_FILE_NAME, error);
    }
    return RUN_FAILED;
  }
  // Removing a leftover that was a second name of the listing changed the
  // listing's status (its link count), not its bytes; what is sorted is the
  // listing as it is from here on.
  if (fs.state_of(listing.file(), &sorted_from) != 0) {
    const int error = errno;
    print_formatted(MSG_READ_ERROR, name);
    print_reason(name, error);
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
  OutputStream output(OutputStream::Borrowed{temporary.get(), temporary.owner()},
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
      print_reason(TEMP_FILE_NAME, output.error_number());
      status = RUN_FAILED;
    }
  }
  output.close();
  if (status != RUN_OK) {
    // A sorted file that could not be written whole (a full disk, a file
    // size limit, a quota) is of no use and must not hold the room it
    // took (a sparse listing writes out in full): it is emptied through
    // the run's own descriptor; its name stays, as after any failed run.
    if (output.failed()) fs.empty_file(temporary);
    return status;
  }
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
  // The backup line goes out before the point of no return: a run whose
  // messages cannot be written fails with the listing as it was.
  bool backup_shown = false;
  const BeforeReplacing before_replacing = [&backup_shown](const std::string& backup,
                                                           bool no_backup) {
    backup_shown = true;
    return show_backup(backup, no_backup);
  };
  const ReplaceResult result =
      replace_with_backup(fs, clock, held_listing, held_temporary, before_replacing);
  return report_replacement(result, name, backup_shown);
}

}  // namespace zorvek
