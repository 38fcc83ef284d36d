// Listings of folders on a real Samba server on 127.0.0.1:445.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/format.h"
#include "files/folder.h"
#include "files/messages.h"
#include "samba_fixture.h"
#include "test_support.h"

namespace vorlo {
namespace {

using test::SambaEnvironment;
using test::SambaServer;
using Names = std::vector<std::string>;

::testing::Environment* const kSamba =
    ::testing::AddGlobalTestEnvironment(new SambaEnvironment);

// Builds the input for a path within the test share; an empty name gives the share's root. The
// password can be replaced to make the login fail.
uniFilerInput onShare(std::string name,
                      std::string password = SambaServer::kPassword) {
  return {"\\\\127.0.0.1\\share\\" + std::move(name), SambaServer::kUser,
          std::move(password), 0, false};
}

TEST(ShareFolder, ListsRegularFilesSortedAndTellsFoldersApart) {
  const auto dir = SambaEnvironment::server().shareDir(SambaServer::kShare);
  std::filesystem::create_directories(dir / "fleet" / "archive");
  // Written out of order, so that the expected list shows the sorting; the percent sign checks
  // that a name is not treated as a form.
  for (const char* name : {"till-02.log", "till-01.log", "notes 50%.txt"}) {
    test::writeFile(dir / "fleet" / name, name);
  }
  // Neither this file nor its folder may appear in the listing, which does not descend.
  test::writeFile(dir / "fleet" / "archive" / "old.log", "");

  // A trailing backslash must make no difference.
  for (const char* name : {"fleet", "fleet\\"}) {
    auto names = listFolder(onShare(name));
    ASSERT_TRUE(names) << name << ": " << names.error().message();
    EXPECT_EQ(*names, (Names{"notes 50%.txt", "till-01.log", "till-02.log"}));
  }
  struct Case {
    const char* name;
    bool folder;
  };
  // A file and a missing path both give false without an error.
  for (const Case c :
       {Case{"fleet", true}, Case{"fleet\\archive", true},
        Case{"fleet\\till-01.log", false}, Case{"no-such-folder", false}}) {
    auto folder = isFolder(onShare(c.name));
    ASSERT_TRUE(folder) << c.name << ": " << folder.error().message();
    EXPECT_EQ(*folder, c.folder) << c.name;
  }
  EXPECT_EQ(SambaEnvironment::server().waitForNoSessions(), 0);
}

TEST(ShareFolder, FailuresNameTheirCauseAndLeaveNothingConnected) {
  struct Case {
    uniFilerInput in;
    Form form;
  };
  // The cases fail at different steps: the first while listing, the next two while connecting, and
  // the last because its address has no share.
  const Case cases[] = {
      {onShare("missing-folder"), kListingShareFolderError},
      {onShare("", "wrong-pw-7"), kSambaConnectionError},
      {{"\\\\127.0.0.1\\noshare\\x", SambaServer::kUser, SambaServer::kPassword,
        0, false},
       kSambaConnectionError},
      {{"\\\\127.0.0.1", "", "", 0, false}, kGettingSambaDataError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.fileName);
    auto names = listFolder(c.in);
    ASSERT_FALSE(names);
    // Filling the form with an empty argument leaves its fixed words, which shows the failing step
    // without depending on the server's text. This works as long as the verb ends the form.
    EXPECT_TRUE(
        names.error().message().starts_with(fillForm(c.form.text(), {""})))
        << names.error().message();
    EXPECT_EQ(names.error().message().find("wrong-pw-7"), std::string::npos);
    // Checked within the loop, so a session left open is reported with the case that caused it.
    EXPECT_EQ(SambaEnvironment::server().waitForNoSessions(), 0);
  }
}

}  // namespace
}  // namespace vorlo
