#include "listing/entry_key.h"

namespace zorvek {

void extract_entry_key(const char* line, unsigned char key[KEY_LENGTH + 1]) {
  entry_key_detail::store_key(reinterpret_cast<const unsigned char*>(line), key);
}

namespace entry_key_detail {

void store_key_of_text(const unsigned char* line, const unsigned char* end,
                       unsigned char key[KEY_LENGTH + 1]) {
  // The text's first bytes, CRs dropped, NUL-filled behind the line's end.
  unsigned char text[KEY_LENGTH + 1] = {};
  int stored = 0;
  for (; line < end && stored < KEY_LENGTH; ++line) {
    if (*line != '\r') text[stored++] = *line;
  }
  store_key(text, key);
}

}  // namespace entry_key_detail
}  // namespace zorvek
