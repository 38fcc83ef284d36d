#include "files/samba_path.h"

#include <gtest/gtest.h>

#include "common/format.h"
#include "files/messages.h"

namespace vorlo {
namespace {

TEST(SambaData, SplitsSharePaths) {
  struct Case {
    const char* name;
    const char* host;
    const char* share;
    const char* fsPath;
  };
  const Case cases[] = {
      {"\\\\srv\\dept\\lists\\update.yaml", "srv", "dept",
       "lists\\update.yaml"},
      {"smb:\\\\srv\\dept\\lists\\update.yaml", "srv", "dept",
       "lists\\update.yaml"},
      // A trim by character set, not of the literal prefix.
      {"bms::\\\\srv\\dept\\f", "srv", "dept", "f"},
      // The two characters after the trim are dropped whatever they are.
      {"smb:xy127.0.0.1\\s\\a/b", "127.0.0.1", "s", "a/b"},
      // Empty parts stay in place.
      {"\\\\srv\\dept\\a\\\\b\\", "srv", "dept", "a\\\\b\\"},
      {"\\\\srv\\dept\\", "srv", "dept", ""},
  };
  for (const Case& c : cases) {
    auto path = sambaData(c.name);
    ASSERT_TRUE(path) << c.name << ": " << path.error().message();
    EXPECT_EQ(path->host, c.host) << c.name;
    EXPECT_EQ(path->share, c.share) << c.name;
    EXPECT_EQ(path->fsPath, c.fsPath) << c.name;
  }
}

TEST(SambaData, RejectsWhatIsNotASharePath) {
  for (const char* name : {"\\\\srv\\dept", "smb://srv/dept/update.yaml", "smb",
                           "smb:", "\\\\", "", "smb:\\", "s", "\\\\srv"}) {
    auto path = sambaData(name);
    ASSERT_FALSE(path) << name;
    EXPECT_EQ(path.error().message(),
              fillForm(kGettingSambaDataError.text(), {kNotASharePath}))
        << name;
  }
}

}  // namespace
}  // namespace vorlo
