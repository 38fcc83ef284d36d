// The installer service's building blocks without a server: manifests and
// verified copies, version order, restart delays, supervision and output
// logs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "service/durable_file.h"
#include "service/installer_service.h"
#include "service/manifest.h"
#include "service/output_log.h"
#include "test_support.h"

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vorlo::test::readFile;
using vorlo::test::ScopedTempDir;
using vorlo::test::writeFile;

TEST(ManifestTest, ParsingRefusesWhatCouldEscapeOrMislead) {
  const std::string digest(64, 'a');
  auto manifest = parseManifest(R"({"binary":"run.sh","files":{"run.sh":")" +
                                digest + R"("},"config":{"a":1}})");
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->binary, "run.sh");
  EXPECT_EQ(manifest->defaultConfig, R"({"a":1})");

  struct Case {
    std::string text, message;
  };
  const std::vector<Case> cases = {
      {"[]", "not a JSON object"},
      {R"({"files":{}})", "no binary"},
      {R"({"binary":"x","files":{"../x":")" + digest + "\"}}", "not allowed"},
      {R"({"binary":"x","files":{"config.json":")" + digest + "\"}}",
       "reserved"},
      {R"({"binary":"x","files":{"x":"abc"}})", "not a SHA-256"},
      {R"({"binary":"y","files":{"x":")" + digest + "\"}}",
       "not among the files"},
      {R"({"binary":"x","files":{"x":")" + digest + R"("},"config":[]})",
       "not an object"},
  };
  for (const Case& c : cases) {
    auto parsed = parseManifest(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_THAT(parsed.error().message(), HasSubstr(c.message)) << c.text;
  }
}

TEST(ManifestTest, CopyVerifiedChecksTheCopiedBytes) {
  ScopedTempDir temp;
  const fs::path from = temp.path() / "from";
  fs::create_directories(from / "lib");
  writeFile(from / "run.sh", "#!/bin/sh\n");
  writeFile(from / "lib/a.txt", "a");
  auto manifest = parseManifest(R"({"binary":"run.sh","files":{"run.sh":")" +
                                sha256Hex("#!/bin/sh\n") +
                                R"(","lib/a.txt":")" + sha256Hex("a") + "\"}}");
  ASSERT_TRUE(manifest);
  ASSERT_TRUE(copyVerified(from, temp.path() / "to", *manifest));
  EXPECT_EQ(readFile(temp.path() / "to/lib/a.txt"), "a");
  EXPECT_EQ(readFile(temp.path() / "to/manifest.json"), manifest->text);
  struct stat info {};
  ASSERT_EQ(::stat((temp.path() / "to/run.sh").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_TRUE(verifyTree(temp.path() / "to", *manifest));

  writeFile(from / "lib/a.txt", "b");
  auto copied = copyVerified(from, temp.path() / "again", *manifest);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(), "checksum mismatch for file lib/a.txt");
  writeFile(temp.path() / "to/run.sh", "#!/bin/sh\nrm -rf /\n");
  EXPECT_FALSE(verifyTree(temp.path() / "to", *manifest));
  fs::remove(from / "run.sh");
  EXPECT_FALSE(copyVerified(from, temp.path() / "third", *manifest));
}

TEST(VersionOrderTest, ComparesByNumbers) {
  EXPECT_EQ(compareVersions("v1.10.0", "v1.9.0"), 1);
  EXPECT_EQ(compareVersions("1.2", "v1.2.0"), 0);
  EXPECT_EQ(compareVersions("v0.9.9", "v1.0.0"), -1);
  EXPECT_EQ(compareVersions("v1.0.0-beta", "v1.0.0"), std::nullopt);
  EXPECT_EQ(compareVersions("v1.2.3.4", "v1.0.0"), std::nullopt);
  EXPECT_EQ(compareVersions("vv1", "v1.0.0"), std::nullopt);
}

TEST(ManifestTest, DeepConfigurationIsRefusedNotRecursedInto) {
  const std::string digest(64, 'a');
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto parsed = parseManifest(R"({"binary":"x","files":{"x":")" + digest +
                              R"("},"config":{"a":)" + deep + "}}");
  ASSERT_FALSE(parsed);
  EXPECT_THAT(parsed.error().message(), HasSubstr("nested too deeply"));
}

TEST(RestartDelayTest, DoublesToTheLongestAndResetsAfterALongRun) {
  using std::chrono::milliseconds;
  const RestartPolicy policy;  // 1 s doubling to 60 s, reset after 60 s
  struct Case {
    long previous, ran, next;
  };
  for (const Case& c : std::vector<Case>{{0, 10, 1000},
                                         {1000, 10, 2000},
                                         {2000, 59999, 4000},
                                         {32000, 10, 60000},
                                         {60000, 10, 60000},
                                         {60000, 60000, 1000}}) {
    EXPECT_EQ(
        nextRestartDelay(policy, milliseconds(c.previous), milliseconds(c.ran)),
        milliseconds(c.next))
        << c.previous << " " << c.ran;
  }
}

// An integration that ends on its own is started again after its delay,
// measured on the service's clock (driven here, so nothing sleeps for the
// delays); "stop" cancels a pending restart.
TEST(SupervisionTest, RestartsWithGrowingDelayAndStopCancels) {
  ScopedTempDir temp;
  const fs::path store = temp.path() / "store";
  fs::create_directories(store / "quick/v1.0.0");
  const std::string script = "#!/bin/sh\necho ran\n";
  writeFile(store / "quick/v1.0.0/run.sh", script);
  writeFile(
      store / "quick/v1.0.0/manifest.json",
      R"({"binary":"run.sh","files":{"run.sh":")" + sha256Hex(script) + "\"}}");
  auto now = std::chrono::steady_clock::time_point{};
  ServiceSettings settings;
  settings.root = temp.path() / "root";
  settings.store = store;
  settings.clock = [&now] { return now; };
  auto service = InstallerService::open(settings);
  ASSERT_TRUE(service) << service.error().message();
  InstallerService& installer = **service;
  InstallerRequest request;
  request.Entity = "quick";
  request.Version = "v1.0.0";
  ASSERT_EQ(installer.action("download", request).status, 200);
  ASSERT_EQ(installer.action("install", request).status, 200);
  ASSERT_EQ(installer.action("start", request).status, 200);

  const auto status = [&installer] {
    return (*installer.info().data->Integrations)[0]->Status;
  };
  const auto restarts = [&] {
    return parseState(readFile(settings.root / "state.json"))
        ->entries.at("quick")
        .restarts;
  };
  // Waits (without a time limit of its own) until the program has ended
  // and the service has noticed.
  const auto noticeEnd = [&] {
    while (status() == "running") {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    installer.supervise();
  };
  using std::chrono::milliseconds;
  for (const long delay : {1000L, 2000L, 4000L}) {
    SCOPED_TRACE(delay);
    noticeEnd();
    const long before = static_cast<long>(restarts());
    EXPECT_EQ(status(), "stopped");
    now += milliseconds(delay - 1);
    installer.supervise();
    EXPECT_EQ(restarts(), before);
    now += milliseconds(1);
    installer.supervise();
    EXPECT_EQ(restarts(), before + 1);
  }
  noticeEnd();
  ASSERT_EQ(installer.action("stop", request).status, 200);
  now += milliseconds(3600000);
  installer.supervise();
  EXPECT_EQ(restarts(), 3);
  EXPECT_EQ(status(), "stopped");
  EXPECT_THAT(
      readFile(settings.root / "integrations/quick/v1.0.0/logs/output.log"),
      HasSubstr("ran\nran\nran\nran\n"));
}

TEST(OutputLogTest, RotatesAtLineEndsKeepingTheNewestFiles) {
  ScopedTempDir temp;
  const fs::path file = temp.path() / "output.log";
  RotatingFile log(file, RotationSettings{100, 3});
  std::string all;
  for (int i = 0; i < 60; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    // A line may come in two pieces; the file is not rotated between them.
    ASSERT_TRUE(log.append(line.substr(0, 3)));
    ASSERT_TRUE(log.append(line.substr(3)));
    all += line;
  }
  std::string kept;
  for (const char* name :
       {"output.log.3", "output.log.2", "output.log.1", "output.log"}) {
    const std::string part = readFile(temp.path() / name);
    ASSERT_FALSE(part.empty()) << name;
    EXPECT_EQ(part.back(), '\n') << name;
    EXPECT_LT(part.size(), 120u) << name;
    kept += part;
  }
  EXPECT_FALSE(fs::exists(temp.path() / "output.log.4"));
  // The kept files hold the newest lines without a gap.
  EXPECT_TRUE(all.ends_with(kept)) << kept;
}

}  // namespace
}  // namespace vorlo::service
