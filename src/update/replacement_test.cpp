#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "test_support.h"
#include "update_test_support.h"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using test::ClientBench;
using test::errorReply;
using test::errorText;
using test::okReply;
using test::readFile;
using test::writeFile;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// An installed integration "pay" v1.3.0 with a logs directory, and a parent
// for the procedure's temporary directory.
class ReplacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workDir = root.path() / "pay" / "v1.3.0";
    fs::create_directories(workDir / "logs" / "old");
    writeFile(workDir / "logs" / "a.log", "new a");
    writeFile(workDir / "logs" / "old" / "b.log", "b");
    fs::permissions(workDir / "logs" / "a.log", fs::perms(0600));
    fs::create_symlink("a.log", workDir / "logs" / "current.log");
    fs::create_directories(tempParent);
    bench.fileSystem.temporaryParent = [this] {
      return Result<fs::path>(tempParent);
    };
    app.Name = "pay";
    app.Version = "v1.3.0";
    app.WorkingDir = workDir.string();
    bench.replies["config/get"] = {okReply({{"config", R"({"port":1})"}})};
  }

  // True when no temporary directory is left behind.
  bool tempParentEmpty() const { return fs::is_empty(tempParent); }
  // The one temporary directory made, as named in the backup entry.
  std::string savedEntry() const {
    // Relies on the backup being logged once per run: the first match is returned, and an empty
    // string means that no backup was made.
    for (const auto& e : bench.entries) {
      if (e.starts_with("Saved logs in temp folder: ")) return e;
    }
    return "";
  }

  // Must stay declared before tempParent, whose initializer calls root.path(); members are
  // initialized in declaration order.
  test::ScopedTempDir root;
  fs::path workDir;
  fs::path tempParent = root.path() / "cwd";
  ClientBench bench;
  Integration app;
  // The build that the tests ask for; its text is "v1.4.0", as the version fields of the later
  // requests show.
  const intVersion target{1, 4, 0};
};

TEST_F(ReplacementTest, SuccessCarriesConfigAndLogs) {
  // The destination exists beforehand and overlaps the backup in part: keep.log has no counterpart
  // and must survive, while c.log has one and must be overwritten.
  const fs::path newLogs = root.path() / "pay" / "v1.4.0" / "logs";
  fs::create_directories(newLogs);
  writeFile(newLogs / "keep.log", "kept");
  writeFile(workDir / "logs" / "c.log", "new c");
  writeFile(newLogs / "c.log", "stale");
  // Links already at the destination are replaced, not written through.
  fs::create_directories(root.path() / "outside");
  writeFile(root.path() / "outside" / "a.log", "outside");
  // The backup has a real directory "old" where the destination has a link to "outside". A copy
  // that followed the link would create outside/b.log, which is checked for below.
  fs::create_directory_symlink(root.path() / "outside", newLogs / "old");
  fs::create_symlink(root.path() / "outside" / "a.log", newLogs / "a.log");

  ASSERT_TRUE(updateApp(*bench.client, app, target, true, bench.fileSystem)
                  .has_value());

  EXPECT_THAT(bench.actions(),
              ElementsAre("config/get", "stop", "remove", "download", "install",
                          "config/save", "start"));
  // One version per request, in the order of the actions above. updateApp overwrites
  // integration.Version after "remove" succeeds, so the first three requests name the old build
  // and the other four the new one.
  const char* wantVersions[] = {"v1.3.0", "v1.3.0", "v1.3.0", "v1.4.0",
                                "v1.4.0", "v1.4.0", "v1.4.0"};
  for (std::size_t i = 0; i < bench.script->requests.size(); ++i) {
    const auto& request = bench.script->requests[i];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(ClientBench::field(request, "entity"), "pay");
    EXPECT_EQ(ClientBench::field(request, "version"), wantVersions[i])
        << ClientBench::actionOf(request);
  }
  // Request 5 is "config/save"; it must hand back the text that "config/get" delivered in request
  // 0, unchanged.
  EXPECT_EQ(ClientBench::field(bench.script->requests[5], "config"),
            R"({"port":1})");
  EXPECT_EQ(app.Version, "v1.4.0");

  const std::string saved = savedEntry();
  ASSERT_FALSE(saved.empty());
  // The path is what follows the first ": " of the entry, so "Saved logs in temp folder: /x/y"
  // gives "/x/y".
  const fs::path tempDir = saved.substr(saved.find(": ") + 2);
  EXPECT_EQ(tempDir.parent_path(), tempParent);
  EXPECT_TRUE(
      tempDir.filename().string().starts_with("vorlo_installer_updater_temp_"));
  // A name longer than the bare prefix shows that a unique part was appended.
  EXPECT_GT(tempDir.filename().string().size(),
            std::string("vorlo_installer_updater_temp_").size());

  // The complete log, in order: 17 entries, two for each of the seven actions plus the start, the
  // backup and the restore. The second copy of the logs, made after "stop", adds none.
  std::vector<std::string> want = {"Starting update process"};
  auto action = [&want](const std::string& name) {
    want.push_back("Processing [" + name + "] action for service pay...");
    want.push_back("Action [" + name + "] succeeded");
  };
  action("config/get");
  want.push_back(saved);
  for (const char* name :
       {"stop", "remove", "download", "install", "config/save"})
    action(name);
  want.push_back("Logs restored");
  action("start");
  EXPECT_THAT(bench.entries, ElementsAreArray(want));
  // One recorded wait for each of the seven actions.
  EXPECT_EQ(bench.waiter.waits.size(), 7u);

  // Restored: same names replaced, others kept, links as links, modes kept.
  EXPECT_EQ(readFile(newLogs / "a.log"), "new a");
  EXPECT_EQ(readFile(newLogs / "keep.log"), "kept");
  EXPECT_EQ(readFile(newLogs / "c.log"), "new c");
  EXPECT_EQ(readFile(newLogs / "old" / "b.log"), "b");
  EXPECT_FALSE(fs::is_symlink(newLogs / "old"));
  EXPECT_FALSE(fs::is_symlink(newLogs / "a.log"));
  EXPECT_EQ(readFile(root.path() / "outside" / "a.log"), "outside");
  EXPECT_FALSE(fs::exists(root.path() / "outside" / "b.log"));
  EXPECT_TRUE(fs::is_symlink(newLogs / "current.log"));
  EXPECT_EQ(fs::read_symlink(newLogs / "current.log"), "a.log");
  // The mask drops the set-id and sticky bits, leaving the read, write and execute bits for the
  // comparison.
  EXPECT_EQ(fs::status(newLogs / "a.log").permissions() & fs::perms::all,
            fs::perms(0600));
  EXPECT_TRUE(tempParentEmpty());
}

TEST_F(ReplacementTest, FailingStepEndsOrGoesOn) {
  struct Case {
    const char* failing;
    std::vector<std::string> wantActions;
    const char* wantForm;  // empty when the procedure succeeds
    const char* wantVersion;
  };
  const std::vector<std::string> all = {"config/get", "stop",    "remove",
                                        "download",   "install", "config/save",
                                        "start"};
  auto upTo = [&all](std::size_t n) {
    return std::vector<std::string>(all.begin(), all.begin() + n);
  };
  const Case cases[] = {
      {"config/get", upTo(1), "Failed while processign [%s] action. Reason: %s",
       "v1.3.0"},
      {"stop", upTo(2), "Failed while processign [%s] action. Reason: %s",
       "v1.3.0"},
      {"remove", upTo(3),
       "Failed while processign [%s] action. Reason: %s. Aborting...",
       "v1.3.0"},
      {"download", upTo(4),
       "Failed while processign [%s] action. Reason: %s. Aborting...",
       "v1.4.0"},
      {"install", upTo(5),
       "Failed while processign [%s] action. Reason: %s. Aborting...",
       "v1.4.0"},
      {"start", upTo(7),
       "Failed while processign [%s] action. Reason: %s. Aborting...",
       "v1.4.0"},
      {"config/save", upTo(7), "", "v1.4.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    ClientBench local;
    local.fileSystem.temporaryParent = [this] {
      return Result<fs::path>(tempParent);
    };
    local.replies["config/get"] = {okReply({{"config", "{}"}})};
    // A percent sign in the installer's text is printed as it stands.
    local.replies[c.failing] = {errorReply("disk 100% full %s")};
    Integration integration = app;

    Status got =
        updateApp(*local.client, integration, target, true, local.fileSystem);

    EXPECT_EQ(local.actions(), c.wantActions);
    EXPECT_EQ(integration.Version, c.wantVersion);
    // After "remove", a failure that leaves the logs unrestored keeps them.
    const bool logsKept = std::string(c.failing) == "download" ||
                          std::string(c.failing) == "install";
    EXPECT_EQ(tempParentEmpty(), !logsKept);
    const std::string cause = errorText("disk 100% full %s");
    const std::string processing =
        std::string("Processing [") + c.failing + "] action for service pay...";
    const auto at = std::ranges::find(local.entries, processing);
    ASSERT_NE(at, local.entries.end());
    ASSERT_NE(at + 1, local.entries.end());
    if (c.wantForm[0] == '\0') {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(
          *(at + 1),
          "Failed while processing [config/save] action. Reason: " + cause);
      EXPECT_EQ(local.entries.back(), "Action [start] succeeded");
      EXPECT_EQ(local.entries.end()[-3], "Logs restored");
      continue;
    }
    ASSERT_FALSE(got.has_value());
    const std::string want = fillForm(c.wantForm, {c.failing, cause});
    EXPECT_EQ(got.error().message(), want);
    ASSERT_NE(got.error().cause(), nullptr);
    EXPECT_EQ(got.error().cause()->message(), cause);
    // The failure entry follows the action's own entry and ends the log,
    // but for the entry that names the kept logs.
    EXPECT_EQ(*(at + 1), want);
    if (logsKept) {
      const fs::path kept = fs::directory_iterator(tempParent)->path();
      ASSERT_NE(at + 2, local.entries.end());
      EXPECT_EQ(*(at + 2), "Logs kept in " + kept.string());
      EXPECT_EQ(at + 3, local.entries.end());
      EXPECT_EQ(readFile(kept / "old" / "b.log"), "b");
      fs::remove_all(kept);
    } else {
      EXPECT_EQ(at + 2, local.entries.end());
    }
    // Logs are restored before "start", so also when it fails.
    const bool restored = std::ranges::find(local.entries, "Logs restored") !=
                          local.entries.end();
    EXPECT_EQ(restored, std::string(c.failing) == "start");
  }
}

// With backupConfig false both configuration requests are left out, while the logs are still
// carried across.
TEST_F(ReplacementTest, WithoutSaveConfigNoConfigRequests) {
  ASSERT_TRUE(updateApp(*bench.client, app, target, false, bench.fileSystem)
                  .has_value());
  EXPECT_THAT(bench.actions(),
              ElementsAre("stop", "remove", "download", "install", "start"));
  EXPECT_FALSE(savedEntry().empty());
  EXPECT_EQ(bench.entries.end()[-3], "Logs restored");
  EXPECT_EQ(readFile(root.path() / "pay" / "v1.4.0" / "logs" / "a.log"),
            "new a");
  EXPECT_EQ(bench.waiter.waits.size(), 5u);
  EXPECT_TRUE(tempParentEmpty());
}

// An empty configuration is a valid reply, unlike a missing one: "config/save" is still sent, but
// its "config" field is left out of the request.
TEST_F(ReplacementTest, EmptyConfigIsSavedWithoutConfig) {
  bench.replies["config/get"] = {okReply({{"config", ""}})};
  ASSERT_TRUE(updateApp(*bench.client, app, target, true, bench.fileSystem)
                  .has_value());
  ASSERT_EQ(bench.actions().at(5), "config/save");
  EXPECT_EQ(ClientBench::field(bench.script->requests[5], "config"),
            "<absent>");
}

TEST_F(ReplacementTest, ConfigReplyWithoutDataEndsBeforeAnyChange) {
  // The client refuses a "config/get" reply that carries no configuration,
  // so nothing is stopped on the strength of it.
  bench.replies["config/get"] = {okReply()};
  Status got = updateApp(*bench.client, app, target, true, bench.fileSystem);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with(
      "Failed while processign [config/get] action. Reason: "));
  EXPECT_THAT(bench.actions(), ElementsAre("config/get"));
  // Unchanged, because the version is overwritten only after "remove".
  EXPECT_EQ(app.Version, "v1.3.0");
}

TEST_F(ReplacementTest, LogProblemsAreReportedAndTheReplacementGoesOn) {
  // No logs directory: the copy's error, and no restore.
  fs::remove_all(workDir / "logs");
  // A failed first copy leaves isLogsSaved false, which also skips the second copy and the
  // restore.
  ASSERT_TRUE(updateApp(*bench.client, app, target, false, bench.fileSystem)
                  .has_value());
  // Entry 1 directly follows "Starting update process", since no configuration is fetched here to
  // log anything in between.
  EXPECT_EQ(bench.entries[1], "Logs backup not created, error: stat " +
                                  (workDir / "logs").string() +
                                  ": No such file or directory");
  EXPECT_THAT(bench.entries,
              ::testing::Not(::testing::Contains("Logs restored")));
  EXPECT_EQ(bench.entries.back(), "Action [start] succeeded");
  EXPECT_TRUE(tempParentEmpty());
}

TEST_F(ReplacementTest, TemporaryDirectoryNotCreated) {
  bench.fileSystem.temporaryParent = [this] {
    return Result<fs::path>(root.path() / "missing");
  };
  ASSERT_TRUE(updateApp(*bench.client, app, target, false, bench.fileSystem)
                  .has_value());
  EXPECT_EQ(bench.entries[1],
            "Failed while creating temporary directory. Reason: No such file "
            "or directory");
  EXPECT_TRUE(savedEntry().empty());
  EXPECT_THAT(bench.entries,
              ::testing::Not(::testing::Contains("Logs restored")));
  EXPECT_FALSE(fs::exists(root.path() / "pay" / "v1.4.0"));
  EXPECT_EQ(bench.entries.back(), "Action [start] succeeded");
}

TEST_F(ReplacementTest, RestoreTargets) {
  // A trailing separator: the logs go below the old version's directory.
  app.WorkingDir = workDir.string() + "/";
  ASSERT_TRUE(updateApp(*bench.client, app, target, false, bench.fileSystem)
                  .has_value());
  // Nothing follows the last separator of ".../v1.3.0/", so the new version is appended there,
  // giving ".../v1.3.0/v1.4.0/logs" rather than a sibling directory.
  EXPECT_EQ(readFile(workDir / "v1.4.0" / "logs" / "old" / "b.log"), "b");
  EXPECT_TRUE(tempParentEmpty());
}

TEST_F(ReplacementTest, RestoreFailureKeepsTheLogs) {
  // The new version's place is taken by a file.
  writeFile(root.path() / "pay" / "v1.4.0", "not a directory");
  // A failed restore is logged but does not end the procedure, so the call still succeeds.
  ASSERT_TRUE(updateApp(*bench.client, app, target, false, bench.fileSystem)
                  .has_value());
  // Matched by its beginning only; the rest names a path and the system's error.
  const auto failed = std::ranges::find_if(bench.entries, [](const auto& e) {
    return e.starts_with("Failed while restoring logs, create ");
  });
  ASSERT_NE(failed, bench.entries.end());
  const std::string saved = savedEntry();
  const fs::path tempDir = saved.substr(saved.find(": ") + 2);
  ASSERT_NE(failed + 1, bench.entries.end());
  EXPECT_EQ(*(failed + 1), "Logs kept in " + tempDir.string());
  EXPECT_EQ(bench.entries.back(), "Action [start] succeeded");
  // The kept directory must still hold the files, not just be named in the log.
  EXPECT_EQ(readFile(tempDir / "a.log"), "new a");
}

// Where links are not copied (Windows), each one the copies leave out is
// named once, though the logs are copied twice before the restore.
TEST_F(ReplacementTest, ALinkLeftOutIsNamedOnce) {
  const fs::path logs = workDir / "logs";
  bench.fileSystem.copyTree = [&logs](const fs::path& from, const fs::path& to,
                                      const TreeCopyOptions& options) {
    if (from == logs) options.linkSkipped(logs / "junction");
    return copyTree(from, to, options);
  };
  ASSERT_TRUE(updateApp(*bench.client, app, target, false, bench.fileSystem)
                  .has_value());
  const std::string entry =
      "Link or junction not copied: " + (logs / "junction").string();
  EXPECT_EQ(std::ranges::count(bench.entries, entry), 1);
  const auto saved = std::ranges::find(bench.entries, savedEntry());
  EXPECT_LT(std::ranges::find(bench.entries, entry), saved);
  EXPECT_THAT(bench.entries, ::testing::Contains("Logs restored"));
}

TEST_F(ReplacementTest, StopIsFollowedByAFreshBackup) {
  // The integration writes its last lines while it stops.
  auto answer = bench.script->answer;
  // The wrapper holds a copy of the earlier handler and passes requests on to it. The files are
  // written before "stop" is answered, so they exist when updateApp makes its second copy.
  bench.script->answer = [this, answer](const test::RecordedRequest& request) {
    if (ClientBench::actionOf(request) == "stop") {
      std::ofstream(workDir / "logs" / "a.log", std::ios::app)
          << "\nshutting down";
      writeFile(workDir / "logs" / "last.log", "bye");
    }
    return answer(request);
  };
  ASSERT_TRUE(updateApp(*bench.client, app, target, false, bench.fileSystem)
                  .has_value());
  const fs::path newLogs = root.path() / "pay" / "v1.4.0" / "logs";
  // The first copy saved "new a"; the longer text shows that the second one overwrote it in the
  // backup.
  EXPECT_EQ(readFile(newLogs / "a.log"), "new a\nshutting down");
  EXPECT_EQ(readFile(newLogs / "last.log"), "bye");
  // No entry of its own.
  EXPECT_EQ(std::ranges::count_if(bench.entries,
                                  [](const std::string& e) {
                                    // The one match is the entry of the first copy; the result of
                                    // the second is discarded without logging.
                                    return e.starts_with("Saved logs") ||
                                           e.starts_with("Logs backup");
                                  }),
            1);
  EXPECT_TRUE(tempParentEmpty());
}

TEST_F(ReplacementTest, LogsAreKeptOnlyWhenTheyWereSavedAndRemoved) {
  // Without a backup there is nothing to keep: the failure of "download"
  // after "remove" leaves no directory behind.
  fs::remove_all(workDir / "logs");
  // "download" comes after "remove", where saved logs would be kept; here the flag for saved logs
  // is false, so keepLogs returns at once.
  bench.replies["download"] = {errorReply("gone")};
  ASSERT_FALSE(updateApp(*bench.client, app, target, false, bench.fileSystem)
                   .has_value());
  EXPECT_THAT(bench.entries, ::testing::Not(::testing::Contains(
                                 ::testing::StartsWith("Logs kept in "))));
  EXPECT_TRUE(tempParentEmpty());
}

TEST_F(ReplacementTest, WorkingDirWithoutSeparatorIsNotRestored) {
  // Relative to the current directory, so the backup itself works.
  const fs::path before = fs::current_path();
  // The current directory belongs to the whole process. It is put back before the first assertion,
  // because a failing ASSERT returns from the test and would leave later tests in the wrong place.
  fs::current_path(root.path() / "pay");
  app.WorkingDir = "v1.3.0";
  Status got = updateApp(*bench.client, app, target, false, bench.fileSystem);
  fs::current_path(before);
  ASSERT_TRUE(got.has_value());
  // The backup worked, so the failure below belongs to the restore alone.
  EXPECT_FALSE(savedEntry().empty());
  const auto failed = std::ranges::find(
      bench.entries,
      "Failed while restoring logs, the working directory \"v1.3.0\" has no "
      "parent directory");
  ASSERT_NE(failed, bench.entries.end());
  EXPECT_FALSE(fs::exists(root.path() / "pay" / "v1.4.0"));
  // The logs found no new home, so their copy stays.
  ASSERT_NE(failed + 1, bench.entries.end());
  EXPECT_TRUE((failed + 1)->starts_with("Logs kept in ")) << *(failed + 1);
  EXPECT_FALSE(tempParentEmpty());
}

}  // namespace
}  // namespace vorlo
