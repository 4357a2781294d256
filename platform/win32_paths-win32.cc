// Paths and names on Windows: the root of a path, a path split into its
// directory and its own name, the directories opened by path, and the
// spelling under which a name is stored (its case, its long form).
#include "platform/win32_internal-win32.h"

#include <ntstatus.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/win32_support.h"

namespace zorvek {

std::wstring wide_name(const char* name) { return wide_from_utf8(name, std::strlen(name)); }

size_t root_length(const std::string& path) {
  auto separator = [&](size_t i) { return i < path.size() && (path[i] == '\\' || path[i] == '/'); };
  // The end of the component that starts at `from`, past its separator.
  auto past_component = [&](size_t from) {
    size_t i = from;
    while (i < path.size() && !separator(i)) ++i;
    return i < path.size() ? i + 1 : i;
  };
  auto drive_at = [&](size_t i) {
    return i + 1 < path.size() && path[i + 1] == ':' && std::isalpha(static_cast<unsigned char>(path[i]));
  };
  if (separator(0) && separator(1)) {
    if ((path.size() > 3 && (path[2] == '?' || path[2] == '.')) && separator(3)) {
      if (drive_at(4)) return separator(6) ? 7 : 6;
      if (path.compare(4, 4, "UNC\\") == 0) return past_component(past_component(8));
      return past_component(4);
    }
    return past_component(past_component(2));
  }
  if (drive_at(0)) return separator(2) ? 3 : 0;
  return separator(0) ? 1 : 0;
}

// "\" and "/" both separate; a drive prefix is a directory of its own ("C:"
// means the current directory of that drive, held as "C:."); a root keeps
// its separator ("C:\", "\\?\C:\", "\\server\share\"). The own name loses
// the dots and spaces at its end, as everywhere in Windows but after "\\?\".
void split_path(const std::string& path, std::string* directory, std::string* name) {
  const size_t root = root_length(path);
  const size_t drive = root == 0 && path.size() >= 2 && path[1] == ':' ? 2 : 0;
  const size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos || slash < drive) {
    *directory = drive ? path.substr(0, drive) + "." : ".";
    *name = path.substr(drive);
  } else {
    *directory = path.substr(0, slash + 1 <= root ? root : slash);
    *name = path.substr(slash + 1);
  }
  if (path.rfind("\\\\?\\", 0) != 0) {
    const size_t kept = name->find_last_not_of(". ");
    // Only dots would be "." or ".."; those stay, and are refused.
    if (kept != std::string::npos) name->resize(kept + 1);
  }
}

int open_directory_path(const char* path, Directory* out) {
  UniqueFd dir(nt_calls().open_path(
      wide_path(path).c_str(),
      FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, SHARE_ALL, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dir.valid()) return fail_win32();
  FileState state;
  if (state_of_handle(dir.get(), &state) != 0) return -1;
  if (!state.directory) {
    errno = ENOTDIR;
    return -1;
  }
  out->fd = std::move(dir);
  out->readable = true;
  return 0;
}

int Win32FileSystem::open_directory(const char* path, Directory* dir) {
  return guarded(-1, [&] { return open_directory_path(path, dir); });
}

// An absolute path is opened as such; a relative one below `dir` ("." for
// `dir` itself). The system resolves no "." or ".." inside a name relative
// to a handle: such a path is refused (EINVAL).
int Win32FileSystem::open_directory_at(const Directory& dir, const char* path, Directory* out) {
  const std::string text = path;
  if (root_length(text) != 0 || (text.size() >= 2 && text[1] == ':')) {
    return open_directory_path(path, out);
  }
  std::wstring wide;
  if (text != ".") {
    wide = wide_name(path);
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    const std::wstring bounded = L"\\" + wide + L"\\";
    if (bounded.find(L"\\.\\") != std::wstring::npos ||
        bounded.find(L"\\..\\") != std::wstring::npos) {
      errno = EINVAL;
      return -1;
    }
  }
  UniqueFd opened;
  const NTSTATUS status = open_relative(
      dir.handle().get(), wide, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
      SHARE_ALL, FILE_OPEN, FILE_DIRECTORY_FILE, FILE_ATTRIBUTE_NORMAL, &opened, nullptr);
  if (!NT_SUCCESS(status)) return fail_status(status);
  out->fd = std::move(opened);
  out->readable = true;
  return 0;
}

std::string Win32FileSystem::stored_name(const Directory& dir, const char* name,
                                         const UniqueFd& file) {
  // The normalized path has the long names, in the case they were stored.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = nt_calls().final_path(file.get(), path.data(),
                                               static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
    if (length == 0) return name;
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.assign(length + 1, L'\0');
  }
  const size_t slash = path.find_last_of(L'\\');
  const std::wstring last = slash == std::wstring::npos ? path : path.substr(slash + 1);
  const std::string stored = utf8_from_wide(last.data(), last.size());
  if (stored.empty() || stored == name) return name;
  // Only another spelling of the same entry counts: a case that differs, or
  // a short name (which has a "~"). A second name of the file, or the target
  // of a link, is not what the user named.
  const std::wstring typed = wide_name(name);
  const bool same_but_case =
      nt_calls().compare_ordinal(typed.data(), static_cast<int>(typed.size()), last.data(),
                                 static_cast<int>(last.size()), TRUE) == CSTR_EQUAL;
  if (!same_but_case && typed.find(L'~') == std::wstring::npos) return name;
  FileState typed_state;
  FileState stored_state;
  if (state_at(dir, name, false, &typed_state) != 0 ||
      state_at(dir, stored.c_str(), false, &stored_state) != 0 ||
      !same_file(typed_state, stored_state)) {
    return name;
  }
  return stored;
}

}  // namespace zorvek
