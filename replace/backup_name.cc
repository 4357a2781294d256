/*
 * Derives backup names from a listing's name: its extension swapped for BAK, then the last three
 * characters overwritten by a number.
 */
#include "replace/backup_name.h"

namespace zorvek {

std::string make_backup_name(const std::string& input_name) {
  // If a directory separator comes after the last dot, the file's own name has no extension.
  const size_t stop = input_name.find_last_of("./\\");
  if (stop != std::string::npos && input_name[stop] == '.') {
    return input_name.substr(0, stop + 1) + "BAK";
  }
  return input_name + ".BAK";
}

void set_backup_number(std::string& candidate, int number) {
  const size_t at = candidate.size() - 3;
  candidate[at] = static_cast<char>('0' + number / 100 % 10);
  candidate[at + 1] = static_cast<char>('0' + number / 10 % 10);
  candidate[at + 2] = static_cast<char>('0' + number % 10);
}

}  // namespace zorvek
