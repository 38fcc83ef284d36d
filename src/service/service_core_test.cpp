// The installer service's building blocks without a server: name checks,
// manifests and verified copies, request bodies, version order and durable
// writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "service/durable_file.h"
#include "service/http_server.h"
#include "service/installer_service.h"
#include "service/manifest.h"
#include "service/names.h"
#include "test_support.h"

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vorlo::test::readFile;
using vorlo::test::ScopedTempDir;
using vorlo::test::writeFile;

TEST(NamesTest, PathElements) {
  for (const std::string& good :
       std::vector<std::string>{"tarko-integration", "v1.2.3", "a..b", "x y",
                                "ünïcode", std::string(128, 'a')}) {
    EXPECT_TRUE(checkPathElement(good, "name")) << good;
  }
  for (const std::string& bad : std::vector<std::string>{
           "", ".", "..", ".x", "a/b", "a\\b", "c:", "tab\tx", "del\x7f",
           std::string("nul\0x", 5), std::string(129, 'a')}) {
    EXPECT_FALSE(checkPathElement(bad, "name")) << bad;
  }
  EXPECT_TRUE(checkRelativePath("bin/run.sh"));
  for (const std::string& bad :
       std::vector<std::string>{"/etc/passwd", "bin/../x", "bin//x", "bin/",
                                "../x", "bin/.hidden"}) {
    EXPECT_FALSE(checkRelativePath(bad)) << bad;
  }
}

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

TEST(RequestBodyTest, FieldsAndRefusals) {
  auto request = parseRequestBody(
      R"({"entity":"pay","version":"v1.0.0","config":"{\"a\":\"\u003c\"}",)"
      R"("restartService":true,"other":[1]})"
      "\n");
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_EQ(request->Entity, "pay");
  EXPECT_EQ(request->Version, "v1.0.0");
  EXPECT_EQ(request->Config, R"({"a":"<"})");
  EXPECT_TRUE(request->RestartService);
  EXPECT_TRUE(parseRequestBody(R"({"entity":null})"));

  for (const std::string& bad : std::vector<std::string>{
           "", "nope", "\"text\"", R"({"entity":["pay"]})",
           R"({"restartService":"yes"})", R"({"config":{}})",
           "{\"x\":" + std::string(65, '[') + std::string(65, ']') + "}"}) {
    EXPECT_FALSE(parseRequestBody(bad)) << bad;
  }
}

TEST(VersionOrderTest, ComparesByNumbers) {
  EXPECT_EQ(compareVersions("v1.10.0", "v1.9.0"), 1);
  EXPECT_EQ(compareVersions("1.2", "v1.2.0"), 0);
  EXPECT_EQ(compareVersions("v0.9.9", "v1.0.0"), -1);
  EXPECT_EQ(compareVersions("v1.0.0-beta", "v1.0.0"), std::nullopt);
  EXPECT_EQ(compareVersions("v1.2.3.4", "v1.0.0"), std::nullopt);
  EXPECT_EQ(compareVersions("vv1", "v1.0.0"), std::nullopt);
}

TEST(DurableFileTest, ReplacesWholeAndLeavesNoTemporaryFile) {
  ScopedTempDir temp;
  const fs::path file = temp.path() / "state.json";
  ASSERT_TRUE(writeFileDurably(file, "old", 0600));
  ASSERT_TRUE(writeFileDurably(file, "new", 0600));
  EXPECT_EQ(readFile(file), "new");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(temp.path()))
    ++entries;
  EXPECT_EQ(entries, 1u);

  // A crash between the write and the rename leaves a temporary file that
  // the next start clears.
  writeFile(temp.path() / ".state.json.12.0.tmp", "torn");
  removeTemporaryFiles(temp.path());
  EXPECT_FALSE(fs::exists(temp.path() / ".state.json.12.0.tmp"));
  EXPECT_EQ(readFile(file), "new");

  auto missing = writeFileDurably(temp.path() / "no/such/dir/x", "x");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("no/such/dir"));
}

}  // namespace
}  // namespace vorlo::service
