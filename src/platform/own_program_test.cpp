// The path of the running program, as the system reports it.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/platform.h"

namespace vorlo::platform {
namespace {

TEST(OwnProgram, IsThisTestProgramByItsAbsolutePath) {
  const std::filesystem::path program = ownProgramPath();
  EXPECT_TRUE(program.is_absolute()) << program;
  EXPECT_EQ(program.stem(), "own_program_test");
  EXPECT_TRUE(std::filesystem::is_regular_file(program)) << program;
}

}  // namespace
}  // namespace vorlo::platform
