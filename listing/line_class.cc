#include "listing/line_class.h"

#include <bit>
#include <cstdint>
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
  // First the common case, a run of spaces that a byte other than a CR or
  // NUL ends, eight bytes at a time.
  const unsigned char* const first = line;
  constexpr uint64_t SPACES = 0x2020202020202020ULL;
  while (end - line >= 8) {
    uint64_t word;
    std::memcpy(&word, line, 8);
    if (const uint64_t other = word ^ SPACES) {
      // The first byte in memory that is not a space.
      line += (std::endian::native == std::endian::little ? std::countr_zero(other)
                                                          : std::countl_zero(other)) / 8;
      break;
    }
    line += 8;
  }
  while (line < end && *line == ' ') ++line;
  if (line - first >= LINE_BUFFER_SIZE - 1 || line == end) return LineClass::BLANK;
  if (*line != '\r' && *line != '\0') return LineClass::CONTINUATION;
  int stored = static_cast<int>(line - first);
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

}  // namespace zorvek
