#include "replace/replacement.h"

#include <chrono>
#include <cstdint>
#include <string>

#include "messages/messages.h"
#include "replace/backup_name.h"

namespace zorvek {
namespace {

// How the old listing is kept while the sorted one takes its name.
enum class KeptAs { BACKUP, PRIVATE_NAME };

// A name in the listing's directory for the run's own use, hard to guess;
// taken names are simply skipped by the callers, so it needs no secrecy.
std::string private_name(int attempt) {
  static const char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  uint64_t mix = static_cast<uint64_t>(
                     std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 (reinterpret_cast<uintptr_t>(&attempt) << 16) ^
                 (static_cast<uint64_t>(attempt) * 0x9E3779B97F4A7C15ULL);
  mix ^= mix >> 31;
  mix *= 0xBF58476D1CE4E5B9ULL;
  mix ^= mix >> 27;
  std::string name = "ZORVEK.$$$.";
  for (int i = 0; i < 6; ++i, mix /= 36) name += DIGITS[mix % 36];
  return name;
}

// Gives a file the new name `name` in `dir`: a hard link while the system
// allows links (of the name `linked_name` in `dir`, or of the open `file`
// itself when that is null), else a copy made from the open `file`. A
// refused link is remembered in *links_work, so that later names go
// straight to the copy.
NameResult link_or_copy(const UniqueFd& file, const char* linked_name, const Directory& dir,
                        const char* name, bool* links_work) {
  NameResult result = NameResult::REFUSED;
  if (*links_work) {
    result = linked_name != nullptr ? link_at(dir, linked_name, name)
                                    : link_open_file(file, dir, name);
  }
  if (result != NameResult::REFUSED) return result;
  *links_work = false;
  return copy_open_file(file, dir, name);
}

// Gives a file (as link_or_copy) a new private name in `dir`, stored in
// *name. 0, or -1.
int give_private_name(const UniqueFd& file, const char* linked_name, const Directory& dir,
                      bool* links_work, std::string* name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = private_name(attempt);
    const NameResult result = link_or_copy(file, linked_name, dir, name->c_str(), links_work);
    if (result == NameResult::DONE) return 0;
    if (result != NameResult::TAKEN) return -1;
  }
  return -1;
}

// True while the listing's name still leads to the file that was sorted,
// unwritten since.
bool listing_unchanged(const HeldListing& listing, bool compare_change_time) {
  FileState now;
  return state_at(*listing.directory, listing.own_name, true, &now) == 1 &&
         unchanged_since(now, listing.sorted_from, compare_change_time);
}

// Gives the old listing the first free backup name (a hard link, else a
// copy from the held descriptor). On return `backup` holds that name and
// *kept is BACKUP; when every name is taken, `backup` holds the last
// candidate tried and the old listing is kept under the private name
// `backup_private` instead. -1 on a failure that is not just a taken name.
int keep_old_listing(const HeldListing& listing, std::string* backup,
                     std::string* backup_private, KeptAs* kept) {
  const Directory& dir = *listing.directory;
  std::string candidate = make_backup_name(listing.own_name);
  bool links_work = true;
  for (int number = -1; number <= MAX_BACKUP_NUMBER; ++number) {
    if (number >= 0) set_backup_number(candidate, number);
    *backup = candidate;
    FileState there;
    const int exists = state_at(dir, candidate.c_str(), false, &there);
    if (exists < 0) return -1;
    if (exists > 0) continue;
    const NameResult result =
        link_or_copy(*listing.file, listing.own_name, dir, candidate.c_str(), &links_work);
    if (result == NameResult::DONE) {
      *kept = KeptAs::BACKUP;
      return 0;
    }
    if (result != NameResult::TAKEN) return -1;  // a taken name moves the search on
  }
  *kept = KeptAs::PRIVATE_NAME;
  return give_private_name(*listing.file, listing.own_name, dir, &links_work, backup_private);
}

RunStatus report_replace_error(const HeldListing& listing) {
  print_formatted(MSG_REPLACE_ERROR, listing.name);
  return RUN_FAILED;
}

}  // namespace

RunStatus replace_with_backup(const HeldListing& listing, const HeldTemporary& temporary) {
  const Directory& dir = *listing.directory;
  if (!listing_unchanged(listing, true)) {
    print_formatted(MSG_CHANGED_DURING_RUN, listing.name);
    return RUN_FAILED;
  }
  std::string staged;
  bool links_work = true;
  if (give_private_name(*temporary.file, nullptr, dir, &links_work, &staged) != 0) {
    return report_replace_error(listing);
  }
  std::string backup;
  std::string backup_private;
  KeptAs kept = KeptAs::BACKUP;
  if (keep_old_listing(listing, &backup, &backup_private, &kept) != 0) {
    remove_at(dir, staged.c_str());
    return report_replace_error(listing);
  }
  const std::string& old_kept_as = kept == KeptAs::BACKUP ? backup : backup_private;
  // The backup must hold what was sorted; a linked backup shares the file
  // and so also keeps any write made to it since.
  if (!listing_unchanged(listing, false)) {
    remove_at(dir, old_kept_as.c_str());
    remove_at(dir, staged.c_str());
    print_formatted(MSG_CHANGED_DURING_RUN, listing.name);
    return RUN_FAILED;
  }
  listing.file->reset();
  if (rename_at(dir, staged.c_str(), listing.own_name) != 0) {
    remove_at(dir, old_kept_as.c_str());
    remove_at(dir, staged.c_str());
    return report_replace_error(listing);
  }
  if (sync_directory(dir, listing.own_name) != 0) {
    // The replacement may not survive a crash: put the old listing back, so
    // that a failure always means an unchanged listing. The sorted bytes
    // stay in the temporary file.
    rename_at(dir, old_kept_as.c_str(), listing.own_name);
    sync_directory(dir, listing.own_name);
    return report_replace_error(listing);
  }
  if (kept == KeptAs::PRIVATE_NAME) remove_at(dir, backup_private.c_str());
  // The backup is named as the user named the listing: the same directory
  // part before it.
  const std::string name = listing.name;
  const std::string shown_backup =
      name.substr(0, name.size() - std::string(listing.own_name).size()) + backup;
  print_formatted(MSG_BACKUP_NAME, shown_backup.c_str());
  if (kept == KeptAs::PRIVATE_NAME) print_line(MSG_NO_BACKUP);
  remove_if_same(*temporary.directory, temporary.name, *temporary.file);
  return RUN_OK;
}

}  // namespace zorvek
