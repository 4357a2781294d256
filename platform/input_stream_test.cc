#include "platform/input_stream.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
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
      EXPECT_EQ(std::string(buffer, 50), content.substr(target, 50));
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
