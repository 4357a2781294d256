// The line reader and the scanner against a plain model of them, on many
// random listings read through windows of random sizes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "listing/line_reader.h"
#include "listing/scanner.h"
#include "tests/listing_model.h"
#include "tests/random_listing.h"
#include "tests/test_support.h"

namespace zorvek {
namespace {

using testing::ScratchDir;

size_t random_window(testing::SplitMix& random) {
  // Ranges from 1 byte, where every read crosses a window edge, to the default window.
  const size_t windows[] = {1, 2, 7, 64, 1000, InputStream::DEFAULT_WINDOW_SIZE};
  return windows[random.below(6)];
}

TEST(Model, LineReaderMatchesTheModel) {
  ScratchDir dir;
  testing::SplitMix random(20261216);
  for (int round = 0; round < 500; ++round) {
    const std::string listing = testing::random_listing(random, 30);
    // About a third of the rounds use 1 to 40 bytes so that long lines get cut.
    const size_t capacity = random.below(3) == 0 ? 1 + random.below(40) : LINE_BUFFER_SIZE;
    SCOPED_TRACE("round " + std::to_string(round) + ", capacity " + std::to_string(capacity));
    testing::write_file(dir.at("in"), listing);
    InputStream input(random_window(random));
    ASSERT_EQ(testing::open_input(input, dir.at("in")), 0);
    char line[LINE_BUFFER_SIZE];
    for (const testing::ModelLine& expected : testing::model_lines(listing, capacity)) {
      ASSERT_EQ(read_listing_line(input, line, capacity), expected.consumed);
      // Built with an explicit length so that stored NULs are compared too.
      ASSERT_EQ(std::string(line, expected.stored.size()), expected.stored);
      ASSERT_EQ(line[expected.stored.size()], '\0');
    }
    // Once the model's lines are used up, the reader must report 0 bytes consumed.
    ASSERT_EQ(read_listing_line(input, line, capacity), 0);
  }
}

TEST(Model, ScannerMatchesTheModel) {
  ScratchDir dir;
  testing::SplitMix random(4096);
  // One table serves every round, so any state a scan leaves in it carries into the next.
  auto table = std::make_unique<EntryTable>();
  for (int round = 0; round < 1500; ++round) {
    std::string listing = testing::random_listing(random, 60);
    // Rounds 7, 257 and so on up to 1257; whether the limit is hit depends on how the random part
    // ends, and a listing with no final line end joins the first "e" to its last line.
    if (round % 250 == 7) {
      // Now and then a block at the limit or past it.
      for (int i = 0; i < 4095 + static_cast<int>(random.below(3)); ++i) listing += "e\n";
    }
    SCOPED_TRACE("round " + std::to_string(round));
    testing::write_file(dir.at("in"), listing);
    InputStream input(random_window(random));
    ASSERT_EQ(testing::open_input(input, dir.at("in")), 0);
    OutputStream output(testing::create_for_writing(dir.at("out").c_str()),
                        1 + random.below(100));
    testing::StdoutCapture capture;
    const ScanResult result = scan_listing(*table, input, output);
    // Closing flushes the small output buffer before the file is read back.
    ASSERT_EQ(output.close(), 0);
    const std::string messages = capture.take();
    const testing::ModelSort expected = testing::model_sort(listing);
    EXPECT_EQ(result, expected.too_many_entries ? ScanResult::TOO_MANY_ENTRIES : ScanResult::OK);
    // Even a scan refused for too many entries prints nothing.
    EXPECT_EQ(messages, "");
    // A stopped scan must have written exactly the model's output up to the refused block.
    ASSERT_EQ(testing::read_file(dir.at("out")), expected.output);
  }
}

}  // namespace
}  // namespace zorvek
