#include "update/update_pass.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"
#include "update_test_support.h"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using test::ClientBench;
using test::errorReply;
using test::errorText;
using test::okReply;
using ::testing::ElementsAre;

// Builds an installed integration with just the fields these tests set. An empty `version` stands
// for an integration that is not installed yet.
std::shared_ptr<Integration> installed(const std::string& name,
                                       const std::string& version) {
  auto app = std::make_shared<Integration>();
  app->Name = name;
  app->Version = version;
  app->WorkingDir = "/nowhere/" + name;
  return app;
}

// Reduces a list to its names in order, so that the filter tests can compare both membership and
// order.
std::vector<std::string> names(const Integrations& apps) {
  std::vector<std::string> out;
  for (const auto& app : apps) out.push_back(app->Name);
  return out;
}

// The name is compared byte for byte: "Pay" is a different entry from "pay", and a trailing space
// is enough to miss. Of the two "pay" entries the earlier one, v1, is returned and v3 is never
// reached.
TEST(ContainsStringTest, FirstEntryWins) {
  const requiredApps required = {{"pay", "v1"}, {"Pay", "v2"}, {"pay", "v3"}};
  EXPECT_EQ(containsString(required, "pay"),
            std::make_pair(std::string("v1"), true));
  EXPECT_EQ(containsString(required, "Pay"),
            std::make_pair(std::string("v2"), true));
  EXPECT_EQ(containsString(required, "pay "),
            std::make_pair(std::string(), false));
  EXPECT_EQ(containsString({}, "pay"), std::make_pair(std::string(), false));
}

// The result follows the order of the installed list, not of the request: asking for c, then a,
// still gives a, c. The requested version plays no part, since a stays although it is installed as
// 1 and requested as 9. A requested name that is not installed, such as x, adds nothing.
TEST(FilterByNameAndVersionTest, KeepsRequestedInInstalledOrder) {
  Integrations apps = {installed("a", "1"), installed("b", "1"),
                       installed("c", "1")};
  EXPECT_THAT(names(filterByNameAndVersion(apps, {})),
              ElementsAre("a", "b", "c"));
  EXPECT_THAT(
      names(filterByNameAndVersion(apps, {{"c", ""}, {"a", "9"}, {"x", ""}})),
      ElementsAre("a", "c"));
  // A new list is needed here, because the filter may move elements within the storage of the list
  // it is given, and `apps` has already been through a narrowing call.
  Integrations more = {installed("a", "1")};
  EXPECT_TRUE(filterByNameAndVersion(more, {{"A", ""}}).empty());
}

TEST(GetVersionFromBucketTest, RequestAndReplies) {
  struct Case {
    const char* name;
    Result<HttpReply> reply;
    const char* request;
    const char* want;  // a version text, or an error text
  };
  // In the first case v1.10.0 has to win over v1.9.0, with order values 1010000 and 1009000; a
  // comparison of the texts would pick v1.9.0. A reply without a build list is treated as an empty
  // list, so it ends in the same error whether or not a version was named.
  const Case cases[] = {
      {"newest", okReply({{"builds", {"v1.2.0", "v1.10.0", "v1.9.0"}}}), "",
       "v1.10.0"},
      {"named", okReply({{"builds", {"v1.2.0", "v1.10.0"}}}), "v1.2.0",
       "v1.2.0"},
      {"no builds key", okReply({{"readme", "x"}}), "",
       "there is no such version"},
      {"no builds key, named", okReply({{"readme", "x"}}), "v1.2.0",
       "there is no such version"},
      {"no data block", okReply(), "", "there is no such version"},
      {"error reply", errorReply("down"), "",
       "installer responded with error, "
       "status code 500, status: ERR, "
       "message: down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bench for each case keeps the request count below at that case's own requests.
    ClientBench bench;
    bench.replies["list"] = {c.reply};
    Result<versionRef> got =
        getVersionFromBucket(*bench.client, "pay", c.request);
    // Exactly one request goes out even when the reply is an error, so the build list is not asked
    // for a second time.
    ASSERT_EQ(bench.script->requests.size(), 1u);
    EXPECT_EQ(bench.script->requests[0].method, "POST");
    EXPECT_EQ(bench.script->requests[0].url,
              std::string(test::kTestBaseUrl) + "list");
    // The body names the integration but not the requested version, because the choice among the
    // builds is made on this side. The newline at the end belongs to the expected body.
    EXPECT_EQ(bench.script->requests[0].body, "{\"entity\":\"pay\"}\n");
    if (got) {
      EXPECT_EQ((*got)->String(), c.want);
    } else {
      EXPECT_EQ(got.error().message(), c.want);
      if (std::string(c.want) == "there is no such version") {
        // Besides the text, the identity of the error is checked, since callers can recognise the
        // shared error value with sameAs. The installer's own error has a different text and does
        // not come through here.
        EXPECT_TRUE(got.error().sameAs(errorNoVersion()));
      }
    }
    EXPECT_TRUE(bench.waiter.waits.empty());
  }
}

// The entries the pass itself writes (and the correction's first and last),
// without those of the actions and the replacement.
std::vector<std::string> passEntries(const std::vector<std::string>& entries) {
  static const char* const kPrefixes[] = {"Checking ",
                                          "The update is not required.",
                                          "Failed while receiving",
                                          "The required version",
                                          "Newer version",
                                          "Failed while updating",
                                          "Specified version",
                                          "Applying logging",
                                          "Starting correction",
                                          "Correction for"};
  std::vector<std::string> out;
  for (const auto& e : entries) {
    for (const char* prefix : kPrefixes) {
      if (e.starts_with(prefix)) {
        out.push_back(e);
        // Stops at the first matching prefix, so that an entry is copied once at most and the
        // result keeps the order of the log.
        break;
      }
    }
  }
  return out;
}

class UpdatePassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bench.fileSystem.temporaryParent = [this] {
      return Result<fs::path>(temp.path());
    };
  }
  test::ScopedTempDir temp;
  ClientBench bench;
};

TEST_F(UpdatePassTest, OneIntegrationCases) {
  const std::string listError = errorText("list down");
  struct Case {
    const char* name;
    const char* installedName;
    const char* installedVersion;
    requiredApps required;
    std::vector<std::string> builds;  // empty: "list" fails
    const char* failing;              // an action of the replacement, or ""
    std::vector<std::string> wantActions;
    std::vector<std::string> wantEntries;
    const char* wantVersion;
  };
  const std::vector<std::string> replace = {
      "list",     "config/get", "stop",        "remove",
      "download", "install",    "config/save", "start"};
  const std::vector<std::string> correct = {"stop", "config/get", "config/save",
                                            "start"};
  auto plus = [](std::vector<std::string> a,
                 const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"nothing installed or requested",
       "tarko-integration",
       "",
       {},
       {"v1.0.0"},
       "",
       {},
       {"Checking tarko-integration for available updates...",
        "The update is not required."},
       ""},
      {"nothing installed, version requested",
       "pay",
       "",
       {{"pay", "v1.0.0"}},
       {"v1.0.0", "v2.0.0"},
       "",
       replace,
       {"Checking pay for available updates...",
        "Newer version is available for download! Installed: v0.0.0; "
        "Available: v1.0.0",
        "Specified version v1.0.0 of pay was successfully installed!"},
       "v1.0.0"},
      {"requested already installed",
       "zindel-ms",
       "v1.3.0",
       {{"zindel-ms", "v1.3.0"}},
       {"v1.3.0", "v1.4.0"},
       "",
       plus({"list"}, correct),
       {"Checking zindel-ms for available updates...",
        "The required version (zindel-ms v1.3.0) has already been installed!",
        "Applying logging configuration corrections...",
        "Starting correction for zindel-ms",
        "Correction for zindel-ms successfully completed!"},
       "v1.3.0"},
      {"requested installed but not offered",
       "pay",
       "v1.3.0",
       {{"pay", "v1.3.0"}},
       {"v1.4.0"},
       "",
       {"list"},
       {"Checking pay for available updates...",
        "Failed while receiving data about integration from server. Error: "
        "there is no such version (pay v1.3.0)"},
       "v1.3.0"},
      {"lower version requested",
       "pay",
       "v1.3.0",
       {{"pay", "v1.2.0"}, {"pay", "v1.4.0"}},
       {"v1.2.0", "v1.4.0"},
       "",
       replace,
       {"Checking pay for available updates...",
        "Newer version is available for download! Installed: v1.3.0; "
        "Available: v1.2.0",
        "Specified version v1.2.0 of pay was successfully installed!"},
       "v1.2.0"},
      {"build list fails",
       "pay",
       "v1.3.0",
       {},
       {},
       "",
       {"list"},
       {"Checking pay for available updates...",
        "Failed while receiving data about integration from server. Error: " +
            listError + " (pay )"},
       "v1.3.0"},
      {"replacement fails, no correction",
       "tarko-integration",
       "1.3.0",
       {},
       {"v1.3.0", "v1.4.0"},
       "download",
       {"list", "config/get", "stop", "remove", "download"},
       {"Checking tarko-integration for available updates...",
        "Newer version is available for download! Installed: v1.3.0; "
        "Available: v1.4.0",
        "Failed while updating to the specified version! Reason: Failed while "
        "processign [download] action. Reason: " +
            errorText("no 100% room") + ". Aborting...;"},
       "v1.4.0"},
      {"replacement then correction with the new version",
       "tarko-integration",
       "v1.3.0",
       {},
       {"v1.3.0", "v1.4.0"},
       "",
       plus(replace, correct),
       {"Checking tarko-integration for available updates...",
        "Newer version is available for download! Installed: v1.3.0; "
        "Available: v1.4.0",
        "Specified version v1.4.0 of tarko-integration was successfully "
        "installed!",
        "Applying logging configuration corrections...",
        "Starting correction for tarko-integration",
        "Correction for tarko-integration successfully completed!"},
       "v1.4.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientBench local;
    local.fileSystem.temporaryParent = [this] {
      return Result<fs::path>(temp.path());
    };
    if (c.builds.empty()) {
      local.replies["list"] = {errorReply("list down")};
    } else {
      local.replies["list"] = {okReply({{"builds", c.builds}})};
    }
    local.replies["config/get"] = {okReply({{"config", "{}"}})};
    if (c.failing[0] != '\0')
      local.replies[c.failing] = {errorReply("no 100% room")};
    Integrations apps = {installed(c.installedName, c.installedVersion)};

    checkAndUpdateApps(*local.client, apps, c.required, true, local.fileSystem);

    EXPECT_EQ(local.actions(), c.wantActions);
    EXPECT_EQ(passEntries(local.entries), c.wantEntries);
    EXPECT_EQ(apps[0]->Version, c.wantVersion);
    // Every action after the "remove" of a replacement carries the version
    // the record holds at the end, the correction's included.
    const auto& requests = local.script->requests;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const std::string action = ClientBench::actionOf(requests[i]);
      if (action == "list") continue;
      const bool beforeSwitch = c.wantActions.size() > 1 &&
                                c.wantActions[1] == "config/get" && i <= 3;
      EXPECT_EQ(ClientBench::field(requests[i], "version"),
                beforeSwitch ? std::string(c.installedVersion).empty()
                                   ? "<absent>"
                                   : c.installedVersion
                             : c.wantVersion)
          << i << " " << action;
    }
    EXPECT_TRUE(fs::is_empty(temp.path()));
  }
}

// Four integrations end in four ways within one pass: a has no build list, b cannot be stopped, c
// is replaced and d needs nothing. Each failure is logged and the pass goes on with the next
// integration.
TEST_F(UpdatePassTest, AFailureLeavesTheOthersAlone) {
  // A key of action and name limits the reply to one integration, which lets the same action fail
  // for one and succeed for another.
  bench.replies["list a"] = {errorReply("gone")};
  bench.replies["list b"] = {okReply({{"builds", {"v1.0.0", "v2.0.0"}}})};
  bench.replies["stop b"] = {errorReply("stuck")};
  bench.replies["list c"] = {okReply({{"builds", {"v3.0.0"}}})};
  Integrations apps = {installed("a", "v1.0.0"), installed("b", "v1.0.0"),
                       installed("c", "v1.0.0"), installed("d", "")};

  // Without a backup the replacement of c has no config/get and no config/save.
  checkAndUpdateApps(*bench.client, apps, {}, false, bench.fileSystem);

  // The first list belongs to a, the next list and stop to b, and the rest to c; d sends nothing.
  // Taking the three lists from the nine requests leaves six actions: one for b and five for c.
  EXPECT_THAT(bench.actions(),
              ElementsAre("list", "list", "stop", "list", "stop", "remove",
                          "download", "install", "start"));
  EXPECT_THAT(
      passEntries(bench.entries),
      ElementsAre("Checking a for available updates...",
                  "Failed while receiving data about integration from server. "
                  "Error: " +
                      errorText("gone") + " (a )",
                  "Checking b for available updates...",
                  "Newer version is available for download! Installed: v1.0.0; "
                  "Available: v2.0.0",
                  "Failed while updating to the specified version! Reason: "
                  "Failed while processign [stop] action. Reason: " +
                      errorText("stuck") + ";",
                  "Checking c for available updates...",
                  "Newer version is available for download! Installed: v1.0.0; "
                  "Available: v3.0.0",
                  "Specified version v3.0.0 of c was successfully installed!",
                  "Checking d for available updates...",
                  "The update is not required."));
  // The stop of b failed before the remove, so its record keeps the old version, unlike a failure
  // after the switch.
  EXPECT_EQ(apps[1]->Version, "v1.0.0");
  EXPECT_EQ(apps[2]->Version, "v3.0.0");
  // Only the actions pause; "list" does not.
  EXPECT_EQ(bench.waiter.waits.size(), 6u);
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

}  // namespace
}  // namespace vorlo
