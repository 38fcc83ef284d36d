/*
 * Checks the JSON reader and writer by exact text: each table row is read as a configuration,
 * written back and compared with the wanted string, so key order, number forms and escapes are all
 * tested at once. Number printing is also tested on its own, without a text being read first.
 * Refusals are checked through the reader's error messages. The last test passes parsed objects
 * through applyConfigCorrections and compares their written form, which ties the correction rows
 * to the same reader and writer.
 */
#include "update/config_json.h"

#include <gtest/gtest.h>

#include <string>

#include "update/correction.h"

namespace vorlo {
namespace {

// Reads `text` as a configuration and writes it back.
std::string rewrite(std::string_view text) {
  // A failed read is returned as text, so a table row that unexpectedly fails shows the reader's
  // reason in the comparison instead of ending the test.
  Result<JsonObject> object = readConfigObject(text);
  if (!object) return "error: " + object.error().message();
  return writeConfigJson(*object);
}

TEST(FormatJsonNumberTest, EcmaScriptForms) {
  struct Case {
    double number;
    const char* want;
  };
  // The rows sit on the edges of each form. 1e-6 is still plain while 1.5e-7 takes an exponent,
  // and 123456789012345680000 has 21 digits and stays plain while 1e21 does not. The sum 0.1 + 0.2
  // needs 17 digits to read back as the same double, and negative zero loses its sign.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {30, "30"},
      {1.5, "1.5"},
      {-1.5, "-1.5"},
      {1000, "1000"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {1.5e-7, "1.5e-7"},
      {1e-7, "1e-7"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.25e22, "1.25e+22"},
      {9007199254740992.0, "9007199254740992"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatJsonNumber(c.number), c.want);
  }
}

TEST(ConfigJsonTest, Rewrites) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Byte order puts "B" (0x42) before "_" (0x5F) and "a" (0x61). The edge row 9007199254740993 is
  // 2^53 + 1, which a double would round to 9007199254740992, so it passes only if its digits were
  // kept. 1.0e25 is no integer literal, so it goes through the double and comes out as 1e+25.
  const Case cases[] = {
      // Sorted by bytes at every level, compact, arrays keep their order.
      {R"( { "b" : 1, "a" : { "z" : [3, {"y":1,"x":2}], "Z": null },
            "B": true, "_": false } )",
       R"({"B":true,"_":false,"a":{"Z":null,"z":[3,{"x":2,"y":1}]},"b":1})"},
      // Shortest number forms.
      {R"({"a":1.50,"b":1e3,"c":30,"d":-0,"e":1E-7,"f":0.0000010,"g":1e21})",
       R"({"a":1.5,"b":1000,"c":30,"d":0,"e":1e-7,"f":0.000001,"g":1e+21})"},
      // Integers beyond 2^53 keep their digits; 2^53 itself is exact.
      {R"({"id":1234567890123456789,"big":1234567890123456789012345,)"
       R"("neg":-9223372036854775808,"max":18446744073709551615,)"
       R"("edge":9007199254740993,"exact":9007199254740992,"f":1.0e25})",
       R"({"big":1234567890123456789012345,"edge":9007199254740993,)"
       R"("exact":9007199254740992,"f":1e+25,"id":1234567890123456789,)"
       R"("max":18446744073709551615,"neg":-9223372036854775808})"},
      // Escapes: <, >, & and the line separators; others as JSON needs.
      {R"({"k<&>":"a<b>&c","q":"\"\\\/\n\u0001\u2028\u2029é"})",
       R"({"k\u003c\u0026\u003e":"a\u003cb\u003e\u0026c",)"
       R"("q":"\"\\/\n\u0001\u2028\u2029é"})"},
      // Only the first value counts; the rest of the text is ignored.
      {R"({"a":1} {"b":2} trailing garbage)", R"({"a":1})"},
      {"{}", "{}"},
      // A repeated key keeps its last value.
      {R"({"a":1,"a":2})", R"({"a":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(rewrite(c.in), c.want);
  }
}

TEST(ConfigJsonTest, RefusesWhatIsNotAnObject) {
  struct Case {
    const char* in;
    const char* wantPart;
  };
  // "12 {}" fails although an object follows, because the first value alone decides. 1e400 is
  // beyond the range of a double and has to be an error, not an infinity that JSON cannot express.
  const Case cases[] = {
      {"", "unexpected end of input"},
      {"   ", "unexpected end of input"},
      {"{\"a\":", "unexpected end of input"},
      {"not json", "syntax error"},
      {"null", "the configuration is null, not a JSON object"},
      {"[1,2]", "the configuration is an array, not a JSON object"},
      {"\"text\"", "the configuration is a string, not a JSON object"},
      {"12 {}", "the configuration is a number, not a JSON object"},
      {"{\"n\":1e400}", "number overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<JsonObject> got = readConfigObject(c.in);
    // error() may be asked only of a failed result, so a read that succeeds must end the test
    // here.
    ASSERT_FALSE(got.has_value());
    // A part of the message is enough, because the reader puts its own position and context around
    // it.
    EXPECT_NE(got.error().message().find(c.wantPart), std::string::npos)
        << got.error().message();
  }
}

TEST(ConfigJsonTest, DeepNestingIsRefusedNotCrashed) {
  // 200000 arrays inside each other would exhaust the stack of a reader or destructor that
  // recurses without a limit. The brackets are balanced, so depth is the one reason to refuse this
  // text.
  const std::string deep =
      "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  Result<JsonObject> got = readConfigObject(deep);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "exceeded max depth");

  // Nesting as deep as the limit allows still reads and writes.
  const std::string allowed =
      "{\"a\":" + std::string(998, '[') + std::string(998, ']') + "}";
  Result<JsonObject> read = readConfigObject(allowed);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // With the outer object, the 998 arrays make 999 nested containers. The text is already compact
  // and has one key, so writing must give it back unchanged.
  EXPECT_EQ(writeConfigJson(*read), allowed);
}

TEST(ApplyConfigCorrectionsTest, RowsByName) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  // The second row has logRotateMaxFiles as a string and logLevel as an object, and both are
  // replaced whole. In the third, logLevel stays "INFO" because the zindel-ms settings do not
  // include that key. "Zindel-ms" with a capital matches no row, so its keys come out sorted but
  // otherwise as they were.
  const Case cases[] = {
      {"tarko-integration", R"({"port":8080,"name":"x"})",
       R"({"logFormat":"JSON","logLevel":"DEBUG","logRotateBytes":50000000,)"
       R"("logRotateDuration":30,"logRotateMaxFiles":3,"logTarget":"FILE",)"
       R"("name":"x","port":8080})"},
      // Wrong types are replaced; a key differing in case stays beside.
      {"tarko-integration",
       R"({"logRotateMaxFiles":"5","LogLevel":"WARN","logLevel":{"a":1}})",
       R"({"LogLevel":"WARN","logFormat":"JSON","logLevel":"DEBUG",)"
       R"("logRotateBytes":50000000,"logRotateDuration":30,)"
       R"("logRotateMaxFiles":3,"logTarget":"FILE"})"},
      {"zindel-ms", R"({"logLevel":"INFO","logRotateBytes":1.5})",
       R"({"logLevel":"INFO","logRotateBytes":100000000,)"
       R"("logRotateDuration":30,"logRotateMaxFiles":10})"},
      {"Zindel-ms", R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {"pay", R"({"logLevel":"INFO"})", R"({"logLevel":"INFO"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<JsonObject> params = readConfigObject(c.in);
    ASSERT_TRUE(params.has_value());
    // The object is changed in place, so the comparison below sees both the corrected keys and
    // those left alone.
    applyConfigCorrections(c.name, *params);
    EXPECT_EQ(writeConfigJson(*params), c.want);
  }
}

}  // namespace
}  // namespace vorlo
