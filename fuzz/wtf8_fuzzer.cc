// Fuzz target: Windows names through the tool and back. The input's bytes,
// read as 16-bit units, are any name the file API may give; carried as
// WTF-8 they must come back unit for unit. Read as bytes, they are any
// name a user may type: the UTF-16 made of them must carry its units
// through WTF-8 unchanged as well.
#include <cstdlib>
#include <string>

#include "platform/wtf8.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

void check_round_trip(const std::u16string& units) {
  const std::string carried = zorvek::wtf8_from_utf16(units.data(), units.size());
  check(zorvek::utf16_from_wtf8(carried.data(), carried.size()) == units);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::u16string units;
  for (size_t i = 0; i + 1 < size; i += 2) {
    units += static_cast<char16_t>(data[i] | data[i + 1] << 8);
  }
  check_round_trip(units);
  const std::string typed(reinterpret_cast<const char*>(data), size);
  check_round_trip(zorvek::utf16_from_wtf8(typed.data(), typed.size()));
  return 0;
}
