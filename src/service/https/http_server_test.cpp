// Request bodies as the front end reads them.
#include "service/https/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace vorlo::service {
namespace {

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

// What a request's method or path puts into the service log: no byte that a
// terminal acts on and no line break of any kind passes raw.
TEST(LoggableTest, EscapesWhatCouldForgeOrHideLines) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api/v1/info", "/api/v1/info"},
      {"GE\x1b[2KT\r", "GE\\x1b[2KT\\x0d"},
      {"a\bb\x7f\n", "a\\x08b\\x7f\\x0a"},
      {"c1\xc2\x85\xc2\x9b", "c1\\u0085\\u009b"},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029"},
      {"bad\xff\xc3(\xed\xa0\x80", "bad\\xff\\xc3(\\xed\\xa0\\x80"},
      {"\\x41 stays apart", "\\\\x41 stays apart"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {std::string("nul\0", 4), "nul\\x00"},
  };
  for (const auto& [raw, shown] : cases) {
    EXPECT_EQ(loggable(raw), shown) << raw;
  }
}

// The fields of an instant in UTC, as the C library's gmtime gives them.
TEST(UtcFieldsTest, AsTheCLibraryHasThem) {
  for (const std::time_t when :
       {std::time_t{0}, std::time_t{951782400} /* 2000-02-29 */,
        std::time_t{1709251199} /* 2024-02-29T23:59:59 */,
        std::time_t{1735689599} /* 2024-12-31T23:59:59 */,
        std::time_t{4102444800} /* 2100-01-01 */, std::time_t{-86401}}) {
    SCOPED_TRACE(when);
    std::tm expected{};
    ASSERT_NE(gmtime_r(&when, &expected), nullptr);
    const std::tm fields = utcFields(when);
    EXPECT_EQ(fields.tm_year, expected.tm_year);
    EXPECT_EQ(fields.tm_mon, expected.tm_mon);
    EXPECT_EQ(fields.tm_mday, expected.tm_mday);
    EXPECT_EQ(fields.tm_hour, expected.tm_hour);
    EXPECT_EQ(fields.tm_min, expected.tm_min);
    EXPECT_EQ(fields.tm_sec, expected.tm_sec);
    EXPECT_EQ(fields.tm_wday, expected.tm_wday);
    EXPECT_EQ(fields.tm_yday, expected.tm_yday);
  }
}

}  // namespace
}  // namespace vorlo::service
