#include "platform/input_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/test_support.h"

namespace zorvek {
namespace {

using testing::ScratchDir;

// Takes up to `n` bytes at the current position through peek() and skip(),
// as the line reader does.
std::string take(InputStream& in, size_t n) {
  std::string taken;
  while (taken.size() < n) {
    size_t available;
    const unsigned char* bytes = in.peek(&available);
    if (available == 0) break;
    const size_t part = available < n - taken.size() ? available : n - taken.size();
    taken.append(reinterpret_cast<const char*>(bytes), part);
    in.skip(part);
  }
  return taken;
}

// The position stays exact across peeks, skips and window refills, and a
// read_at() elsewhere, behind or ahead, moves neither it nor what comes next.
TEST(InputStream, PositionStaysExactAcrossReadsAndReadsElsewhere) {
  ScratchDir dir;
  std::string content;
  for (int i = 0; i < 1000; ++i) content += static_cast<char>(i * 7);
  testing::write_file(dir.at("f"), content);
  for (size_t window : {1, 3, 64, 4096}) {
    SCOPED_TRACE(window);
    InputStream in(window);
    ASSERT_EQ(testing::open_input(in, dir.at("f")), 0);
    EXPECT_EQ(take(in, 300), content.substr(0, 300));
    EXPECT_EQ(in.position(), 300);
    for (int64_t elsewhere : {17, 900, 299, 0}) {
      char buffer[50];
      ASSERT_EQ(in.read_at(elsewhere, buffer, 50), 50u);
      EXPECT_EQ(std::string(buffer, 50), content.substr(static_cast<size_t>(elsewhere), 50));
      EXPECT_EQ(in.position(), 300);
    }
    char tail[50];
    EXPECT_EQ(in.read_at(990, tail, 50), 10u);
    EXPECT_EQ(take(in, 50), content.substr(300, 50));
    EXPECT_EQ(in.position(), 350);
    EXPECT_EQ(take(in, 1000), content.substr(350));
    EXPECT_EQ(in.position(), 1000);
    size_t available = 99;
    in.peek(&available);
    EXPECT_EQ(available, 0u);
    EXPECT_FALSE(in.failed());
  }
}

// view() answers only for bytes that are all in the window; a length past
// what a 32-bit size could hold must not wrap into a small one.
TEST(InputStream, ViewCoversOnlyTheWindow) {
  ScratchDir dir;
  testing::write_file(dir.at("f"), "0123456789");
  InputStream in(8);
  ASSERT_EQ(testing::open_input(in, dir.at("f")), 0);
  size_t available;
  in.peek(&available);
  ASSERT_EQ(available, 8u);
  ASSERT_NE(in.view(2, 6), nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(in.view(2, 6)), 6), "234567");
  EXPECT_EQ(in.view(2, 7), nullptr);
  EXPECT_EQ(in.view(8, 1), nullptr);
  EXPECT_EQ(in.view(0, (int64_t{1} << 32) + 4), nullptr);
  EXPECT_EQ(in.view(0, INT64_MAX), nullptr);
  EXPECT_EQ(in.position(), 0);
}

}  // namespace
}  // namespace zorvek
