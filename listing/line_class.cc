#include "listing/line_class.h"

#include <cstring>

namespace zorvek {
namespace line_class_detail {

LineClass classify_further(const unsigned char* line, const unsigned char* end) {
  // The text begins at the first byte that is not a CR.
  while (line < end && *line == '\r') ++line;
  if (line == end || *line == '\0') return LineClass::BLANK;
  if (LEADS.of[*line] == LEAD_ENTRY) return LineClass::ENTRY;
  if (*line != ' ') return LineClass::CONTINUATION;
  // Spaces, and CRs among them, up to the end of the text or to the room
  // the reader has: blank. Any other byte before that: a continuation.
  int stored = 0;
  for (; line < end && stored < LINE_BUFFER_SIZE - 1; ++line) {
    if (*line == ' ') {
      ++stored;
    } else if (*line == '\0') {
      return LineClass::BLANK;
    } else if (*line != '\r') {
      return LineClass::CONTINUATION;
    }
  }
  return LineClass::BLANK;
}

}  // namespace line_class_detail

LineClass classify_text(const char* text) {
  const auto* line = reinterpret_cast<const unsigned char*>(text);
  return classify_line(line, line + std::strlen(text));
}

bool is_blank_line(const char* line) { return classify_text(line) == LineClass::BLANK; }

}  // namespace zorvek
