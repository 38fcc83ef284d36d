/*
 * Checks the path functions with tables of exact results for both separators; since the functions
 * work on text alone, Windows rows run on any system. Cleaning is tested by itself, then through
 * the logs path built on it, and finally joining with empty parts.
 */
#include "update/paths.h"

#include <gtest/gtest.h>

namespace vorlo {
namespace {

TEST(CleanPathTest, WindowsAndPosixRules) {
  struct Case {
    const char* path;
    char separator;
    const char* want;
  };
  // In the share row the second ".." has nothing left to remove, because "\\srv\share" is not
  // among the elements. With a slash as separator, "b\c" is a single element and ".." removes it
  // whole.
  const Case cases[] = {
      {R"(C:\pos\\pay\.\v1.3.0\..\v1.4.0\logs)", '\\',
       R"(C:\pos\pay\v1.4.0\logs)"},
      {R"(C:/pos/pay\v1.4.0\)", '\\', R"(C:\pos\pay\v1.4.0)"},
      {R"(C:\..\pos)", '\\', R"(C:\pos)"},
      {R"(..\a\..\..\b)", '\\', R"(..\..\b)"},
      {R"(\\srv\share\pos\..\..\x)", '\\', R"(\\srv\share\x)"},
      {R"(C:)", '\\', R"(C:.)"},
      {"", '\\', "."},
      {"a/b\\c/../d", '/', "a/d"},
      {"//var///lib/./x/", '/', "/var/lib/x"},
      {"/..", '/', "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cleanPath(c.path, c.separator), c.want);
  }
}

TEST(NewServiceLogsPathTest, ParentOfWorkingDirWithNewVersion) {
  struct Case {
    const char* workingDir;
    char separator;
    const char* want;
  };
  // The working directory is cut at its last separator before it is cleaned. A trailing separator
  // therefore makes the old version's directory the parent, and the ".." in the third row is
  // resolved only after the cut.
  const Case cases[] = {
      {R"(C:\pos\pay\v1.3.0)", '\\', R"(C:\pos\pay\v1.4.0\logs)"},
      // The last separator is the trailing one.
      {R"(C:\pos\pay\v1.3.0\)", '\\', R"(C:\pos\pay\v1.3.0\v1.4.0\logs)"},
      {R"(C:\pos\\pay\..\pay\v1.3.0)", '\\', R"(C:\pos\pay\v1.4.0\logs)"},
      {R"(C:/pos/pay/v1.3.0)", '\\', R"(C:\pos\pay\v1.4.0\logs)"},
      // A parent that is only a root or a drive keeps its root.
      {R"(C:\v1.3.0)", '\\', R"(C:\v1.4.0\logs)"},
      {R"(\v1.3.0)", '\\', R"(\v1.4.0\logs)"},
      {"/var/lib/x/pay/v1.3.0", '/', "/var/lib/x/pay/v1.4.0/logs"},
      {"/var/lib/x/pay/v1.3.0/", '/', "/var/lib/x/pay/v1.3.0/v1.4.0/logs"},
      {"/v1.3.0", '/', "/v1.4.0/logs"},
      {"pay/v1.3.0", '/', "pay/v1.4.0/logs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workingDir);
    Result<std::string> got =
        newServiceLogsPath(c.workingDir, "v1.4.0", c.separator);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(NewServiceLogsPathTest, NoSeparatorHasNoParent) {
  // The empty directory takes the same error path, and the quotes in the message keep it visible.
  for (const char* dir : {"v1.3.0", ""}) {
    Result<std::string> got = newServiceLogsPath(dir, "v1.4.0", '\\');
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "the working directory \"" +
                                         std::string(dir) +
                                         "\" has no parent directory");
  }
}

TEST(JoinPathTest, SkipsEmptyParts) {
  // The first part already ends in a separator, so none is added.
  EXPECT_EQ(joinPath({R"(C:\pos\v1\)", "logs"}, '\\'), R"(C:\pos\v1\logs)");
  EXPECT_EQ(joinPath({"", "logs"}, '/'), "logs");
  // Nothing to join gives an empty text, not the "." that cleaning an empty path returns.
  EXPECT_EQ(joinPath({"", ""}, '/'), "");
}

}  // namespace
}  // namespace vorlo
