// Private names: the names a run gives files of its own beside a listing
// (the sorted file on its way to the listing's name, a backup being
// copied, the old listing kept for an undo, on Windows a name moved aside
// before it goes). All begin with PRIVATE_NAME_PREFIX, so that a later run
// knows them for a run's own.
#ifndef ZORVEK_PLATFORM_PRIVATE_NAME_H_
#define ZORVEK_PLATFORM_PRIVATE_NAME_H_

#include <string>

namespace zorvek {

// The beginning of every private name: the temporary file's name and a dot.
inline constexpr char PRIVATE_NAME_PREFIX[] = "ZORVEK.$$$.";

// A fresh private name: the prefix and six random letters and digits, hard
// to guess. A name that turns out to be taken is simply passed over by the
// callers, so it needs no secrecy.
std::string make_private_name();

// True when `name` is a private name.
bool is_private_name(const std::string& name);

}  // namespace zorvek

#endif  // ZORVEK_PLATFORM_PRIVATE_NAME_H_
