#include "platform/file_access.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/heap.h"

namespace zorvek {
namespace {

struct AclDeleter {
  void operator()(void* acl) const { acl_free(acl); }
};
using UniqueAcl = std::unique_ptr<std::remove_pointer_t<acl_t>, AclDeleter>;

bool not_supported(int error_number) {
  return error_number == ENOTSUP || error_number == EOPNOTSUPP || error_number == ENOSYS;
}

// Finds the entry tagged `tag` (one of the tags a list holds at most once).
bool find_entry(acl_t acl, acl_tag_t tag, acl_entry_t* found) {
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, found) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t entry_tag;
    if (acl_get_tag_type(*found, &entry_tag) == 0 && entry_tag == tag) return true;
  }
  return false;
}

// The rwx bits of the entry tagged `tag`; 07 when the list has none.
int permissions_of(acl_t acl, acl_tag_t tag) {
  acl_entry_t entry;
  acl_permset_t permissions;
  if (!find_entry(acl, tag, &entry)) return 07;
  if (acl_get_permset(entry, &permissions) != 0) return 0;
  return (acl_get_perm(permissions, ACL_READ) == 1 ? 4 : 0) |
         (acl_get_perm(permissions, ACL_WRITE) == 1 ? 2 : 0) |
         (acl_get_perm(permissions, ACL_EXECUTE) == 1 ? 1 : 0);
}

// Sets the rwx bits of the entry tagged `tag`, when the list has one.
int set_permissions_of(acl_t acl, acl_tag_t tag, int bits) {
  acl_entry_t entry;
  acl_permset_t permissions;
  if (!find_entry(acl, tag, &entry)) return 0;
  if (acl_get_permset(entry, &permissions) != 0 || acl_clear_perms(permissions) != 0) return -1;
  if ((bits & 4) && acl_add_perm(permissions, ACL_READ) != 0) return -1;
  if ((bits & 2) && acl_add_perm(permissions, ACL_WRITE) != 0) return -1;
  if ((bits & 1) && acl_add_perm(permissions, ACL_EXECUTE) != 0) return -1;
  return acl_set_permset(entry, permissions);
}

// What the owning group's members may do through the list: their entry,
// limited by the mask.
int group_class_of(acl_t acl) { return permissions_of(acl, ACL_GROUP_OBJ) & permissions_of(acl, ACL_MASK); }

// The file's old owner, who cannot stay its owner, keeps the access it had
// (the list's owner entry) by an entry of its own; the mask grows to let
// it through, which gives nobody else more. 0 or -1.
int give_old_owner_access(UniqueAcl* acl, uid_t old_owner) {
  const int bits = permissions_of(acl->get(), ACL_USER_OBJ);
  const int old_mask = permissions_of(acl->get(), ACL_MASK);
  acl_t list = acl->release();
  acl_entry_t entry;
  // Every entry the mask limits is first limited to what it let through, so
  // that a wider mask gives none of them more.
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(list, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t permissions;
    if (acl_get_tag_type(entry, &tag) != 0 ||
        (tag != ACL_USER && tag != ACL_GROUP && tag != ACL_GROUP_OBJ) ||
        acl_get_permset(entry, &permissions) != 0) {
      continue;
    }
    if (!(old_mask & 4)) acl_delete_perm(permissions, ACL_READ);
    if (!(old_mask & 2)) acl_delete_perm(permissions, ACL_WRITE);
    if (!(old_mask & 1)) acl_delete_perm(permissions, ACL_EXECUTE);
    acl_set_permset(entry, permissions);
  }
  bool found = false;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(list, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0 || tag != ACL_USER) continue;
    void* qualifier = acl_get_qualifier(entry);
    const bool same = qualifier != nullptr && *static_cast<uid_t*>(qualifier) == old_owner;
    acl_free(qualifier);
    if (same) {
      found = true;
      break;
    }
  }
  int result = 0;
  if (!found && (acl_create_entry(&list, &entry) != 0 || acl_set_tag_type(entry, ACL_USER) != 0 ||
                 acl_set_qualifier(entry, &old_owner) != 0)) {
    result = -1;
  }
  acl_permset_t permissions;
  if (result == 0 && (acl_get_permset(entry, &permissions) != 0 ||
                      acl_clear_perms(permissions) != 0 ||
                      ((bits & 4) && acl_add_perm(permissions, ACL_READ) != 0) ||
                      ((bits & 2) && acl_add_perm(permissions, ACL_WRITE) != 0) ||
                      ((bits & 1) && acl_add_perm(permissions, ACL_EXECUTE) != 0) ||
                      acl_set_permset(entry, permissions) != 0 || acl_calc_mask(&list) != 0)) {
    result = -1;
  }
  acl->reset(list);
  return result;
}

// True for the extended attributes that the sorted file keeps: the
// labels of the security modules (security.*), the trusted ones (which
// only root sees) and the user's (user.*). The access lists live in
// system.* and are kept with the access above; the attributes that certify
// the old bytes (security.ima, security.evm) would not hold for the new
// ones, and the file capabilities of a program (security.capability),
// which the system itself drops from a file once it is written, never
// reach other bytes.
bool kept_attribute(const char* name) {
  if (std::strcmp(name, "security.ima") == 0 || std::strcmp(name, "security.evm") == 0 ||
      std::strcmp(name, "security.capability") == 0) {
    return false;
  }
  return std::strncmp(name, "security.", 9) == 0 || std::strncmp(name, "trusted.", 8) == 0 ||
         std::strncmp(name, "user.", 5) == 0;
}

// The value of the attribute `name` of `fd` into *value. 1, 0 when the
// file has no such attribute (or its file system none at all), or -1.
int attribute_value(int fd, const char* name, HeapArray<char>* value, size_t* size) {
  for (;;) {
    const ssize_t wanted = ::fgetxattr(fd, name, nullptr, 0);
    if (wanted < 0) return errno == ENODATA || not_supported(errno) ? 0 : -1;
    *value = allocate_array<char>(static_cast<size_t>(wanted) + 1);
    if (!*value) return -1;
    const ssize_t got = ::fgetxattr(fd, name, value->get(), static_cast<size_t>(wanted) + 1);
    if (got >= 0) {
      *size = static_cast<size_t>(got);
      return 1;
    }
    if (errno == ENODATA) return 0;
    if (errno != ERANGE) return -1;  // grown meanwhile: again
  }
}

// Gives `to` every kept attribute of `from` (kept_attribute) with the same
// value. An attribute `to` already carries with that value (a label the
// system gave the new file by itself) is left as it is; one that differs
// and cannot be set fails the copy (-1), so the sorted file never comes
// out with another label. A file system that keeps no user attributes
// where the sorted file lies keeps none of them.
int copy_attributes(int from, int to) {
  const ssize_t list_size = ::flistxattr(from, nullptr, 0);
  if (list_size < 0) return not_supported(errno) ? 0 : -1;
  if (list_size == 0) return 0;
  HeapArray<char> names = allocate_array<char>(static_cast<size_t>(list_size));
  if (!names) return -1;
  const ssize_t got = ::flistxattr(from, names.get(), static_cast<size_t>(list_size));
  if (got < 0) return -1;
  for (const char* name = names.get(); name < names.get() + got; name += std::strlen(name) + 1) {
    if (!kept_attribute(name)) continue;
    HeapArray<char> value;
    size_t value_size = 0;
    const int found = attribute_value(from, name, &value, &value_size);
    if (found < 0) return -1;
    if (found == 0) continue;  // removed meanwhile
    HeapArray<char> present;
    size_t present_size = 0;
    const int has = attribute_value(to, name, &present, &present_size);
    if (has < 0) return -1;
    if (has == 1 && present_size == value_size &&
        std::memcmp(present.get(), value.get(), value_size) == 0) {
      continue;
    }
    if (::fsetxattr(to, name, value.get(), value_size, 0) != 0) {
      if (std::strncmp(name, "user.", 5) == 0 && not_supported(errno)) continue;
      return -1;
    }
  }
  return 0;
}

}  // namespace

int copy_access(const UniqueFd& from, const UniqueFd& to) {
  struct stat source;
  if (::fstat(from.get(), &source) != 0) return -1;
  // Root can give both; a user may still give a group it belongs to.
  if (::fchown(to.get(), source.st_uid, source.st_gid) != 0) {
    if (::fchown(to.get(), static_cast<uid_t>(-1), source.st_gid) != 0) {
      // Neither: the file keeps the user's own owner and group.
    }
  }
  struct stat now;
  if (::fstat(to.get(), &now) != 0) return -1;
  const bool owner_kept = now.st_uid == source.st_uid;
  const bool group_kept = now.st_gid == source.st_gid;
  // The attributes while the file is still the runner's to write (a user
  // attribute needs write access to the file; the owner change above has
  // taken what it takes, such as file capabilities).
  if (copy_attributes(from.get(), to.get()) != 0) return -1;

  // The set-user-ID and set-group-ID bits go, as the system drops them
  // from a file that is written: they never reach other bytes.
  mode_t mode = source.st_mode & 01777;
  UniqueAcl acl(acl_get_fd(from.get()));
  if (!acl && !not_supported(errno)) return -1;
  if (!acl) acl.reset(acl_from_mode(mode));
  if (!acl) return -1;
  if (!group_kept) {
    // Members of the old group who are not in the new one now count as
    // everybody else, and the new group's members counted as everybody
    // else before: both get what the two had in common.
    const int common = group_class_of(acl.get()) & permissions_of(acl.get(), ACL_OTHER);
    if (set_permissions_of(acl.get(), ACL_GROUP_OBJ, common) != 0 ||
        set_permissions_of(acl.get(), ACL_OTHER, common) != 0) {
      return -1;
    }
    mode = (mode & ~static_cast<mode_t>(077)) | static_cast<mode_t>(common << 3 | common);
  }
  if (!owner_kept && give_old_owner_access(&acl, source.st_uid) != 0) return -1;
  // The bits the list allows at most, with the special bits a list does not
  // hold; then the list itself, which replaces one inherited from the
  // directory.
  const mode_t list_bits = static_cast<mode_t>(permissions_of(acl.get(), ACL_USER_OBJ) << 6 |
                                               group_class_of(acl.get()) << 3 |
                                               permissions_of(acl.get(), ACL_OTHER));
  mode = (mode & 07000) | (mode & 0777 & list_bits);
  // The mode first, with the owning group's bits no wider than its own
  // entry (on a file with a list they would set the mask, and before the
  // list arrives they are the group's own), then the list, which sets the
  // mask: at no moment is the file more open than it ends.
  const mode_t group_own = static_cast<mode_t>(permissions_of(acl.get(), ACL_GROUP_OBJ) << 3);
  const mode_t first = (mode & ~static_cast<mode_t>(070)) | (mode & 070 & group_own);
  if (::fchmod(to.get(), first) != 0) return -1;
  if (acl_set_fd(to.get(), acl.get()) != 0) {
    if (!not_supported(errno)) return -1;
    if (!owner_kept) {
      // No list to keep the old owner's access by: refused.
      errno = EPERM;
      return -1;
    }
    if (first != mode && ::fchmod(to.get(), mode) != 0) return -1;
  }
  return 0;
}

int make_private_access(const UniqueFd& file) {
  struct stat now;
  if (::fstat(file.get(), &now) != 0) return -1;
  // Narrowed first, so that no owner change below meets an open file.
  if (::fchmod(file.get(), 0600) != 0) return -1;
  UniqueAcl acl(acl_from_mode(0600));
  if (!acl) return -1;
  if (acl_set_fd(file.get(), acl.get()) != 0 && !not_supported(errno)) return -1;
  if (now.st_uid != ::geteuid() || now.st_gid != ::getegid()) {
    if (::fchown(file.get(), ::geteuid(), ::getegid()) != 0) return -1;
  }
  return 0;
}

}  // namespace zorvek
