// Request bodies as the front end reads them.
#include "service/https/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vorlo::service
