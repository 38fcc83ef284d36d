/*
 * Checks the example list from both ends: the exact bytes that are written, and what the list
 * reader makes of them. The fixture tests call the writer in a temporary current directory and
 * look at the file or at the log entries kept in memory. The YamlScalar tests need no directory:
 * one pins the quoting chosen for each text, the other sends awkward texts through exampleDocument
 * and readHostLists and compares. A change of quoting style fails the first, a loss of meaning the
 * second.
 */
#include "applist/example_writer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "applist/applist.h"
#include "applist/yaml_reader.h"
#include "log_capture.h"
#include "test_support.h"

namespace vorlo {
namespace {

// Fills just the two fields that exampleDocument reads, and keeps the order given, which is also
// the order in the file.
Integrations makeApps(const std::vector<appData>& apps) {
  Integrations out;
  for (const appData& app : apps) {
    auto integration = std::make_shared<Integration>();
    integration->Name = app.Name;
    integration->Version = app.Version;
    out.push_back(integration);
  }
  return out;
}

// Runs each test in a fresh current directory, with a run log kept in
// memory.
class ExampleFileTest : public ::testing::Test {
 protected:
  ExampleFileTest() : previous_(std::filesystem::current_path()) {
    // writeExampleFile opens a bare file name, so the current directory decides where the file
    // lands. That directory belongs to the whole process, so tests of this fixture cannot share it
    // in parallel threads.
    std::filesystem::current_path(dir_.path());
    log_.addLogger(std::make_unique<test::StringLogOutput>(entries_));
  }
  // Steps out of the temporary directory before dir_ is destroyed, which happens after this body.
  ~ExampleFileTest() override { std::filesystem::current_path(previous_); }

  std::string fileContent(const std::string& host) {
    return test::readFile(dir_.path() / exampleFileNameFor(host));
  }

  test::ScopedTempDir dir_;
  std::filesystem::path previous_;
  // Declared before log_, whose output writes into it, and so destroyed after it.
  std::string entries_;
  test::ManualClock clock_{0};
  logger log_{clock_};
};

TEST_F(ExampleFileTest, WritesTheLayoutByteForByte) {
  writeExampleFile(
      makeApps({{"integr-one", "v1.2.3"}, {"integr-two", "v2.0.0"}}), log_,
      "POS-01");
  EXPECT_EQ(fileContent("POS-01"),
            "POS-01:\n"
            "    - name: integr-one\n"
            "      version: v1.2.3\n"
            "    - name: integr-two\n"
            "      version: v2.0.0\n");
  writeExampleFile({}, log_, "POS-02");
  EXPECT_EQ(fileContent("POS-02"), "POS-02: []\n");
  EXPECT_EQ(entries_, "");
}

TEST_F(ExampleFileTest, ReplacesALongerFileWhole) {
  // 10,001 old bytes against 11 new ones: without kOpenTruncate the old tail would remain after
  // the new line.
  test::writeFile(dir_.path() / "update_POS-01.yaml",
                  std::string(10000, '#') + "\n");
  writeExampleFile({}, log_, "POS-01");
  EXPECT_EQ(fileContent("POS-01"), "POS-01: []\n");
}

TEST_F(ExampleFileTest, EmptyVersionIsWrittenQuotedAndReadBackEmpty) {
  writeExampleFile(makeApps({{"integr-one", ""}}), log_, "POS-01");
  const std::string content = fileContent("POS-01");
  // Nothing at all after the colon would read as null, so yamlScalar answers an empty text with
  // two double quotes at once, before the checks that look at its first and last character.
  EXPECT_EQ(content, "POS-01:\n    - name: integr-one\n      version: \"\"\n");
  bufferCloser file(content);
  auto lists = readHostLists(file, "POS-01");
  ASSERT_TRUE(lists.has_value()) << lists.error().message();
  EXPECT_EQ(lists->host, (requiredApps{{"integr-one", ""}}));
}

TEST_F(ExampleFileTest, FailuresGoToTheRunLog) {
  // A directory in the file's place cannot be opened as a file.
  std::filesystem::create_directory(dir_.path() / "update_POS-01.yaml");
  writeExampleFile({}, log_, "POS-01");
  // Searched for instead of compared whole, because a time stamp stands before the tab. The text
  // nests the error of the open inside that of the writer, with the file name last.
  EXPECT_NE(
      entries_.find("\tcreating file, error: opening a file, error: " +
                    test::directoryAsFileText() + " (update_POS-01.yaml)\n"),
      std::string::npos)
      << entries_;

  entries_.clear();
  // No UTF-8 sequence contains the byte 0xFF. The file opens without trouble here and the failure
  // comes from exampleDocument afterwards, hence the other message.
  writeExampleFile(makeApps({{"bad\xff", "v1"}}), log_, "POS-02");
  EXPECT_NE(
      entries_.find("\tencoding file, error: a text is not valid UTF-8\n"),
      std::string::npos)
      << entries_;
}

TEST_F(ExampleFileTest, HostNameCannotLeadOutOfTheDirectory) {
  EXPECT_EQ(exampleFileNameFor("POS-01"), "update_POS-01.yaml");
  // Only the separators change and the dots stay: without a slash, ".." is just part of one file
  // name.
  EXPECT_EQ(exampleFileNameFor("../../etc/x"), "update_.._.._etc_x.yaml");
  EXPECT_EQ(exampleFileNameFor("..\\..\\x"), "update_.._.._x.yaml");
  writeExampleFile({}, log_, "../escape");
  // The key inside the file keeps the true host name, slash included, since the reader looks the
  // list up by that name.
  EXPECT_EQ(test::readFile(dir_.path() / "update_.._escape.yaml"),
            "../escape: []\n");
  EXPECT_FALSE(
      std::filesystem::exists(dir_.path().parent_path() / "escape.yaml"));
}

TEST_F(ExampleFileTest, PublicWriterUsesThisHostAndReadsBack) {
  // One name and one version that need quotes: "a: b" gets single ones for its ": ", and "1.10"
  // double ones because it would read as the number 1.1.
  const requiredApps installed{{"integr-one", "v1.2.3"}, {"a: b", "1.10"}};
  createExampleFile(makeApps(installed), log_);
  const auto path = dir_.path() / exampleUpdateFileName();
  ASSERT_TRUE(std::filesystem::exists(path));
  uniFilerInput input;
  input.fileName = path.string();
  auto got = getRequireApps(input);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, installed);
}

// How a text is written: bare, in double quotes or in single quotes.
TEST(YamlScalar, ChoosesTheQuoting) {
  struct Case {
    std::string text;
    std::string written;
  };
  // The order of the checks in yamlScalar shows in near pairs. "-7" passes as a number and gets
  // double quotes before the syntax check is reached, while "-x" goes on to it and gets single
  // ones. "1.10" is a number but "1.2.3" is not: after 1, the point and 2, the scan stops at the
  // second point. "1:30" is a number in base 60 in YAML 1.1. The text with a NUL is given its
  // length, 4, since a plain literal would end at the NUL.
  const Case cases[] = {
      {"integr-one", "integr-one"},
      {"v1.2.3", "v1.2.3"},
      {"1.2.3", "1.2.3"},
      {"it's", "it's"},
      {"a#b", "a#b"},
      {"Ünïcødé", "Ünïcødé"},
      {"", "\"\""},
      {"1.10", "\"1.10\""},
      {"1e3", "\"1e3\""},
      {"0x1F", "\"0x1F\""},
      {"-7", "\"-7\""},
      {"1_000", "\"1_000\""},
      {"1:30", "\"1:30\""},
      {".inf", "\".inf\""},
      {".NaN", "\".NaN\""},
      {"true", "\"true\""},
      {"Yes", "\"Yes\""},
      {"off", "\"off\""},
      {"y", "\"y\""},
      {"~", "\"~\""},
      {"NULL", "\"NULL\""},
      {"<<", "\"<<\""},
      {"2024-01-31", "\"2024-01-31\""},
      {"- x", "'- x'"},
      {"-x", "'-x'"},
      {"a: b", "'a: b'"},
      {"a #b", "'a #b'"},
      {"end:", "'end:'"},
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {"'q'", "'''q'''"},
      {"\"q\"", "'\"q\"'"},
      {"[x]", "'[x]'"},
      {"&a", "'&a'"},
      {"*a", "'*a'"},
      {"!tag", "'!tag'"},
      {"%x", "'%x'"},
      {"@x", "'@x'"},
      {"`x", "'`x'"},
      {"...", "'...'"},
      {"---", "'---'"},
      {"a\nb", "\"a\\nb\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("nul\0", 4), "\"nul\\0\""},
      {"bell\a\"\\", "\"bell\\x07\\\"\\\\\""},
      {"line\u2028sep", "\"line\\Lsep\""},
      {"\xEF\xBB\xBF"
       "bom",
       "\"\\uFEFFbom\""},
  };
  for (const Case& c : cases) {
    auto written = yamlScalar(c.text);
    ASSERT_TRUE(written.has_value()) << c.text;
    EXPECT_EQ(*written, c.written) << c.text;
  }
  // C0 AF would decode to "/" in two bytes where one is enough, and ED A0 80 to U+D800.
  EXPECT_FALSE(yamlScalar("\xC0\xAF").has_value());      // overlong
  EXPECT_FALSE(yamlScalar("\xED\xA0\x80").has_value());  // surrogate
}

// Whatever is written reads back as the same texts, as host key, as name
// and as version.
TEST(YamlScalar, EveryAwkwardTextReadsBack) {
  // Every character of kIndicators begins at least one text here, so a new indicator there calls
  // for a new entry.
  const std::vector<std::string> texts = {"integr-one",
                                          "",
                                          "1.10",
                                          "1e3",
                                          "0x1F",
                                          "0o17",
                                          "017",
                                          "+1",
                                          "-1.5e-3",
                                          "1_000",
                                          "1:20:30",
                                          ".inf",
                                          "-.Inf",
                                          ".nan",
                                          "true",
                                          "False",
                                          "yes",
                                          "NO",
                                          "on",
                                          "Off",
                                          "y",
                                          "n",
                                          "null",
                                          "Null",
                                          "~",
                                          "<<",
                                          "=",
                                          "2001-12-14t21:59:43.10-05:00",
                                          "2002-12-14",
                                          "- x",
                                          "-",
                                          "--",
                                          "---",
                                          "--- x",
                                          "...",
                                          "? x",
                                          "?",
                                          ":",
                                          ": x",
                                          "x:",
                                          "a: b",
                                          "a:b",
                                          "a #b",
                                          "a#b",
                                          "#x",
                                          " x",
                                          "x ",
                                          "  ",
                                          "'",
                                          "''",
                                          "it's",
                                          "\"",
                                          "[",
                                          "]",
                                          "{",
                                          "}",
                                          ",",
                                          "a, b",
                                          "&x",
                                          "*x",
                                          "!x",
                                          "!!str",
                                          "|",
                                          ">",
                                          "%",
                                          "@",
                                          "`",
                                          "a\nb",
                                          "\n",
                                          "a\r\nb",
                                          "\t",
                                          "a\tb",
                                          std::string("\0", 1),
                                          "\x01\x1f\x7f",
                                          "\u0085",
                                          "\u00a0",
                                          "\u2028\u2029",
                                          "\xEF\xBB\xBF",
                                          "\xEF\xBF\xBE",
                                          "\U0001F600 emoji",
                                          "\xC2\x80",
                                          "\\",
                                          "\\n",
                                          "x # y",
                                          "x: y: z",
                                          std::string(2000, 'x')};
  Integrations apps;
  requiredApps expected;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Pairs the first name with the last version and so on, so that each text serves once as a
    // name and once as a version.
    const std::string& other = texts[texts.size() - 1 - i];
    // The braces fill the fields by position, the name first and the version fourth, so the order
    // of Integration's fields matters here.
    apps.push_back(std::make_shared<Integration>(
        Integration{texts[i], "", "", other, "", ""}));
    expected.push_back({texts[i], other});
  }
  for (const std::string& host : texts) {
    // YAML allows a simple key 1,024 characters at most. The text of 2,000 is left out as a host
    // but still runs as a name and a version.
    if (host.size() > 1000) continue;  // longer keys are not simple keys
    auto document = exampleDocument(host, apps);
    ASSERT_TRUE(document.has_value()) << host;
    bufferCloser file(*document);
    auto lists = readHostLists(file, host);
    ASSERT_TRUE(lists.has_value()) << lists.error().message() << "\n"
                                   << document->substr(0, 400);
    // Without a value, the reader found no entry under this host, as when the key was read back as
    // some other text.
    ASSERT_TRUE(lists->host.has_value()) << host;
    EXPECT_EQ(*lists->host, expected) << host;
  }
}

}  // namespace
}  // namespace vorlo
