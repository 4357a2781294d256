// Private names: the names a run gives files of its own beside a listing
// (the sorted file on its way to the listing's name, a backup being
// copied, the old listing kept for an undo, on Windows a name moved aside
// before it goes). Each is PRIVATE_NAME_PREFIX and PRIVATE_NAME_LETTERS
// letters and digits, exactly; a later run knows a name of that form, and
// no other, for a run's own. A listing's backup can never have it (it ends
// in BAK or three digits), and a listing of that name is refused.
//
// A name is built in a buffer of its own, with no heap memory, so that it
// can be made anywhere in a run, also where running out of memory would
// leave a half-done replacement.
#ifndef ZORVEK_PLATFORM_PRIVATE_NAME_H_
#define ZORVEK_PLATFORM_PRIVATE_NAME_H_

#include <cstddef>
#include <string>

namespace zorvek {

// The beginning of every private name: the temporary file's name and a dot.
inline constexpr char PRIVATE_NAME_PREFIX[] = "ZORVEK.$$$.";
// What follows the prefix: this many of [0-9a-z].
inline constexpr size_t PRIVATE_NAME_LETTERS = 6;

struct PrivateName {
  char text[sizeof PRIVATE_NAME_PREFIX + PRIVATE_NAME_LETTERS];
  const char* c_str() const { return text; }
};

// A fresh private name: the prefix and six random letters and digits, hard
// to guess. A name that turns out to be taken is simply passed over by the
// callers, so it needs no secrecy.
PrivateName make_private_name();

// True when `name` has exactly the form of a private name.
bool is_private_name(const char* name);
inline bool is_private_name(const std::string& name) { return is_private_name(name.c_str()); }

}  // namespace zorvek

#endif  // ZORVEK_PLATFORM_PRIVATE_NAME_H_
