#include "tests/random_listing.h"

namespace zorvek::testing {
namespace {

// Bytes a line may hold: key-like letters (few, so that keys collide), the
// bytes that end keys or lead line classes, CR, NUL, 0x1A and high bytes.
const char LINE_BYTES[] = {'a', 'b', 'B', 'c', 'x', '0', ' ', ' ', ' ', '\t', '+', '>',
                           '\r', '\0', '\x1a', '\x01', '\x84', '\xe4', '\xff', '.'};

std::string line_start(SplitMix& random) {
  switch (random.below(12)) {
    case 0: return "";
    case 1: return " ";
    case 2: return "   ";
    case 3: return "\t";
    case 4: return "+";
    case 5: return ">";
    case 6: return std::string(1, '\0');
    case 7: return "\x1a";
    default: {
      // An entry word of 1 to 14 bytes, mostly sharing prefixes.
      std::string word;
      const size_t length = 1 + random.below(14);
      for (size_t i = 0; i < length; ++i) word += "abAB\xe4"[random.below(i < 10 ? 2 : 5)];
      return word;
    }
  }
}

}  // namespace

std::string random_listing(SplitMix& random, int lines) {
  std::string text;
  const int count = static_cast<int>(random.below(static_cast<size_t>(lines) + 1));
  for (int i = 0; i < count; ++i) {
    text += line_start(random);
    size_t length = random.below(4) == 0 ? 0 : random.below(30);
    if (random.below(200) == 0) length = 1000 + random.below(2000);  // past the line buffer
    for (size_t j = 0; j < length; ++j) {
      text += random.below(3) == 0 ? LINE_BYTES[random.below(sizeof LINE_BYTES)] : 'y';
    }
    switch (random.below(8)) {
      case 0: text += "\r\n"; break;
      case 1: text += "\r"; break;
      default: text += "\n"; break;
    }
  }
  if (!text.empty() && random.below(3) == 0) text.pop_back();  // no final line end
  return text;
}

}  // namespace zorvek::testing
