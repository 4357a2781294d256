/*
 * Converts between WTF-8 bytes and 16-bit units by hand, one code point at a time. Any sequence of
 * units, lone surrogates included, goes out and comes back unchanged, while each byte that is not
 * UTF-8 becomes U+FFFD.
 */
#include "platform/wtf8.h"

#include <cstdint>

namespace zorvek {

std::u16string utf16_from_wtf8(const char* text, size_t n) {
  std::u16string wide;
  wide.reserve(n);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; i < n;) {
    const unsigned char lead = bytes[i];
    // Lead bytes 80 to C1 and F5 to FF get length 0 and are invalid. Starting the two-byte leads
    // at C2 already rules out overlong two-byte forms.
    const size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead < 0xE0 ? 2
                        : lead >= 0xE0 && lead < 0xF0 ? 3 : lead >= 0xF0 && lead < 0xF5 ? 4 : 0;
    uint32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F
                                                                                 : lead & 0x07;
    bool valid = length != 0 && i + length <= n;
    for (size_t k = 1; valid && k < length; ++k) {
      valid = (bytes[i + k] & 0xC0) == 0x80;
      code = (code << 6) | (bytes[i + k] & 0x3F);
    }
    // Shortest forms only, nothing past U+10FFFF.
    valid = valid && !(length == 3 && code < 0x800) && !(length == 4 && code < 0x10000) &&
            code <= 0x10FFFF;
    // Each bad byte gives one U+FFFD and a step of one byte, so the bytes after it are read
    // afresh. For example, "\xC0\xAF/" gives two U+FFFD and then "/".
    if (!valid) {
      wide += u'\xFFFD';
      ++i;
      continue;
    }
    // For U+1F600: 0x1F600 - 0x10000 = 0xF600, so the high unit is 0xD800 + 0x3D and the low unit
    // is 0xDC00 + 0x200, giving D83D DE00.
    if (code >= 0x10000) {
      wide += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
      wide += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      wide += static_cast<char16_t>(code);  // also a surrogate alone (WTF-8)
    }
    i += length;
  }
  return wide;
}

std::string wtf8_from_utf16(const char16_t* text, size_t n) {
  std::string utf8;
  utf8.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t code = static_cast<uint16_t>(text[i]);
    // Only a high unit directly followed by a low one makes a pair. A lone or reversed surrogate
    // takes the three-byte branch, so D800 gives ED A0 80.
    if (code >= 0xD800 && code < 0xDC00 && i + 1 < n && static_cast<uint16_t>(text[i + 1]) >= 0xDC00 &&
        static_cast<uint16_t>(text[i + 1]) < 0xE000) {
      code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<uint16_t>(text[i + 1]) - 0xDC00);
      ++i;
    }
    if (code < 0x80) {
      utf8 += static_cast<char>(code);
    } else if (code < 0x800) {
      utf8 += static_cast<char>(0xC0 | (code >> 6));
      utf8 += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      utf8 += static_cast<char>(0xE0 | (code >> 12));
      utf8 += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      utf8 += static_cast<char>(0xF0 | (code >> 18));
      utf8 += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      utf8 += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return utf8;
}

}  // namespace zorvek
