#include "platform/input_stream.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "tests/test_support.h"

namespace zorvek {
namespace {

using testing::ScratchDir;

TEST(InputStream, PositionStaysExactAcrossReadsAndSeeks) {
  ScratchDir dir;
  std::string content;
  for (int i = 0; i < 1000; ++i) content += static_cast<char>(i * 7);
  testing::write_file(dir.at("f"), content);
  for (size_t window : {1, 3, 64, 4096}) {
    SCOPED_TRACE(window);
    InputStream in(window);
    ASSERT_EQ(in.open(dir.at("f").c_str()), 0);
    char buffer[300];
    ASSERT_EQ(in.read(buffer, 300), 300u);
    EXPECT_EQ(in.position(), 300);
    EXPECT_EQ(std::string(buffer, 300), content.substr(0, 300));
    // Back inside what was read, forward past it, and back again.
    for (int64_t target : {17, 900, 299, 0}) {
      ASSERT_EQ(in.seek(target), 0);
      EXPECT_EQ(in.position(), target);
      ASSERT_EQ(in.read(buffer, 50), 50u);
      EXPECT_EQ(std::string(buffer, 50), content.substr(static_cast<size_t>(target), 50));
    }
    ASSERT_EQ(in.seek(990), 0);
    EXPECT_EQ(in.read(buffer, 50), 10u);
    EXPECT_EQ(in.position(), 1000);
    size_t available = 99;
    in.peek(&available);
    EXPECT_EQ(available, 0u);
    EXPECT_FALSE(in.failed());
    EXPECT_EQ(in.seek(-1), -1);
  }
}

// view() answers only for bytes that are all in the window; a length past
// what a 32-bit size could hold must not wrap into a small one.
TEST(InputStream, ViewCoversOnlyTheWindow) {
  ScratchDir dir;
  testing::write_file(dir.at("f"), "0123456789");
  InputStream in(8);
  ASSERT_EQ(in.open(dir.at("f").c_str()), 0);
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

TEST(InputStream, RefusesWhatIsNotARegularFile) {
  ScratchDir dir;
#ifdef _WIN32
  // Devices open under the same call as files there.
  const std::string others[] = {dir.path(), "NUL"};
#else
  ASSERT_EQ(::mkfifo(dir.at("fifo").c_str(), 0600), 0);
  const std::string others[] = {dir.path(), dir.at("fifo"), "/dev/null"};
#endif
  for (const std::string& path : others) {
    SCOPED_TRACE(path);
    InputStream in;
    EXPECT_EQ(in.open(path.c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  InputStream missing;
  EXPECT_EQ(missing.open(dir.at("none").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace zorvek
