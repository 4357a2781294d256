// Backup names: the listing's name with the extension BAK, else with one of
// 000 to 999 in place of BAK.
#ifndef ZORVEK_REPLACE_BACKUP_NAME_H_
#define ZORVEK_REPLACE_BACKUP_NAME_H_

#include <string>

namespace zorvek {

// The highest number of a numbered backup name.
inline constexpr int MAX_BACKUP_NUMBER = 999;

// The BAK name of `input_name`: the name with its extension replaced by
// "BAK", or with ".BAK" appended when the file's own name has none. The
// extension is what follows the last dot after the last "/" or "\"; a dot
// in a directory name is never taken for it. Always ends in "BAK".
std::string make_backup_name(const std::string& input_name);

// Writes `number` (0 to MAX_BACKUP_NUMBER) as three digits with leading
// zeros over the last three characters of `candidate`, which has at least
// three.
void set_backup_number(std::string& candidate, int number);

}  // namespace zorvek

#endif  // ZORVEK_REPLACE_BACKUP_NAME_H_
