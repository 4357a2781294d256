// The machine's file-system primitives on real files: each failure a
// caller acts on comes as the one errno every primitive uses for it.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include "platform/file_system.h"
#include "tests/test_support.h"

namespace zorvek {
namespace {

using testing::ScratchDir;
using testing::write_file;

class LinuxPrimitives : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_ = new_system_file_system();
    ASSERT_TRUE(fs_);
    write_file(dir_.at("A"), "a\n");
    write_file(dir_.at("B"), "b\n");
    ASSERT_EQ(fs_->open_directory(dir_.path().c_str(), &directory_), 0);
  }

  ScratchDir dir_;
  std::unique_ptr<FileSystem> fs_;
  Directory directory_;
};

// Nothing under a name, and a new name that is taken.
TEST_F(LinuxPrimitives, AbsentAndTakenNamesHaveOneErrnoEach) {
  FileState state;
  EXPECT_EQ(fs_->state_at(directory_, "A", false, &state), 0);
  EXPECT_TRUE(state.regular);
  errno = 0;
  EXPECT_EQ(fs_->state_at(directory_, "MISSING", false, &state), -1);
  EXPECT_EQ(errno, ENOENT);

  struct Case {
    const char* what;
    std::function<int()> call;
  };
  UniqueFd file;
  const Case taken[] = {
      {"create_private_at", [&] { return fs_->create_private_at(directory_, "B", false, &file); }},
      {"link_at", [&] { return fs_->link_at(directory_, "A", "B"); }},
      {"rename_at", [&] { return fs_->rename_at(directory_, "A", "B", false); }},
      {"rename_between",
       [&] { return fs_->rename_between(directory_, "A", directory_, "B", false); }},
  };
  for (const Case& c : taken) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(testing::read_file(dir_.at("A")), "a\n");
    EXPECT_EQ(testing::read_file(dir_.at("B")), "b\n");
  }
}

// What the system or file system cannot do is NOT_SUPPORTED, whichever
// primitive is asked.
TEST_F(LinuxPrimitives, WhatCannotBeDoneIsNotSupported) {
  // A file cannot be made encrypted from its creation on here.
  UniqueFd file;
  errno = 0;
  EXPECT_EQ(fs_->create_private_at(directory_, "NEW", true, &file), -1);
  EXPECT_EQ(errno, NOT_SUPPORTED);
  EXPECT_FALSE(testing::exists(dir_.at("NEW")));

  // A directory held for searching alone (as one the user may only write
  // and search is held) takes no lock.
  Directory searched;
  searched.fd = UniqueFd(::open(dir_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(searched.fd.valid());
  errno = 0;
  EXPECT_EQ(fs_->lock_directory(searched, DirectoryLock::SHARED), -1);
  EXPECT_EQ(errno, NOT_SUPPORTED);
  // The directory held for reading takes one.
  EXPECT_EQ(fs_->lock_directory(directory_, DirectoryLock::SHARED), 0);
  EXPECT_EQ(fs_->lock_directory(directory_, DirectoryLock::NONE), 0);
}

// A copy has every byte of its source, however the zeros among them lie;
// whole blocks of zeros are left as holes, so a sparse file's copy stays
// sparse.
TEST_F(LinuxPrimitives, CopyKeepsEveryByteAndLeavesZeroBlocksAsHoles) {
  for (const testing::ZeroShape& shape : testing::zero_shapes()) {
    SCOPED_TRACE(shape.name);
    write_file(dir_.at("FROM"), shape.bytes);
    UniqueFd from = testing::open_for_reading(dir_.at("FROM"));
    UniqueFd to = testing::create_for_writing(dir_.at("TO"));
    ASSERT_TRUE(from.valid() && to.valid());
    ASSERT_EQ(fs_->copy_data(from, to), 0);
    EXPECT_EQ(testing::read_file(dir_.at("TO")), shape.bytes);
    struct stat status;
    ASSERT_EQ(::stat(dir_.at("TO").c_str(), &status), 0);
    if (shape.has_hole) {
      EXPECT_LT(status.st_blocks * 512, static_cast<int64_t>(testing::ZERO_SHAPE_HOLE) / 2);
    }
  }
}

}  // namespace
}  // namespace zorvek
