/*
 * Pins down the two readings of a version text and the choice built on them, mostly through tables
 * of texts and expected values. One reading gives three clamped parts, the other a single wrapping
 * order value, and they differ on purpose for texts such as "V1.2.3" and "vv1.2.3". Where callers
 * depend on identity, for the shared latest record and the shared error, the tests compare the
 * object itself and not just its contents.
 */
#include "update/versions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace vorlo {
namespace {

using ::testing::ElementsAre;

TEST(ParseVersionToIntTest, ReadsThreeParts) {
  struct Case {
    const char* text;
    intVersion want;
    const char* printed;
  };
  // Leading small v's are all dropped, but a capital V stays and makes the first part unreadable,
  // so "V1" reads 0. A suffix spoils its whole part: "3-beta" reads 0, not 3. A fourth part is
  // ignored, a sign without digits reads 0, and values beyond 32 bits stop at the nearest limit.
  const Case cases[] = {
      {"v1.2.3", {1, 2, 3}, "v1.2.3"},
      {"1.2.3", {1, 2, 3}, "v1.2.3"},
      {"vv1.2.3", {1, 2, 3}, "v1.2.3"},
      {"V1.2.3", {0, 2, 3}, "v0.2.3"},
      {"1.2.3.4", {1, 2, 3}, "v1.2.3"},
      {"1.2.3-beta", {1, 2, 0}, "v1.2.0"},
      {"1.02.003", {1, 2, 3}, "v1.2.3"},
      {"0.0.0", {0, 0, 0}, "v0.0.0"},
      // Fewer than three parts: the missing ones read as 0.
      {"7", {7, 0, 0}, "v7.0.0"},
      {"1.2", {1, 2, 0}, "v1.2.0"},
      {"v", {0, 0, 0}, "v0.0.0"},
      {"...", {0, 0, 0}, "v0.0.0"},
      // Signs, spaces and the 32-bit limits.
      {"+1.-2.3", {1, -2, 3}, "v1.-2.3"},
      {" 1.2 .3", {0, 0, 3}, "v0.0.3"},
      {"-.+.1", {0, 0, 1}, "v0.0.1"},
      {"2147483648.-2147483649.99999999999999999999",
       {2147483647, -2147483648, 2147483647},
       "v2147483647.-2147483648.2147483647"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const versionRef got = parseVersionToInt(c.text);
    ASSERT_NE(got, nullptr);
    // Texts such as "v" and "0.0.0" have the same numbers as the latest record, yet must not be
    // that record: only an empty text may give it.
    EXPECT_NE(got, latestVersion());
    EXPECT_EQ(got->major, c.want.major);
    EXPECT_EQ(got->minor, c.want.minor);
    EXPECT_EQ(got->patch, c.want.patch);
    EXPECT_EQ(got->String(), c.printed);
  }
}

TEST(ParseVersionToIntTest, EmptyTextIsTheSharedLatestRecord) {
  const versionRef first = parseVersionToInt("");
  EXPECT_EQ(first, latestVersion());
  EXPECT_EQ(parseVersionToInt(""), first);
  EXPECT_EQ(first->String(), "v0.0.0");

  // Equals cannot tell a real 0.0.0 from the latest record, so code that needs the difference has
  // to compare pointers.
  const versionRef zero = parseVersionToInt("0.0.0");
  EXPECT_NE(zero, latestVersion());
  EXPECT_TRUE(zero->Equals(*latestVersion()));
  // Each parse of a non-empty text makes a new record, so even equal texts give different
  // pointers.
  EXPECT_NE(parseVersionToInt("1.2.3"), parseVersionToInt("1.2.3"));
}

TEST(VersionsTest, ErrorNoVersionIsOneValue) {
  EXPECT_EQ(errorNoVersion().message(), "there is no such version");
  EXPECT_TRUE(errorNoVersion().sameAs(errorNoVersion()));
}

TEST(VerStringToIntTest, OrderValues) {
  struct Case {
    const char* text;
    std::int32_t want;
  };
  // Here just one leading v or V is dropped, so "vv1.2.3" loses its first part and gives 2 * 1000
  // + 3 = 2003. A part of 1000 or more carries into the next: "1.1000.0" equals 2.0.0.
  // "2147.483.648" makes 2147483648, one past the signed maximum, and wraps to the minimum.
  const Case cases[] = {
      {"v1.2.3", 1002003},
      {"V1.2.3", 1002003},
      {"1", 1000000},
      {"1.2", 1002000},
      {"", 0},
      {"1.2.3.4", 1002003004},
      {"vv1.2.3", 2003},
      {"2147.483.648", -2147483648},
      {"2146.999.999", 2146999999},
      {"1.1000.0", 2000000},
      {"1.2.3-beta", 1002000},
      {"-1.0.0", -1000000},
      // Five parts: the fifth from the right weighs 1000^4 modulo 2^32.
      {"1.0.0.0.0", -727379968},
      {"1.0.0.0.0.0", -1530494976},
      // A clamped part still wraps without fault.
      {"99999999999.0.0", -1000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(verStringToInt(c.text), c.want);
  }
}

TEST(SortStringListByVersionTest, SortsByValueNotText) {
  // As text, v1.10.0 would come before v1.2.0. The last entry has a wrapped, negative order value
  // and therefore moves to the front.
  std::vector<std::string> list = {"v1.10.0", "v1.9.0", "v1.2.0",
                                   "2147.483.648"};
  std::vector<std::string>& sorted = SortStringListByVersion(list);
  EXPECT_EQ(&sorted, &list);
  EXPECT_THAT(list, ElementsAre("2147.483.648", "v1.2.0", "v1.9.0", "v1.10.0"));

  // Equal values may come in either order.
  std::vector<std::string> equal = {"2.0.0", "1.1000.0", "1.0.0"};
  // Both "2.0.0" and "1.1000.0" have the value 2000000, so only the place of "1.0.0" is certain.
  SortStringListByVersion(equal);
  EXPECT_EQ(equal[0], "1.0.0");
  EXPECT_THAT((std::vector<std::string>{equal[1], equal[2]}),
              ::testing::UnorderedElementsAre("2.0.0", "1.1000.0"));
}

TEST(SortStringListByVersionTest, LargeShuffledListComesOutAscending) {
  std::vector<std::string> list;
  // The last part runs past 999 and carries over: i = 1999 gives v10.4.1999 with the value
  // 10005999, the same as v10.5.999 would have.
  for (int i = 0; i < 2000; ++i) {
    list.push_back("v" + std::to_string(i % 13) + "." + std::to_string(i % 7) +
                   "." + std::to_string(i));
  }
  // The fixed seed makes the input order repeatable from run to run.
  std::shuffle(list.begin(), list.end(), std::mt19937(7));
  SortStringListByVersion(list);
  EXPECT_TRUE(std::ranges::is_sorted(
      list, {}, [](const std::string& s) { return verStringToInt(s); }));
  EXPECT_EQ(list.size(), 2000u);
}

TEST(ChooseVersionTest, Choices) {
  struct Case {
    std::vector<std::string> list;
    const char* request;
    bool found;
    intVersion want;
  };
  const std::vector<std::string> three = {"v1.0.0", "v2.0.0", "v1.5.0"};
  // A request must match a build name exactly. "1.5.0" and "V1.5.0" have the same order value as
  // "v1.5.0" but are not found.
  const Case cases[] = {
      {three, "", true, {2, 0, 0}}, {three, "v1.5.0", true, {1, 5, 0}},
      {three, "1.5.0", false, {}},  {three, "V1.5.0", false, {}},
      {{}, "", false, {}},          {{}, "v1.0.0", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // The choice sorts its argument in place, so it works on a copy; the order is checked even
    // when nothing is found.
    std::vector<std::string> list = c.list;
    Result<versionRef> got = chooseVersion(list, c.request);
    EXPECT_TRUE(std::ranges::is_sorted(
        list, {}, [](const std::string& s) { return verStringToInt(s); }));
    if (!c.found) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().sameAs(errorNoVersion()));
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE((*got)->Equals(c.want)) << (*got)->String();
  }
}

// A list holding one empty name is not an empty list: that name is chosen and parses to the shared
// latest record, not to an error.
TEST(ChooseVersionTest, OnlyAnEmptyNameGivesLatestVersion) {
  std::vector<std::string> list = {""};
  Result<versionRef> got = chooseVersion(list, "");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, latestVersion());
}

}  // namespace
}  // namespace vorlo
