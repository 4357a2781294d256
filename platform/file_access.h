// Access to a file: who owns it and who may read or write it.
#ifndef ZORVEK_PLATFORM_FILE_ACCESS_H_
#define ZORVEK_PLATFORM_FILE_ACCESS_H_

#include "platform/unique_fd.h"

namespace zorvek {

// Gives the open file `to` the owner, the group and the access of the open
// file `from`, as far as the process may: permission bits, access control
// list and the extended attributes that go with the file rather than its
// bytes: the security modules' labels (security.*), the trusted ones (root
// sees them) and the user's (user.*), not those that certify the old bytes
// (security.ima, security.evm) nor a program's capabilities
// (security.capability), which the system drops from any written file.
// The set-user-ID and set-group-ID bits are not given either, for the same
// reason: they never reach other bytes. Whatever `to` inherited from its directory
// (a default access control list) is replaced. An attribute `to` already
// carries with the same value (a label the system gave the new file) is
// left alone; one that differs and cannot be set fails the copy, so the
// sorted file never comes out with another label. A file system that keeps
// no user attributes keeps none of them.
//
// Where the owner cannot be given, the old owner keeps the access it had
// by a named entry of the access list; where the file system keeps no
// lists, the copy is refused (-1, EPERM) rather than lock the owner out.
//
// Access is never widened: where the owner or the group cannot be given,
// the permissions are narrowed so that nobody who could not read or write
// `from` can read or write `to` (the group's permissions and those of
// everybody else both become what the two had in common; set-user and
// set-group bits are dropped). A file system that keeps no access lists gets
// the permission bits the list allowed at most.
//
// On Windows the attributes a user sets, the named streams, the compression
// and the creation time of `from` come along, and `to` is marked for the
// next backup (the archive attribute); a file system that cannot keep one
// of them makes this fail.
//
// 0, or -1 when the access could not be set; `to` may then carry less
// access than `from`, never more.
int copy_access(const UniqueFd& from, const UniqueFd& to);

// Makes the open file `file` private: owned by the process's user (where
// it is not and the process may change that), mode 0600, and an access
// list of the owner alone in place of any other, one inherited from the
// directory included; on Windows a protected list of the current user
// alone. 0, or -1.
int make_private_access(const UniqueFd& file);

}  // namespace zorvek

#endif  // ZORVEK_PLATFORM_FILE_ACCESS_H_
