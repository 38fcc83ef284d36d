// Nesting checks of JSON texts from outside the service.
#include "service/store/json_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlo::service {
namespace {

TEST(JsonChecksTest, NestingIsCountedOutsideStringsOnly) {
  struct Case {
    std::string text;
    bool tooDeep;
  };
  // The limit itself is allowed: 64 open brackets pass and the 65th fails, closed or not. The two
  // string cases hold 100 brackets at a real depth of 1; in the second an escaped quote comes
  // first and must not end the string.
  const std::vector<Case> cases = {
      {std::string(64, '[') + std::string(64, ']'), false},
      {std::string(65, '[') + std::string(65, ']'), true},
      {std::string(65, '['), true},  // need not be valid JSON
      {"[\"" + std::string(100, '[') + "\"]", false},
      {"[\"\\\"" + std::string(100, '{') + "\"]", false},
      {R"({"a":{"b":[1,{"c":2}]}})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nestedDeeperThan(c.text), c.tooDeep) << c.text.substr(0, 20);
  }
  // Three levels against a limit of 2 show that the argument replaces the default.
  EXPECT_TRUE(nestedDeeperThan("[[[]]]", 2));
  EXPECT_TRUE(parseBoundedJson(R"({"a":[1]})"));
  EXPECT_FALSE(parseBoundedJson("{"));
  EXPECT_FALSE(parseBoundedJson(std::string(65, '[') + std::string(65, ']')));
}

}  // namespace
}  // namespace vorlo::service
