// Manifests: parsing, signatures and verified copies.
#include "service/store/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>

#include "platform/platform.h"
#include "service_test_support.h"
#include "test_support.h"

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vorlo::test::readFile;
using vorlo::test::ScopedTempDir;
using vorlo::test::SigningKey;
using vorlo::test::writeFile;

// Each refused text is paired with a fragment of the message it must produce, so a text refused
// for some other reason still fails the test. The accepted manifest comes first and shows that the
// general shape used in the table is valid.
TEST(ManifestTest, ParsingRefusesWhatCouldEscapeOrMislead) {
  const std::string digest(64, 'a');
  auto manifest = parseManifest(R"({"binary":"run.sh","files":{"run.sh":")" +
                                digest + R"("},"config":{"a":1}})");
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->binary, "run.sh");
  // The configuration is kept as compact JSON text, not as a parsed tree, so the comparison is
  // with a string.
  EXPECT_EQ(manifest->defaultConfig, R"({"a":1})");

  struct Case {
    std::string text, message;
  };
  // The path "../x" falls to the rule against a leading dot, while "config.json" is a plain path
  // and is refused only because the name is reserved. In the "y" case every field is well formed
  // by itself; the fault is that the binary has no entry, and so no checksum, in the file list.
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
    // The assertion has to stop the test here, because error() may be read only from a result that
    // holds no value.
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_THAT(parsed.error().message(), HasSubstr(c.message)) << c.text;
  }
}

TEST(ManifestTest, LimitsAndDevicesAreOptionalAndChecked) {
  const std::string files =
      R"("binary":"x","files":{"x":")" + std::string(64, 'a') + "\"}";
  auto old = parseManifest("{" + files + "}");
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_FALSE(old->limits.pidsMax || old->limits.memoryMax ||
               old->limits.cpuWeight);
  EXPECT_TRUE(old->devices.empty());

  auto asks = parseManifest(
      "{" + files +
      R"(,"limits":{"pidsMax":64,"memoryMax":1048576,"cpuWeight":10000},)"
      R"("devices":["/dev/usb/lp0","/dev/ttyS0"]})");
  ASSERT_TRUE(asks) << asks.error().message();
  EXPECT_EQ(asks->limits.pidsMax, 64u);
  EXPECT_EQ(asks->limits.memoryMax, 1048576u);
  EXPECT_EQ(asks->limits.cpuWeight, 10000u);
  EXPECT_EQ(asks->devices,
            (std::vector<std::string>{"/dev/usb/lp0", "/dev/ttyS0"}));

  struct Case {
    std::string more, message;
  };
  const std::vector<Case> cases = {
      {R"("limits":[])", "limits is not an object"},
      {R"("limits":{"pidsMax":0})", "limits.pidsMax"},
      {R"("limits":{"pidsMax":-1})", "limits.pidsMax"},
      {R"("limits":{"memoryMax":"1G"})", "limits.memoryMax"},
      {R"("limits":{"memoryMax":1.5})", "limits.memoryMax"},
      {R"("limits":{"cpuWeight":10001})", "limits.cpuWeight"},
      {R"("devices":"/dev/lp0")", "devices is not a list"},
      {R"("devices":["/etc/shadow"])", "not a path below /dev/"},
      {R"("devices":["/dev/../etc/shadow"])", "not a path below /dev/"},
      {R"("devices":["/dev/usb//lp0"])", "not a path below /dev/"},
      {R"("devices":["/dev/"])", "not a path below /dev/"},
      {R"("devices":["/dev/lp0/"])", "not a path below /dev/"},
      {R"("devices":[1])", "not a path below /dev/"},
  };
  for (const Case& c : cases) {
    auto parsed = parseManifest("{" + files + "," + c.more + "}");
    ASSERT_FALSE(parsed) << c.more;
    EXPECT_THAT(parsed.error().message(), HasSubstr(c.message)) << c.more;
  }
}

// A build for several systems: the program named for the system the
// service runs on, else "binary"; "plan9" stands for any other system.
TEST(ManifestTest, ABuildForSeveralSystemsRunsThisSystemsProgram) {
  const std::string digest(64, 'a');
  const std::string system(platform::systemName());
  const std::string files =
      R"("files":{"run.sh":")" + digest + R"(","run.exe":")" + digest + R"("})";
  struct Case {
    std::string binaries;  // the manifest's fields besides the files
    std::string binary;    // the program chosen, or
    std::string message;   // the refusal
  };
  const std::vector<Case> cases = {
      {R"("binaries":{")" + system + R"(":"run.exe"},"binary":"run.sh")",
       "run.exe", ""},
      {R"("binaries":{")" + system + R"(":"run.exe"})", "run.exe", ""},
      {R"("binaries":{"plan9":"run.exe"},"binary":"run.sh")", "run.sh", ""},
      {R"("binaries":{"plan9":"run.exe"})", "",
       "manifest names no binary for " + system},
      {R"("binaries":["run.exe"],"binary":"run.sh")", "",
       "binaries is not an object"},
      {R"("binaries":{")" + system + R"(":1},"binary":"run.sh")", "",
       "the binary for " + system + " is not a string"},
      {R"("binaries":{")" + system + R"(":"gone.exe"})", "",
       "binary gone.exe is not among the files"},
  };
  for (const Case& c : cases) {
    const std::string text = "{" + c.binaries + "," + files + "}";
    auto parsed = parseManifest(text);
    if (c.message.empty()) {
      ASSERT_TRUE(parsed) << text << ": " << parsed.error().message();
      EXPECT_EQ(parsed->binary, c.binary) << text;
    } else {
      ASSERT_FALSE(parsed) << text;
      EXPECT_THAT(parsed.error().message(), HasSubstr(c.message)) << text;
    }
  }
}

// One manifest is used throughout while the files around it change: first a matching source, then
// an altered source, an altered copy and a missing source file. Each copy goes to its own
// directory, so no result depends on leftovers of the one before.
TEST(ManifestTest, CopyVerifiedChecksTheCopiedBytes) {
  ScopedTempDir temp;
  const fs::path from = temp.path() / "from";
  fs::create_directories(from / "lib");
  writeFile(from / "run.sh", "#!/bin/sh\n");
  writeFile(from / "lib/a.txt", "a");
  // The digests are computed from the same literals that were written above, so the manifest and
  // the source tree agree until a file is rewritten.
  auto manifest = parseManifest(R"({"binary":"run.sh","files":{"run.sh":")" +
                                sha256Hex("#!/bin/sh\n") +
                                R"(","lib/a.txt":")" + sha256Hex("a") + "\"}}");
  ASSERT_TRUE(manifest);
  ASSERT_TRUE(copyVerified(from, temp.path() / "to", *manifest));
  EXPECT_EQ(readFile(temp.path() / "to/lib/a.txt"), "a");
  // The copy must hold the manifest exactly as it was read. Writing it out again from parsed
  // fields could change its bytes, and a signature covers those bytes.
  EXPECT_EQ(readFile(temp.path() / "to/manifest.json"), manifest->text);
  struct stat info {};
  ASSERT_EQ(::stat((temp.path() / "to/run.sh").c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read, write and
  // execute for the owner, read and execute for the others.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_TRUE(verifyTree(temp.path() / "to", *manifest));

  // The new content is as long as the old, one byte, so a comparison of sizes would not notice it;
  // only the digest differs.
  writeFile(from / "lib/a.txt", "b");
  auto copied = copyVerified(from, temp.path() / "again", *manifest);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().error.message(),
            "checksum mismatch for file lib/a.txt");
  // The side matters to a caller: kSource says that the build itself is bad, where kTarget would
  // point at the place written to.
  EXPECT_EQ(copied.error().side, CopyFailure::Side::kSource);
  // This tree passed verifyTree above with the same manifest, so the refusal below shows that the
  // files are read and hashed afresh on each call.
  writeFile(temp.path() / "to/run.sh", "#!/bin/sh\nrm -rf /\n");
  EXPECT_FALSE(verifyTree(temp.path() / "to", *manifest));
  fs::remove(from / "run.sh");
  EXPECT_FALSE(copyVerified(from, temp.path() / "third", *manifest));
}

// A sparse file of a build stays sparse in its copies: its holes are not
// written out, so a large, mostly empty file (a prepared database) takes no
// more room in the cache and the installed version than in the store.
TEST(ManifestTest, CopiesKeepHoles) {
  ScopedTempDir temp;
  const std::filesystem::path from = temp.path() / "from";
  std::filesystem::create_directories(from);
  const std::filesystem::path sparse = from / "sparse.db";
  {
    std::ofstream out(sparse, std::ios::binary);
    out.seekp(std::streamoff{32} << 20);
    out << "middle";
    out.seekp(std::streamoff{64} << 20);
    out << "end";
  }
  std::filesystem::resize_file(sparse, std::uintmax_t{96} << 20);
  writeFile(from / "run.sh", "#!/bin/sh\n");
  const std::string whole = readFile(sparse);
  const auto manifest = parseManifest(nlohmann::json{
      {"binary", "run.sh"},
      {"files",
       {{"run.sh", sha256Hex("#!/bin/sh\n")},
        {"sparse.db", sha256Hex(whole)}}}}.dump());
  ASSERT_TRUE(manifest) << manifest.error().message();
  const std::filesystem::path to = temp.path() / "to";
  ASSERT_TRUE(copyVerified(from, to, *manifest, Flush::kNo));
  struct stat original {};
  struct stat copy {};
  ASSERT_EQ(::stat(sparse.c_str(), &original), 0);
  ASSERT_EQ(::stat((to / "sparse.db").c_str(), &copy), 0);
  EXPECT_EQ(copy.st_size, original.st_size);
  EXPECT_EQ(readFile(to / "sparse.db"), whole);
  std::printf("sparse file of %lld MiB: %lld KiB on disk, its copy %lld KiB\n",
              static_cast<long long>(original.st_size >> 20),
              static_cast<long long>(original.st_blocks / 2),
              static_cast<long long>(copy.st_blocks / 2));
  EXPECT_LE(copy.st_blocks, original.st_blocks + 16);
  EXPECT_LT(copy.st_blocks * 512, std::int64_t{1} << 20);
}

TEST(ManifestTest, DeepConfigurationIsRefusedNotRecursedInto) {
  const std::string digest(64, 'a');
  // The brackets are balanced and the text is about 200,000 bytes, far below kMaxManifestBytes, so
  // the nesting is the only ground for refusal.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto parsed = parseManifest(R"({"binary":"x","files":{"x":")" + digest +
                              R"("},"config":{"a":)" + deep + "}}");
  ASSERT_FALSE(parsed);
  EXPECT_THAT(parsed.error().message(), HasSubstr("nested too deeply"));
}

// A build is accepted only when its manifest is signed by the configured
// key; without a configured key no signature is needed.
TEST(ManifestTest, SignaturesAreRequiredWhenAKeyIsSet) {
  // Both keys make well-formed signatures. Only the public half of the first is ever configured,
  // so a signature by the second must fail although it is valid for its own key.
  const SigningKey release;
  const SigningKey stranger;
  const std::string text =
      R"({"binary":"x","files":{"x":")" + sha256Hex("x") + "\"}}";
  struct Case {
    std::string name;
    std::string manifest;
    std::optional<std::string> signature;  // nullopt: no signature file
    std::string key;
    std::string refusal;  // empty: accepted
  };
  // The trailing space in the tampered case leaves the JSON meaning unchanged, which shows that
  // the raw bytes are verified and not the parsed content. The truncated signature has 63 of its
  // 64 bytes.
  const std::vector<Case> cases = {
      {"signed", text, release.sign(text), release.publicPem(), ""},
      {"no key needs none", text, std::nullopt, "", ""},
      {"unsigned", text, std::nullopt, release.publicPem(), "not signed"},
      {"tampered manifest", text + " ", release.sign(text), release.publicPem(),
       "does not verify"},
      {"another key", text, stranger.sign(text), release.publicPem(),
       "does not verify"},
      {"truncated signature", text, release.sign(text).substr(0, 63),
       release.publicPem(), "does not verify"},
      {"key that is not Ed25519", text, release.sign(text), "not a key",
       "not an Ed25519 public key"},
  };
  for (const Case& c : cases) {
    // A fresh directory for each case keeps the signature file of one case from being found by the
    // next.
    ScopedTempDir temp;
    writeFile(temp.path() / "manifest.json", c.manifest);
    if (c.signature) writeFile(temp.path() / "manifest.json.sig", *c.signature);
    auto loaded = loadSignedManifest(temp.path(), c.key);
    if (c.refusal.empty()) {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message();
      EXPECT_EQ(loaded->signature, c.signature.value_or("")) << c.name;
      // The signature travels with every verified copy of the build.
      writeFile(temp.path() / "x", "x");
      // The target lies inside the source directory. That works because the copy follows the
      // manifest's file list and does not walk the directory.
      ASSERT_TRUE(copyVerified(temp.path(), temp.path() / "copy", *loaded));
      EXPECT_TRUE(loadSignedManifest(temp.path() / "copy", c.key)) << c.name;
    } else {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_THAT(loaded.error().message(), HasSubstr(c.refusal)) << c.name;
    }
  }
}

}  // namespace
}  // namespace vorlo::service
