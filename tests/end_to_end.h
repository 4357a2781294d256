// What the end-to-end tests (whole runs on real files: of the real binary,
// or of sort_listing_file in the test's own process) name without
// qualification: the helpers of tests/test_support.h that all of them use.
// Included by those tests alone.
#ifndef ZORVEK_TESTS_END_TO_END_H_
#define ZORVEK_TESTS_END_TO_END_H_

#include "tests/test_support.h"

namespace zorvek {

using testing::exists;
using testing::list_dir;
using testing::read_file;
using testing::run_tool;
using testing::run_tool_in;
using testing::ScratchDir;
using testing::TestUser;
using testing::ToolOptions;
using testing::ToolRun;
using testing::TwoUsers;
using testing::write_file;

using testing::SUCCESS_OUT;
using testing::TEMP;

}  // namespace zorvek

#endif  // ZORVEK_TESTS_END_TO_END_H_
