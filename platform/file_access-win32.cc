// Access on Windows: the discretionary access control list, copied exactly
// (inherited entries and protection from inheritance included, so the file
// looks to others as the listing did), and the attributes that a user sets
// on a file (read-only, hidden, system, archive, not indexed). The owner
// stays the user who runs the tool, as for any file that user writes;
// changing it needs a privilege.
#include "platform/file_access.h"

#include <memory>

#include "platform/win32_support.h"

namespace zorvek {
namespace {

constexpr DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

}  // namespace

int copy_access(const UniqueFd& from, const UniqueFd& to) {
  DWORD size = 0;
  GetKernelObjectSecurity(from.get(), DACL_SECURITY_INFORMATION, nullptr, 0, &size);
  if (size == 0) return fail_win32();
  std::unique_ptr<unsigned char[]> descriptor(new (std::nothrow) unsigned char[size]);
  if (!descriptor) return fail_win32();
  if (!GetKernelObjectSecurity(from.get(), DACL_SECURITY_INFORMATION, descriptor.get(), size,
                               &size) ||
      !SetKernelObjectSecurity(to.get(), DACL_SECURITY_INFORMATION, descriptor.get())) {
    return fail_win32();
  }
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(from.get(), FileBasicInfo, &basic, sizeof basic)) {
    return fail_win32();
  }
  FILE_BASIC_INFO kept = {};
  kept.FileAttributes = basic.FileAttributes & KEPT_ATTRIBUTES;
  if (kept.FileAttributes == 0) kept.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(to.get(), FileBasicInfo, &kept, sizeof kept) ? 0
                                                                                 : fail_win32();
}

}  // namespace zorvek
