/*
 * Checks the picking of one host's list by serving YAML texts from memory and comparing the
 * outcome with a list, with the value noUpdates() or with an exact error text. Most tests go
 * through pick(), which wraps the text in a new ChunkedFile and passes it to pickHostList(). The
 * table of ListCase values covers the rules of the format, and the tests after it cover read
 * sizes, nesting, aliases, the order of failures and a real file on disk. The size of the pieces
 * is varied because the same text must give the same outcome however it is cut.
 */
#include "applist/yaml_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <variant>

#include "applist/applist.h"
#include "test_support.h"

namespace vorlo {
namespace {

// A file that hands out at most `chunk` bytes per read, so that the parser
// meets the content in pieces; fails with `failure` instead of reaching the
// end when one is given.
class ChunkedFile final : public uniFile {
 public:
  // `chunk` must be above zero: with 0, Read would return a count of 0 without moving on, and the
  // end would not be reached.
  ChunkedFile(std::string content, std::size_t chunk,
              std::optional<std::string> failure = std::nullopt)
      : content_(std::move(content)), chunk_(chunk), failure_(failure) {}
  // The end of the content is reported as the error endOfFile(), not as a count of 0. All content
  // is handed out before `failure_` is looked at, so the failure takes the place of the end and
  // doesn't cut the text short.
  Result<std::size_t> Read(std::span<char> buffer) override {
    if (pos_ == content_.size()) {
      if (failure_) return fail(*failure_);
      return std::unexpected(endOfFile());
    }
    // The smallest of three limits: the room in the caller's buffer, the piece size and what is
    // left. Ten bytes in pieces of 4, with a large enough buffer, arrive as 4, 4 and 2, and the
    // next call reports the end.
    const std::size_t n =
        std::min({buffer.size(), chunk_, content_.size() - pos_});
    content_.copy(buffer.data(), n, pos_);
    pos_ += n;
    return n;
  }
  // Reports all bytes as written but keeps none; the content stays as it was built.
  Result<std::size_t> Write(std::string_view bytes) override {
    return bytes.size();
  }
  Status Close() override { return {}; }

 private:
  std::string content_;
  std::size_t chunk_;
  std::optional<std::string> failure_;
  // Grows by the bytes handed out and can't pass the size of `content_`, which is why Read may
  // test for the end with ==. Nothing sets it back, so one object serves one reading.
  std::size_t pos_ = 0;
};

// Builds a new file for each call, since a ChunkedFile that has been read stays at its end. The
// host is passed as a plain string, which becomes a successful Result.
Result<requiredApps> pick(const std::string& yaml, const std::string& host,
                          std::size_t chunk = 4096) {
  ChunkedFile file(yaml, chunk);
  return pickHostList(file, host);
}

// What a case must give: a list, noUpdates(), or an error with this text.
struct NoUpdates {};
using Outcome = std::variant<requiredApps, NoUpdates, std::string>;

// An aggregate filled in the order of its fields. `host` stands last with a default so that cases
// about POS-01 can leave it out; a new field without a default would have to go before it.
struct ListCase {
  const char* name;
  std::string yaml;
  // The alternative held here selects the checks in the test body, so an error text has to be
  // given as a std::string.
  Outcome expected;
  std::string host = "POS-01";
};

// GoogleTest finds this overload by the type of its argument and shows the case's name when a test
// fails, instead of a dump of the object's bytes.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class UpdateListTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(UpdateListTest, PicksTheHostsList) {
  const ListCase& c = GetParam();
  // Whole and in three-byte pieces: the result must not depend on how the
  // file arrives.
  for (std::size_t chunk : {std::size_t{4096}, std::size_t{3}}) {
    // Adds the piece size to failure messages, which would otherwise not tell which of the two
    // passes failed.
    SCOPED_TRACE(chunk);
    auto got = pick(c.yaml, c.host, chunk);
    if (auto* apps = std::get_if<requiredApps>(&c.expected)) {
      // ASSERT leaves the test here on failure, so the next line doesn't dereference a Result that
      // holds an error.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *apps);
    } else if (std::holds_alternative<NoUpdates>(c.expected)) {
      ASSERT_FALSE(got.has_value());
      // Compares the identity of the error, not its text: another error with the same wording
      // would fail here.
      EXPECT_TRUE(got.error().sameAs(noUpdates())) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << "unexpectedly read";
      EXPECT_EQ(got.error().message(), std::get<std::string>(c.expected));
    }
  }
}

// `count` hosts POS-00000 ... with empty lists, one per line.
std::string manyHosts(int count) {
  std::string yaml;
  for (int i = 0; i < count; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "POS-%05d: []\n", i);
    yaml += line;
  }
  return yaml;
}

const std::string kFleet =
    "# the fleet\n"
    "POS-01:\n"
    "    - name: integr-one\n"
    "      version: v1.2.3\n"
    "    - name: integr-two\n"
    "      version: ''\n"
    "All:\n"
    "    - {name: integr-all, version: \"v9.0.0\"}\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateListTest,
    ::testing::Values(
        ListCase{"host entry wins over All", kFleet,
                 requiredApps{{"integr-one", "v1.2.3"}, {"integr-two", ""}}},
        ListCase{"other host gets All", kFleet,
                 requiredApps{{"integr-all", "v9.0.0"}}, "POS-02"},
        ListCase{"host name in another case gets All", kFleet,
                 requiredApps{{"integr-all", "v9.0.0"}}, "pos-01"},
        ListCase{"byte order mark and CRLF line ends",
                 "\xEF\xBB\xBFPOS-01:\r\n  - name: a\r\n    version: v1\r\n",
                 requiredApps{{"a", "v1"}}},
        ListCase{"neither host nor All", "POS-02: [{name: a}]\n", NoUpdates{}},
        ListCase{"all and ALL are not All",
                 "all: [{name: a}]\nALL: [{name: b}]\n", NoUpdates{}},
        ListCase{"empty file", "", std::string("EOF")},
        ListCase{"only a comment", "# nothing here\n", std::string("EOF")},
        ListCase{"null document", "---\n", NoUpdates{}},
        ListCase{"null document written as ~", "~\n", NoUpdates{}},
        ListCase{"only the first document is read",
                 "POS-01: [{name: a}]\n---\n[not, read\n",
                 requiredApps{{"a", ""}}},
        ListCase{"null host value is an empty list, not All",
                 "POS-01:\nAll: [{name: a}]\n", requiredApps{}},
        ListCase{"host value ~ is an empty list", "POS-01: ~\n",
                 requiredApps{}},
        ListCase{"empty flow list", "POS-01: []\n", requiredApps{}},
        ListCase{"duplicate host elsewhere fails even with this host once",
                 "POS-01: []\nPOS-02: []\nPOS-02: []\n",
                 std::string("yaml: line 3, column 1: mapping key \"POS-02\" "
                             "already defined at line 2, column 1")},
        ListCase{"duplicate All", "All: []\n'All': []\n",
                 std::string("yaml: line 2, column 1: mapping key \"All\" "
                             "already defined at line 1, column 1")},
        ListCase{"duplicate key inside an item of another host",
                 "POS-01: []\nX:\n  - name: a\n    name: b\n",
                 std::string("yaml: line 4, column 5: mapping key \"name\" "
                             "already defined at line 3, column 5")},
        ListCase{"duplicate host whose value is wrong: the duplicate is told",
                 "POS-02: []\nPOS-02: [[x]\n",
                 std::string("yaml: line 2, column 1: mapping key \"POS-02\" "
                             "already defined at line 1, column 1")},
        ListCase{"duplicate host among many: the first repeat is told",
                 manyHosts(200) + "POS-00150: []\nPOS-00007: []\n",
                 std::string("yaml: line 201, column 1: mapping key "
                             "\"POS-00150\" already defined at line 151, "
                             "column 1")},
        ListCase{"duplicate key inside an ignored value",
                 "POS-01: [{name: a, extra: {k: 1, k: 2}}]\n",
                 std::string("yaml: line 1, column 34: mapping key \"k\" "
                             "already defined at line 1, column 28")},
        ListCase{"third key, other case and missing version",
                 "POS-01:\n  - name: a\n    version: '1'\n    note: x\n"
                 "  - name: b\n    Version: 7\n  - Name: c\n",
                 requiredApps{{"a", "1"}, {"b", ""}, {"", ""}}},
        ListCase{"values are the texts written",
                 "POS-01:\n  - {name: true, version: 1.10}\n"
                 "  - {name: 0x1F, version: 1e3}\n"
                 "  - {name: \"null\", version: ~}\n"
                 "  - {name: !!str null, version: null}\n"
                 "  - name: |\n      two\n      lines\n    version:\n",
                 requiredApps{{"true", "1.10"},
                              {"0x1F", "1e3"},
                              {"null", ""},
                              {"null", ""},
                              {"two\nlines\n", ""}}},
        ListCase{"a null item is an empty item", "POS-01: [~]\n",
                 requiredApps{{"", ""}}},
        ListCase{"aliases of lists, items and texts",
                 "X:\n  - &one {name: a, version: &v v1}\n"
                 "All: &all\n  - name: b\n    version: *v\n"
                 "POS-01: [*one, {name: c, version: *v}]\n"
                 "POS-02: *all\n",
                 requiredApps{{"a", "v1"}, {"c", "v1"}}},
        ListCase{"alias to All's list", "All: &l [{name: b}]\nPOS-01: *l\n",
                 requiredApps{{"b", ""}}},
        ListCase{"a redefined anchor names the latest node",
                 "X: [&i {name: a}]\nY: [&i {name: b}]\nPOS-01: [*i]\n",
                 requiredApps{{"b", ""}}},
        ListCase{"alias as host key",
                 "X: [{name: &h POS-01}]\n*h : [{name: a}]\n",
                 requiredApps{{"a", ""}}},
        ListCase{"unknown alias", "POS-01: *nope\n",
                 std::string("yaml: line 1, column 9: unknown anchor 'nope' "
                             "referenced")},
        ListCase{"alias inside its own node",
                 "POS-01: &l [{name: a, extra: *l}]\n",
                 std::string("yaml: line 1, column 30: anchor 'l' value "
                             "contains itself")},
        ListCase{"aliased text where another host's list belongs",
                 "X: [{name: &t a}]\nY: *t\nPOS-01: []\n",
                 std::string("yaml: line 1, column 12: expected a list of "
                             "integrations, found a text")},
        ListCase{"sequence at the top level", "- POS-01\n",
                 std::string("yaml: line 1, column 1: expected a mapping of "
                             "host names, found a list")},
        ListCase{"text at the top level", "POS-01\n",
                 std::string("yaml: line 1, column 1: expected a mapping of "
                             "host names, found a text")},
        ListCase{"text where a list belongs, on another host",
                 "POS-01: []\nX: integr-one\n",
                 std::string("yaml: line 2, column 4: expected a list of "
                             "integrations, found a text")},
        ListCase{"mapping where a list belongs", "POS-01: {name: a}\n",
                 std::string("yaml: line 1, column 9: expected a list of "
                             "integrations, found a mapping")},
        ListCase{"text where an item belongs", "POS-01: [integr-one]\n",
                 std::string("yaml: line 1, column 10: expected an integration "
                             "(a mapping with name and version), found a "
                             "text")},
        ListCase{"list as a name", "X: [{name: [a]}]\nPOS-01: []\n",
                 std::string("yaml: line 1, column 12: expected a text, found "
                             "a list")},
        ListCase{"mapping as a version", "POS-01: [{version: {a: b}}]\n",
                 std::string("yaml: line 1, column 20: expected a text, found "
                             "a mapping")},
        ListCase{"list as a host key", "[a]: []\n",
                 std::string("yaml: line 1, column 1: expected a text as "
                             "mapping key, found a list")},
        ListCase{
            "syntax error with line and column",
            "POS-01:\n  - name: a\n   version: b\n",
            std::string("yaml: line 3, column 4: did not find expected '-' "
                        "indicator")},
        ListCase{
            "syntax error after this host's entry",
            "POS-01: []\nX: [{name: a}\n",
            std::string("yaml: line 3, column 1: did not find expected ',' "
                        "or ']'")},
        ListCase{"invalid UTF-8", "POS-01: [{name: \xff}]\n",
                 std::string("yaml: byte 16: invalid leading UTF-8 octet")}));

// The outcome of a read as one comparable text.
std::string outcomeText(const Result<requiredApps>& got) {
  // The prefix keeps failures apart from lists. Each item adds its name, "=", its version and ";",
  // so an item `a` without a version gives "a=;", and an empty list gives the empty text.
  if (!got) return "error: " + got.error().message();
  std::string text;
  for (const appData& app : *got) text += app.Name + "=" + app.Version + ";";
  return text;
}

TEST(UpdateList, ReadsAlikeWhateverTheReadSizes) {
  // With the 24 bytes before it, this run puts the bad byte at offset 20024, past 16 KiB (16384).
  // The variant cut to 9000 characters puts it at 9024, before that mark. The leading # makes the
  // run a YAML comment.
  const std::string later(20000, '#');
  struct Case {
    const char* name;
    std::string yaml;
    std::string expected;
  };
  // Bad bytes after the end of the first document must not change the outcome, while the same
  // kinds of bytes inside it must fail. The text with the NUL gives its length, 24 + 2 = 26,
  // because building a string from the bare literal would stop at the NUL. A \x escape takes in
  // all hex digits that follow it, so the letter after one must not be a to f unless the literal
  // is split there.
  const Case cases[] = {
      {"control character in a later document",
       "POS-01: [{name: a}]\n---\n\x01\n", "a=;"},
      {"invalid UTF-8 in a later document", "POS-01: [{name: a}]\n---\n\xff",
       "a=;"},
      {"end marker, then junk", "POS-01: [{name: a}]\n...\n\x01\xff[", "a=;"},
      {"flow document, then a later one", "{POS-01: [{name: b}]}\n--- \x02",
       "b=;"},
      {"bad byte inside the first document", "POS-01: [{name: a\x01}]\n",
       "error: yaml: byte 17: control characters are not allowed"},
      {"bad byte in a later document past 16 KiB",
       "POS-01: [{name: a}]\n---\n" + later + "\x01\n", "a=;"},
      {"bad byte in a later document before 16 KiB",
       "POS-01: [{name: a}]\n---\n" + later.substr(0, 9000) + "\x01\n", "a=;"},
      {"syntax error in the first document", "POS-01: [{name: a}\n",
       "error: yaml: line 2, column 1: did not find expected ',' or ']'"},
      {"characters of two, three and four bytes",
       "POS-01: [{name: \"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}]\n",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80=;"},
      // Each kind of byte libyaml refuses, after the first document.
      {"DEL in a later document", "POS-01: [{name: a}]\n---\n\x7F\n", "a=;"},
      {"NUL in a later document",
       std::string("POS-01: [{name: a}]\n---\n\0\n", 26), "a=;"},
      {"overlong form in a later document",
       "POS-01: [{name: a}]\n---\n\xC0\x80\n", "a=;"},
      {"surrogate in a later document",
       "POS-01: [{name: a}]\n---\n\xED\xA0\x80\n", "a=;"},
      {"U+FFFE in a later document", "POS-01: [{name: a}]\n---\n\xEF\xBF\xBE\n",
       "a=;"},
      {"beyond U+10FFFF in a later document",
       "POS-01: [{name: a}]\n---\n\xF4\x90\x80\x80\n", "a=;"},
      {"lone continuation byte in a later document",
       "POS-01: [{name: a}]\n---\n\x80\n", "a=;"},
      {"character cut off at the end", "POS-01: [{name: a}]\n---\n\xE2\x82",
       "a=;"},
      // The same bytes amid long runs of plain text, which are checked
      // several bytes at a time.
      {"DEL amid text in a later document",
       "POS-01: [{name: a}]\n---\nabcdefghijklmnop\x7Fqrstuvwxyzabcdef\n",
       "a=;"},
      {"control character amid text in a later document",
       "POS-01: [{name: a}]\n---\nabcdefghijklmnop\x1Fqrstuvwxyzabcdef\n",
       "a=;"},
      {"high byte amid text in a later document",
       "POS-01: [{name: a}]\n---\nabcdefghijklmnop\xFFqrstuvwxyzabcdef\n",
       "a=;"},
      {"DEL amid a name in the first document",
       "POS-01: [{name: abcdefghijklmnop\x7Fqrstuvwxyz}]\n",
       "error: yaml: byte 32: control characters are not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole text is on offer in one read first. EXPECT lets the loops below run even if this
    // differs, which shows whether the pieces matter.
    EXPECT_EQ(outcomeText(pick(c.yaml, "POS-01", c.yaml.size())), c.expected);
    // Small sizes from 1 up to 80, or to the length of a shorter text, cut document markers, line
    // ends and characters of several bytes at many different places. The cap keeps the 9000 and
    // 20000 character cases from running once per byte.
    const std::size_t largest = std::min<std::size_t>(c.yaml.size(), 80);
    for (std::size_t chunk = 1; chunk <= largest; ++chunk) {
      // A mismatch ends the whole test, so one fault isn't repeated for each remaining size and
      // case.
      ASSERT_EQ(outcomeText(pick(c.yaml, "POS-01", chunk)), c.expected)
          << "pieces of " << chunk;
    }
    // Sizes at and next to 4 KiB and 16 KiB, where a block boundary could matter. They make a
    // difference for the two long texts: pieces of 16384 split the 20026 bytes into 16384 and
    // 3642, if the reader's buffer has that much room. The short texts fit into one piece.
    for (std::size_t chunk : {4095u, 4096u, 16383u, 16384u, 16385u}) {
      ASSERT_EQ(outcomeText(pick(c.yaml, "POS-01", chunk)), c.expected)
          << "pieces of " << chunk;
    }
  }
}

TEST(UpdateList, DeepNestingIsRefused) {
  // The brackets are balanced, so the text is valid YAML and depth is the one reason to refuse it.
  // They sit under `extra`, a key whose value is dropped, which shows that the limit holds for
  // ignored values too.
  const std::string deep =
      "POS-01: [{name: a, extra: " + std::string(5000, '[') +
      std::string(5000, ']') + "}]\n";
  auto got = pick(deep, "POS-01");
  ASSERT_FALSE(got.has_value());
  // Looks for a part of the message, so the position and the rest of the wording are left open.
  EXPECT_NE(got.error().message().find("too deeply nested"), std::string::npos)
      << got.error().message();
}

TEST(UpdateList, AliasesAreNeverExpanded) {
  // Ten levels of ten aliases each: 10^10 nodes if expanded.
  std::string yaml =
      "X:\n  - name: a\n    l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level is a list of ten aliases to the level before: level 1 is `l1: &l1 [*l0, *l0, ...]`.
  // The levels are keys of an item under X, so they are anchored in another host's entry and have
  // to be kept for the alias to l9 below.
  for (int level = 1; level < 10; ++level) {
    const std::string prev = "*l" + std::to_string(level - 1);
    yaml +=
        "    l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    for (int k = 0; k < 10; ++k) yaml += (k ? ", " : "") + prev;
    yaml += "]\n";
  }
  // The host's list refers to the top level from an ignored key, so the reader has to accept the
  // alias without walking through what it stands for.
  yaml += "POS-01:\n  - {name: b, extra: *l9}\n  - &item {name: c}\n";
  // Aliases used as items count as items of their own. With the two written out above, the list
  // has 2 + 1000 = 1002 entries, and the last is a copy of `c`.
  for (int k = 0; k < 1000; ++k) yaml += "  - *item\n";
  auto got = pick(yaml, "POS-01");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 1002u);
  // The parentheses around the value are needed: the preprocessor would take the comma inside the
  // braces as one between macro arguments.
  EXPECT_EQ(got->front(), (appData{"b", ""}));
  EXPECT_EQ(got->back(), (appData{"c", ""}));
}

TEST(UpdateList, HostNameFailureComesAfterDecoding) {
  // A Result that holds an error stands for a host name that could not be had.
  const Result<std::string> noHost = std::unexpected(Error("no host name"));
  // This document has no flaw, so the missing host name is what remains to be reported, although
  // the list has an "All" entry that could have been used.
  ChunkedFile good(kFleet, 4096);
  auto got = pickHostList(good, noHost);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "no host name");

  // Here both the document and the host name fail, and the document's error must win.
  ChunkedFile bad("- a\n", 4096);
  got = pickHostList(bad, noHost);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "yaml: line 1, column 1: expected a mapping of host names, found "
            "a list");
}

TEST(UpdateList, HostNamedAllGetsBothLists) {
  ChunkedFile file("All: [{name: a, version: v1}]\n", 4096);
  // Calls the reader directly, because pickHostList() returns one list and would hide whether both
  // fields were filled.
  auto lists = readHostLists(file, "All");
  ASSERT_TRUE(lists.has_value()) << lists.error().message();
  const requiredApps expected{{"a", "v1"}};
  // An empty optional is unequal to any list, so this also fails when the entry was not found.
  EXPECT_EQ(lists->host, expected);
  EXPECT_EQ(lists->all, expected);
}

TEST(UpdateList, ReadFailureIsTheFilesError) {
  // The 20 bytes form a complete document on their own, so the error can come from nowhere but the
  // read that follows them. With pieces of 4 and enough room in the buffer, that is the sixth
  // read.
  ChunkedFile file("POS-01:\n  - name: a\n", 4, "connection reset");
  auto got = pickHostList(file, std::string("POS-01"));
  ASSERT_FALSE(got.has_value());
  // The text must arrive as the file gave it, without the "yaml:" prefix that flaws of the
  // document carry.
  EXPECT_EQ(got.error().message(), "connection reset");
}

TEST(UpdateList, GetRequireAppsOpensReadsAndCloses) {
  test::ScopedTempDir dir;
  const auto path = dir.path() / "update.yaml";
  // The version is left without quotes, so a reading as a number, which would give 1.1, would show
  // up in the comparison below.
  test::writeFile(path, "All: [{name: integr-one, version: 1.10}]\n");
  uniFilerInput input;
  input.fileName = path.string();
  auto got = getRequireApps(input);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (requiredApps{{"integr-one", "1.10"}}));

  // A missing list is reported, not created.
  input.fileName = (dir.path() / "missing.yaml").string();
  got = getRequireApps(input);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "opening a file, error: " + test::missingFileText());
  // Catches an open that creates the file it can't find, which the error text alone would not rule
  // out.
  EXPECT_FALSE(std::filesystem::exists(input.fileName));
}

}  // namespace
}  // namespace vorlo
