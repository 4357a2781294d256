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
  bool systems_own = false;  // the administrator's, on the way to a
                             // directory: it leads where the system says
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
      // Every link counts towards the most followed, so that no loop of
      // links, the system's own included, goes on for ever.
      const bool believed = fs.owners_believed(held);
      links->push_back({named, believed, believed && fs.owned_by_administrator(named)});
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
// opens its directory into *dir (entered from the current directory or the
// root one name at a time, where names may be links), stores its own name
// there and opens the file into *file, with its state in *state. Every
// step works on what the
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
  std::vector<FollowedLink> links;
  // The directory part as typed is walked the same way: a link swapped in
  // on it (after find listed the path) obeys the same rule.
  if (!fs.names_may_be_links()) {
    if (fs.open_directory(directory_path.c_str(), dir) != 0) return -1;
  } else if ((directory_path[0] != '/' && fs.open_directory(".", dir) != 0) ||
             enter_directory(fs, dir, directory_path, &links) != 0) {
    return -1;
  }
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
    links.push_back({named, fs.owners_believed(held), false});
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
    if (link.systems_own) continue;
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

// The listing as found: the path that reached it, its own name in its
// directory (opened once; every later step on the name is relative to it),
// the file open for reading and its state then.
struct FoundListing {
  std::string path;
  std::string own_name;
  Directory directory;
  UniqueFd file;
  FileState state;
};

// Finds and opens the listing `name` (find_listing; a symbolic link leads
// to where the listing lives, which is where it is sorted) into *found,
// with the name the system stores it under. Says why not.
RunStatus open_listing(FileSystem& fs, const char* name, FoundListing* found) {
  found->path = name;
  // A refusal of the run's own (a link planted by another user, a file
  // that is not a regular one, a name that changed between two steps)
  // leaves errno 0: no reason line.
  errno = 0;
  if (find_listing(fs, &found->path, &found->own_name, &found->directory, &found->file,
                   &found->state) != 0) {
    const int error = errno;
    print_formatted(MSG_CANNOT_OPEN, name);
    print_reason(name, error);
    return RUN_FAILED;
  }
  // The listing keeps the name it has where the system found it by another
  // spelling (case, a short name, dots and spaces at the end that Windows
  // drops); the backup is derived from that name.
  found->own_name = fs.stored_name(found->directory, found->own_name.c_str(), found->file);
  return RUN_OK;
}

// The listing's name as messages show it: its stored name after the
// directory as typed (or as a symbolic link led there).
std::string shown_name_of(const FoundListing& found) {
  const std::string& path = found.path;
  const std::string& own_name = found.own_name;
  return path.size() >= own_name.size() &&
                 path.compare(path.size() - own_name.size(), own_name.size(), own_name) == 0
             ? path
             : path.substr(0, path.size() - own_part_length(path)) + own_name;
}

// The run's own file as taken: where it lies, the file, and its state
// before a byte is written into it.
struct RunFile {
  Directory current;
  const Directory* directory = nullptr;  // `current`, or the listing's
  UniqueFd file;
  FileState created;
};

// Takes the run's own file: new, private, and held by this run alone
// (another run in its directory waits until it is released); in the
// current directory, or beside an encrypted listing that the current
// directory's file system cannot keep encrypted. Says why not.
RunStatus take_run_file(FileSystem& fs, Clock& clock, const char* name, const FoundListing& found,
                        RunFile* run_file) {
  if (fs.open_directory(".", &run_file->current) != 0) {
    const int error = errno;
    print_line(MSG_CANNOT_CREATE_TEMP);
    print_reason(".", error);
    return RUN_FAILED;
  }
  if (is_temporary_name(fs, found.directory, found.own_name, run_file->current)) {
    // Refused by the run itself: no reason line.
    print_line(MSG_CANNOT_CREATE_TEMP);
    return RUN_FAILED;
  }
  run_file->directory = &run_file->current;
  if (acquire_run_file_for(fs, clock, run_file->current, found.directory, TEMP_FILE_NAME,
                           found.state, &run_file->file, &run_file->directory) != 0) {
    const int error = errno;
    // Neither directory can hold the sorted bytes encrypted: the listing
    // cannot be replaced, and stays as it is.
    if (error == NOT_SUPPORTED && found.state.encrypted) {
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
  return RUN_OK;
}

// Sorts `listing` into the run's file and makes it durable; its state
// once written goes to *written: the file the run made, as many bytes as
// it wrote. Says why not.
RunStatus sort_into_run_file(FileSystem& fs, const char* name, InputStream& listing,
                             bool large_pages, const RunFile& run_file, FileState* written) {
  // The stream writes through the run's own descriptor, the one that holds
  // the lock, and leaves it open: no other descriptor of the file is ever
  // closed while the run holds it.
  OutputStream output(OutputStream::Borrowed{run_file.file.get(), run_file.file.owner()},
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
    if (output.failed()) fs.empty_file(run_file.file);
    return status;
  }
  // The sorted file as written, the replacement names nothing that is not
  // this file: all of it and nothing else, also where the descriptor
  // reaches a file by its name, which another run may have taken.
  if (fs.state_of(run_file.file, written) != 0 || !same_file(*written, run_file.created) ||
      written->size != output.bytes_written()) {
    print_formatted(MSG_REPLACE_ERROR, name);
    return RUN_FAILED;
  }
  return RUN_OK;
}

// Replaces the listing by the sorted file (replace_with_backup) and says
// how it went. The backup line goes out before the point of no return: a
// run whose messages cannot be written fails with the listing as it was.
RunStatus replace_listing(FileSystem& fs, Clock& clock, const char* name,
                          const HeldListing& listing, const HeldTemporary& sorted) {
  bool backup_shown = false;
  const BeforeReplacing before_replacing = [&backup_shown](const std::string& backup,
                                                           bool no_backup) {
    backup_shown = true;
    return show_backup(backup, no_backup);
  };
  const ReplaceResult result = replace_with_backup(fs, clock, listing, sorted, before_replacing);
  return report_replacement(result, name, backup_shown);
}

}  // namespace

RunStatus sort_listing_file(FileSystem& fs, Clock& clock, const char* name) {
  FoundListing found;
  if (open_listing(fs, name, &found) != RUN_OK) return RUN_FAILED;
  const std::string shown_name = shown_name_of(found);
  // A listing large enough to fill them is sorted through buffers on large
  // pages: the window, a buffer of one whole large page, the entry table.
  const bool large_pages = found.state.size >= LARGE_PAGES_FROM;
  InputStream listing;
  if (listing.open(std::move(found.file), name, large_pages) != 0) {
    // The stream's window is the first memory a run takes.
    print_line(MSG_NO_MEMORY_TABLE);
    return RUN_FAILED;
  }
  RunFile run_file;
  if (take_run_file(fs, clock, name, found, &run_file) != RUN_OK) return RUN_FAILED;
  // Removing a leftover that was a second name of the listing changed the
  // listing's status (its link count), not its bytes; what is sorted is the
  // listing as it is from here on.
  if (fs.state_of(listing.file(), &found.state) != 0) {
    const int error = errno;
    print_formatted(MSG_READ_ERROR, name);
    print_reason(name, error);
    return RUN_FAILED;
  }
  if (fs.state_of(run_file.file, &run_file.created) != 0) {
    print_line(MSG_CANNOT_CREATE_TEMP);
    return RUN_FAILED;
  }
  FileState written;
  if (sort_into_run_file(fs, name, listing, large_pages, run_file, &written) != RUN_OK) {
    return RUN_FAILED;
  }
  const HeldListing held_listing = {shown_name.c_str(), &found.directory, found.own_name.c_str(),
                                    &listing.file(), found.state};
  const HeldTemporary held_temporary = {run_file.directory, TEMP_FILE_NAME, &run_file.file,
                                        written};
  return replace_listing(fs, clock, name, held_listing, held_temporary);
}

}  // namespace zorvek
