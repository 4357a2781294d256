#include "replace/replacement.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "messages/messages.h"
#include "platform/file_system.h"
#include "platform/input_stream.h"
#include "platform/output_stream.h"
#include "replace/backup_name.h"

namespace zorvek {
namespace {

enum class BackupKind { NONE, LINK, RENAME };

bool same_timestamp(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// True while the file under `name` is still the one sorted, unwritten since.
bool unchanged_since(const char* name, const FileStatus& before, bool compare_ctime) {
  struct stat now;
  if (::stat(name, &now) != 0) return false;
  return same_file(now, before) && now.st_size == before.st_size &&
         same_timestamp(now.st_mtim, before.st_mtim) &&
         (!compare_ctime || same_timestamp(now.st_ctim, before.st_ctim));
}

bool link_unsupported(int error_number) {
  return error_number == EPERM || error_number == EOPNOTSUPP || error_number == EMLINK ||
         error_number == ENOSYS;
}

// Gives the old listing the first free backup name. On return `backup`
// holds that name, or the last candidate tried when none was free (kind
// NONE). Returns -1 on a failure that is not just a taken name.
int keep_old_listing(const char* input_name, std::string& backup, BackupKind* kind) {
  backup = make_backup_name(input_name);
  bool links_work = true;
  for (int number = -1; number <= MAX_BACKUP_NUMBER; ++number) {
    if (number >= 0) set_backup_number(backup, number);
    const int exists = file_exists(backup.c_str());
    if (exists < 0) return -1;
    if (exists > 0) continue;
    if (links_work) {
      if (link_file(input_name, backup.c_str()) == 0) {
        *kind = BackupKind::LINK;
        return 0;
      }
      if (errno == EEXIST) continue;  // taken since the test
      if (!link_unsupported(errno)) return -1;
      links_work = false;
    }
    if (rename_noreplace(input_name, backup.c_str()) == 0) {
      *kind = BackupKind::RENAME;
      return 0;
    }
    if (errno != EEXIST) return -1;
  }
  *kind = BackupKind::NONE;
  return 0;
}

// Puts the old listing back under its own name.
void undo_backup(const char* input_name, const std::string& backup, BackupKind kind) {
  if (kind == BackupKind::LINK) remove_file(backup.c_str());
  if (kind == BackupKind::RENAME) rename_noreplace(backup.c_str(), input_name);
}

// Copies the file `from` into a new private file in the directory of
// `beside`, durable and carrying the metadata of `like`. Stores its name.
int copy_beside(const char* from, const char* beside, const FileStatus& like,
                std::string* copy_name) {
  std::string pattern = directory_of(beside) + "/ZORVEK.$$$.XXXXXX";
  UniqueFd fd(::mkstemp(pattern.data()));
  if (!fd.valid()) return -1;
  *copy_name = pattern;
  InputStream source;
  OutputStream copy(std::move(fd));
  if (source.open(from) != 0) return -1;
  for (;;) {
    size_t available;
    const unsigned char* bytes = source.peek(&available);
    if (available == 0) break;
    copy.write(bytes, available);
    source.skip(available);
  }
  if (source.failed()) errno = source.read_errno();
  if (source.failed() || copy.flush() != 0 || copy_file_metadata(copy.fd(), like) != 0 ||
      copy.sync() != 0 || copy.close() != 0) {
    return -1;
  }
  return 0;
}

// Moves the sorted file onto the listing's name in one atomic step.
int move_sorted_into_place(const char* temp_name, const char* input_name,
                           const FileStatus& like) {
  if (rename_replace(temp_name, input_name) == 0) return 0;
  if (errno != EXDEV) return -1;
  // Another file system: a copy beside the listing can be renamed instead.
  std::string copy_name;
  if (copy_beside(temp_name, input_name, like, &copy_name) != 0 ||
      rename_replace(copy_name.c_str(), input_name) != 0) {
    const int saved = errno;
    if (!copy_name.empty()) remove_file(copy_name.c_str());
    errno = saved;
    return -1;
  }
  remove_file(temp_name);
  return 0;
}

RunStatus report_replace_error(const char* input_name) {
  print_formatted(MSG_REPLACE_ERROR, input_name);
  return RUN_FAILED;
}

}  // namespace

RunStatus replace_with_backup(const char* input_name, const char* temp_name,
                              const FileStatus& sorted_from, UniqueFd&) {
  if (!unchanged_since(input_name, sorted_from, true)) {
    print_formatted(MSG_CHANGED_DURING_RUN, input_name);
    return RUN_FAILED;
  }
  std::string backup;
  BackupKind kind = BackupKind::NONE;
  if (keep_old_listing(input_name, backup, &kind) != 0) return report_replace_error(input_name);
  // The backup must hold what was sorted; a linked backup shares the inode
  // and so also keeps any later write to it.
  if (kind != BackupKind::NONE && !unchanged_since(backup.c_str(), sorted_from, false)) {
    undo_backup(input_name, backup, kind);
    print_formatted(MSG_CHANGED_DURING_RUN, input_name);
    return RUN_FAILED;
  }
  if (move_sorted_into_place(temp_name, input_name, sorted_from) != 0) {
    undo_backup(input_name, backup, kind);
    return report_replace_error(input_name);
  }
  print_formatted(MSG_BACKUP_NAME, backup.c_str());
  if (kind == BackupKind::NONE) print_line(MSG_NO_BACKUP);
  // The renames are done; make them survive a crash.
  if (sync_directory_of(input_name) != 0 ||
      (directory_of(input_name) != directory_of(temp_name) && sync_directory_of(temp_name) != 0)) {
    return report_replace_error(input_name);
  }
  return RUN_OK;
}

}  // namespace zorvek
