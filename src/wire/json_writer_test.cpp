/*
 * Drives a JsonWriter call by call and compares the exact text it appends to the caller's string,
 * so commas, escapes and left-out members are checked together.
 */
#include "wire/json_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlo {
namespace {

TEST(JsonWriter, MembersValuesAndCommas) {
  std::string out;
  JsonWriter json(out);
  json.open('{');
  json.key("name").text("a\"b</script>");
  json.key("count").number(18446744073709551615ULL);
  json.key("code").integer(-404);
  json.key("ok").boolean(false);
  json.textIfSet("missing", "");
  json.textsIfSet("none", {});
  json.key("list").texts({"x", "y"});
  json.key("nested").open('[');
  json.open('{');
  json.close('}');
  json.raw("null");
  json.close(']');
  json.close('}');
  EXPECT_EQ(out,
            R"({"name":"a\"b\u003c/script\u003e","count":18446744073709551615,)"
            R"("code":-404,"ok":false,"list":["x","y"],"nested":[{},null]})");
}

TEST(JsonWriter, TheDocumentMayBeTakenBetweenValues) {
  std::string out;
  JsonWriter json(out);
  json.open('[');
  json.number(1);
  std::string first = std::move(out);
  // A moved-from string has unspecified contents, so it is emptied explicitly. The pieces are then
  // "[1" and ",2]": the comma before 2 has to come from the writer's own state.
  out.clear();
  json.number(2);
  json.close(']');
  EXPECT_EQ(first + out, "[1,2]");
}

}  // namespace
}  // namespace vorlo
