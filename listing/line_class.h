// What a line of a listing is: the one place that tells entry lines,
// continuation lines and blank lines apart.
//
// A line is judged by its text as the line reader stores it: carriage
// returns dropped, at most LINE_BUFFER_SIZE - 1 bytes, and a NUL ending the
// text as it ends any C string. The scanner asks in two ways: about the
// bytes of a line as they stand in the input (the common case, no copy) and
// about a line the reader stored; both give the same answer for a line.
//
// Whether a non-entry line is a head line, a continuation or a block
// separator depends on the scan's state (before or after the first entry
// line), which the scanner keeps.
#ifndef ZORVEK_LISTING_LINE_CLASS_H_
#define ZORVEK_LISTING_LINE_CLASS_H_

#include "listing/entry_table.h"

namespace zorvek {

enum class LineClass : unsigned char {
  // The first byte of the text is none of NUL, space, tab, "+" and ">".
  ENTRY,
  // Led by a tab, "+" or ">", or by spaces with some other byte behind them
  // in the text: continues the open entry (before the first entry: a head
  // line).
  CONTINUATION,
  // Empty (also when a NUL comes first) or nothing but spaces: a block
  // separator after the first entry line, a head line before it.
  BLANK,
};

namespace line_class_detail {
// The class that a line's first stored byte alone decides, or, for CR,
// NUL, space and the end of the line, the need to look further.
enum Lead : unsigned char { LEAD_ENTRY, LEAD_CONTINUATION, LEAD_OTHER };

inline constexpr struct Leads {
  Lead of[256];
  constexpr Leads() : of() {
    for (Lead& lead : of) lead = LEAD_ENTRY;
    of[static_cast<unsigned char>('\t')] = LEAD_CONTINUATION;
    of[static_cast<unsigned char>('+')] = LEAD_CONTINUATION;
    of[static_cast<unsigned char>('>')] = LEAD_CONTINUATION;
    of[static_cast<unsigned char>('\0')] = LEAD_OTHER;
    of[static_cast<unsigned char>(' ')] = LEAD_OTHER;
    of[static_cast<unsigned char>('\r')] = LEAD_OTHER;
    of[static_cast<unsigned char>('\n')] = LEAD_OTHER;
  }
} LEADS;

LineClass classify_further(const unsigned char* line, const unsigned char* end);
}  // namespace line_class_detail

// The class of the line whose bytes in the input run from `line` up to
// `end`, the line feed that ends it (or the input's end), exclusive.
inline LineClass classify_line(const unsigned char* line, const unsigned char* end) {
  if (line < end) {
    const line_class_detail::Lead lead = line_class_detail::LEADS.of[*line];
    if (lead == line_class_detail::LEAD_ENTRY) return LineClass::ENTRY;
    if (lead == line_class_detail::LEAD_CONTINUATION) return LineClass::CONTINUATION;
  }
  return line_class_detail::classify_further(line, end);
}

// The class of the NUL-terminated `text` that the line reader stored.
LineClass classify_text(const char* text);

}  // namespace zorvek

#endif  // ZORVEK_LISTING_LINE_CLASS_H_
