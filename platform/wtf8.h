// Names between the UTF-8 the tool carries and the UTF-16 of the Windows
// file API, losslessly: Windows names are any sequence of 16-bit units, and
// a surrogate without its pair (legal in NTFS names) is carried as the three
// bytes UTF-8 would give its code point (WTF-8), and comes back as the same
// unit. Plain code over 16-bit units, so that it is tested (and fuzzed) on
// every system; platform/win32_support.h gives it the file API's types.
#ifndef ZORVEK_PLATFORM_WTF8_H_
#define ZORVEK_PLATFORM_WTF8_H_

#include <cstddef>
#include <string>

namespace zorvek {

// `n` bytes of UTF-8 (WTF-8) as UTF-16. Bytes that are not UTF-8 become
// U+FFFD.
std::u16string utf16_from_wtf8(const char* text, size_t n);

// `n` units of UTF-16 as UTF-8 (WTF-8 for a surrogate without its pair).
// utf16_from_wtf8 gives every such text back unit for unit.
std::string wtf8_from_utf16(const char16_t* text, size_t n);

}  // namespace zorvek

#endif  // ZORVEK_PLATFORM_WTF8_H_
