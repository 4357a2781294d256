// Fuzz target: the line reader against the plain model of it. The first
// byte picks the buffer's capacity, the second the stream's window size;
// the rest is the listing.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_input.h"
#include "listing/entry_table.h"
#include "listing/line_reader.h"
#include "tests/listing_model.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size < 2) return 0;
  static zorvek::fuzzing::FuzzFile file;
  const size_t capacity = data[0] >= 0x80 ? zorvek::LINE_BUFFER_SIZE : 1 + data[0] % 64u;
  const size_t window = zorvek::fuzzing::window_from(data[1]);
  const std::string listing(reinterpret_cast<const char*>(data + 2), size - 2);
  zorvek::InputStream input(window);
  if (input.open(file.fill(data + 2, size - 2), "listing") != 0) std::abort();
  char line[zorvek::LINE_BUFFER_SIZE];
  int64_t position = 0;
  for (const auto& expected : zorvek::testing::model_lines(listing, capacity)) {
    const int64_t consumed = zorvek::read_listing_line(input, line, capacity);
    position += consumed;
    if (consumed != expected.consumed || input.position() != position ||
        std::memcmp(line, expected.stored.data(), expected.stored.size()) != 0 ||
        line[expected.stored.size()] != '\0') {
      std::abort();
    }
  }
  if (zorvek::read_listing_line(input, line, capacity) != 0 || line[0] != '\0') std::abort();
  return 0;
}
