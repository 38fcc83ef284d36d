/*
 * Checks the JSON readers and writers of the records by exact text on the way out and by field
 * values on the way in. Tables of cases hold the rules on key order, escapes, letter case, number
 * ranges and wrong types, and the case's name or body is printed when it fails. Reader cases start
 * from a fresh response, so a value left by an earlier case cannot hide a field that was not read.
 * ASSERT guards the optionals that are dereferenced afterwards, while EXPECT lets the remaining
 * checks run.
 */
#include "wire/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>
#include <string>

namespace vorlo {
namespace {

using ::testing::HasSubstr;

// One request and the complete text expected for it, including the final line feed.
struct WriteCase {
  const char* name;
  InstallerRequest request;
  std::string json;
};

// Invalid input gives one U+FFFD per byte, not one per broken sequence: the cut-off e2 82 gives
// two, the surrogate ed a0 80 three and f4 90 80 80 four. The control character case passes a
// length of 4 because its first byte is NUL and would otherwise end the string; 0x7f comes out
// unescaped.
TEST(WriteRequestJson, KeyOrderEmptyFieldsAndEscapes) {
  const WriteCase cases[] = {
      {"all fields in record order",
       {"svc", "v1.2.3", "{}", true},
       "{\"entity\":\"svc\",\"version\":\"v1.2.3\",\"config\":\"{}\","
       "\"restartService\":true}\n"},
      {"empty fields left out",
       {"svc", "", "", false},
       "{\"entity\":\"svc\"}\n"},
      {"nothing set", {}, "{}\n"},
      {"version without entity",
       {"", "v2", "", false},
       "{\"version\":\"v2\"}\n"},
      {"markup characters",
       {"a<b>c&d", "", "", false},
       "{\"entity\":\"a\\u003cb\\u003ec\\u0026d\"}\n"},
      {"quotes, backslash and short escapes",
       {"\"\\\b\f\n\r\t", "", "", false},
       "{\"entity\":\"\\\"\\\\\\b\\f\\n\\r\\t\"}\n"},
      {"other control characters",
       {std::string("\x00\x01\x1f\x7f", 4), "", "", false},
       "{\"entity\":\"\\u0000\\u0001\\u001f\x7f\"}\n"},
      {"line and paragraph separators",
       {"a\u2028b\u2029c", "", "", false},
       "{\"entity\":\"a\\u2028b\\u2029c\"}\n"},
      {"valid multibyte text kept",
       {"Grüße €𝄞", "", "", false},
       "{\"entity\":\"Grüße €𝄞\"}\n"},
      {"invalid bytes replaced one by one",
       {"a\xff\xfe"
        "b",
        "", "", false},
       "{\"entity\":\"a\uFFFD\uFFFDb\"}\n"},
      {"cut-off sequence, overlong form and surrogate",
       {"\xe2\x82|\xc0\xaf|\xed\xa0\x80", "", "", false},
       "{\"entity\":\"\uFFFD\uFFFD|\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD\"}\n"},
      {"code point above U+10FFFF",
       {"\xf4\x90\x80\x80", "", "", false},
       "{\"entity\":\"\uFFFD\uFFFD\uFFFD\uFFFD\"}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writeRequestJson(c.request), c.json) << c.name;
  }
}

TEST(WriteRequestJson, ConfigSurvivesTheRoundTrip) {
  // A configuration is a JSON text carried as one JSON string.
  const std::string config = R"({"url":"a?b=1&c=<2>","note":"x"})";
  const std::string json = writeRequestJson({"svc", "v1", config, false});
  EXPECT_THAT(json, HasSubstr("\\u0026c=\\u003c2\\u003e"));
  InstallerResponse response;
  // The text comes back through a reply, since the readers take replies and not requests.
  // quoteJsonString supplies the surrounding quotes as well as the escapes, so its result is
  // placed directly after the colon.
  ASSERT_TRUE(readResponseJson(
      R"({"data":{"config":)" + quoteJsonString(config) + "}}", response));
  ASSERT_TRUE(response.InstallerData);
  EXPECT_EQ(response.InstallerData->Config, config);
}

// The body also carries an unknown key with a nested value, which must be skipped without an error
// because the readers look up only the keys they need.
TEST(ReadResponseJson, ReadsEveryField) {
  const std::string body = R"({
    "httpCode": 200, "dateTime": "2022-08-30T10:25:00Z", "status": "OK",
    "message": "done", "unknown": {"x": [1, 2]},
    "data": {
      "builds": ["v1.0.0", null, "v1.1.0"], "config": "{\"a\":1}",
      "logs": ["a.log"], "readme": "r", "description": "d", "version": "v3",
      "integrations": [
        {"name": "one", "binaryName": "one.exe", "status": "running",
         "version": "v1.0.0", "directory": "C:\\one", "config": "{}"},
        {"name": "two"}
      ]
    }
  })";
  InstallerResponse r;
  ASSERT_TRUE(readResponseJson(body, r));
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_EQ(r.DateTime, "2022-08-30T10:25:00Z");
  EXPECT_EQ(r.Status, "OK");
  EXPECT_EQ(r.Message, "done");
  ASSERT_TRUE(r.InstallerData);
  const InstallerData& d = *r.InstallerData;
  // A null among the builds reads as an empty string instead of being dropped, so the later
  // entries keep their positions.
  EXPECT_EQ(d.List, (std::vector<std::string>{"v1.0.0", "", "v1.1.0"}));
  // One level of quoting is removed and no more: the configuration stays JSON text and is not
  // parsed into an object.
  EXPECT_EQ(d.Config, "{\"a\":1}");
  EXPECT_EQ(d.Logs, std::vector<std::string>{"a.log"});
  EXPECT_EQ(d.Readme, "r");
  EXPECT_EQ(d.Description, "d");
  EXPECT_EQ(d.Version, "v3");
  ASSERT_TRUE(d.Integrations);
  ASSERT_EQ(d.Integrations->size(), 2u);
  const Integration& one = *d.Integrations->at(0);
  EXPECT_EQ(one.Name, "one");
  EXPECT_EQ(one.Filename, "one.exe");
  EXPECT_EQ(one.Status, "running");
  EXPECT_EQ(one.Version, "v1.0.0");
  EXPECT_EQ(one.WorkingDir, "C:\\one");
  EXPECT_EQ(one.Config, "{}");
  EXPECT_EQ(d.Integrations->at(1)->Name, "two");
  // The second integration has only a name; its missing keys leave the default empty strings and
  // do not fail the read.
  EXPECT_EQ(d.Integrations->at(1)->Version, "");
}

// What one field reads as from a given body.
struct ReadCase {
  const char* body;
  bool ok;
  std::string message;  // the field read, when ok
};

// Reads each body and checks whether it reads and, if so, its message.
void expectReads(std::span<const ReadCase> cases) {
  for (const auto& c : cases) {
    InstallerResponse r;
    const Status read = readResponseJson(c.body, r);
    EXPECT_EQ(read.has_value(), c.ok) << c.body;
    // The message is compared only after a successful read, so the empty message in the failing
    // cases is just a filler.
    if (read) {
      EXPECT_EQ(r.Message, c.message) << c.body;
    }
  }
}

// An exact key ends the search at once, which is why "message" wins both before and after
// "Message". Without an exact key the search runs on and keeps the latest match, so "MESSAGE"
// followed by "Message" gives "c".
TEST(ReadResponseJson, KeysMatchWithoutCaseExactWinning) {
  const ReadCase cases[] = {
      {R"({"MESSAGE":"a"})", true, "a"},
      {R"({"Message":"a","message":"b"})", true, "b"},
      {R"({"message":"b","Message":"a"})", true, "b"},
      {R"({"MESSAGE":"a","Message":"c"})", true, "c"},  // the last one read
      {R"({"messages":"a"})", true, ""},
      {R"({"message":null})", true, ""},
      {R"({"message":1})", false, ""},
      {R"({"message":["a"]})", false, ""},
  };
  expectReads(cases);
}

// The failures come from two places: empty, malformed and cut-off bodies fail in the parser, while
// a list, a string or 42 parses and is then refused because it is not an object. A top-level null
// is accepted and leaves the response untouched.
TEST(ReadResponseJson, FirstValueOnly) {
  const ReadCase cases[] = {
      {"{\"message\":\"a\"}\n{\"message\":\"b\"}", true, "a"},
      {"  {\"message\":\"a\"} trailing garbage", true, "a"},
      {"{\"message\":\"a\"}}", true, "a"},
      {"null", true, ""},
      {"", false, ""},
      {"   \n", false, ""},
      {"not json", false, ""},
      {"{\"message\":\"a\"", false, ""},  // cut off
      {"[]", false, ""},
      {"\"text\"", false, ""},
      {"42", false, ""},
  };
  expectReads(cases);
}

// Non-negative numbers pass through the unsigned branch of the reader and negative ones through
// the signed branch, so both limits are tried with their neighbours. 18446744073709551616 is 2^64,
// too large for any integer type of the parser, and arrives as a fraction. 200.0 and 2e2 are
// refused too, although their values are whole: the notation decides, not the value.
TEST(ReadResponseJson, IntegerRangeAndTypes) {
  struct Case {
    const char* httpCode;
    bool ok;
    std::int32_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483647 - 1},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"18446744073709551616", false, 0},
      {"200.0", false, 0},
      {"2.5", false, 0},
      {"2e2", false, 0},
      {"\"200\"", false, 0},
      {"true", false, 0},
      {"null", true, 0},
  };
  for (const auto& c : cases) {
    const std::string body = std::string("{\"httpCode\":") + c.httpCode + "}";
    InstallerResponse r;
    const Status read = readResponseJson(body, r);
    EXPECT_EQ(read.has_value(), c.ok) << body;
    if (read) {
      EXPECT_EQ(r.StatusCode, c.value) << body;
    }
  }
}

// The bodies put the wrong value at increasing depth, down to a field of one integration, and the
// error must travel up through all the nested readers. A null integration is refused here, whereas
// a null build is accepted.
TEST(ReadResponseJson, WrongTypesInsideTheDataBlockFail) {
  const char* bodies[] = {
      R"({"data":"x"})",
      R"({"data":[]})",
      R"({"data":{"builds":"v1"}})",
      R"({"data":{"builds":[1]}})",
      R"({"data":{"version":1}})",
      R"({"data":{"integrations":{}}})",
      R"({"data":{"integrations":[null]}})",
      R"({"data":{"integrations":["one"]}})",
      R"({"data":{"integrations":[{"name":5}]}})",
      R"({"data":{"integrations":[{"directory":false}]}})",
  };
  for (const char* body : bodies) {
    InstallerResponse r;
    EXPECT_FALSE(readResponseJson(body, r)) << body;
  }
  InstallerResponse r;
  const Status read = readResponseJson(R"({"httpCode":"200"})", r);
  ASSERT_FALSE(read);
  // The text names the type found, the key as the reader asks for it and the type wanted, in that
  // order.
  EXPECT_EQ(read.error().message(),
            "cannot read a string as \"httpCode\", which must be a 32-bit "
            "integer");
}

// Two levels of absence are told apart: no data block, and a data block without a list. An empty
// list counts as present, so {"integrations":[]} gives a set optional of size 0, while a null
// gives an unset one.
TEST(ReadResponseJson, DataBlockAndIntegrationsAbsentOrPresent) {
  struct Case {
    const char* body;
    bool data;
    bool integrations;
    std::size_t count;
  };
  const Case cases[] = {
      {R"({"status":"OK"})", false, false, 0},
      {R"({"data":null})", false, false, 0},
      {R"({"data":{}})", true, false, 0},
      {R"({"Data":{"Integrations":null}})", true, false, 0},
      {R"({"data":{"integrations":[]}})", true, true, 0},
      {R"({"DATA":{"INTEGRATIONS":[{"NAME":"x"}]}})", true, true, 1},
  };
  for (const auto& c : cases) {
    InstallerResponse r;
    ASSERT_TRUE(readResponseJson(c.body, r)) << c.body;
    ASSERT_EQ(r.InstallerData.has_value(), c.data) << c.body;
    // Without a data block there is nothing further to look at, and the next check would
    // dereference an empty optional.
    if (!c.data) continue;
    ASSERT_EQ(r.InstallerData->Integrations.has_value(), c.integrations)
        << c.body;
    if (c.integrations) {
      EXPECT_EQ(r.InstallerData->Integrations->size(), c.count) << c.body;
    }
  }
  InstallerResponse r;
  ASSERT_TRUE(
      readResponseJson(R"({"data":{"integrations":[{"NAME":"x"}]}})", r));
  EXPECT_EQ(r.InstallerData->Integrations->at(0)->Name, "x");
}

// Bad bytes are replaced before the parser sees the body, so one stray byte does not cost the
// whole reply. The literal is split after \xff because a following b would be read as part of the
// hex escape.
TEST(ReadResponseJson, InvalidUtf8ReadsAsReplacement) {
  InstallerResponse r;
  ASSERT_TRUE(
      readResponseJson("{\"message\":\"a\xff"
                       "b\"}",
                       r));
  EXPECT_EQ(r.Message, "a\uFFFDb");
}

TEST(ReadErrorResponseJson, KeepsTheFieldsThatCouldBeRead) {
  InstallerErrorResponse e;
  const Status read = readErrorResponseJson(
      R"({"httpCode":"bad","status":"Not Found","dateTime":"t","message":"no such"})",
      e);
  // The bad httpCode still makes the call fail, so a caller has to look at the record as well as
  // the returned status to use what was read.
  EXPECT_FALSE(read);
  EXPECT_EQ(e.Status, "Not Found");
  EXPECT_EQ(e.Message, "no such");
  EXPECT_EQ(e.DateTime, "t");
  EXPECT_EQ(e.StatusCode, 0);

  InstallerErrorResponse cut;
  // A cut-off body fails in the parser, before any field is looked up. The status therefore stays
  // empty even though it stands complete in the text.
  EXPECT_FALSE(readErrorResponseJson(R"({"status":"x","message":)", cut));
  EXPECT_EQ(cut.Status, "");
}

TEST(WriteResponseJson, RoundTripsThroughTheReaders) {
  InstallerResponse response;
  response.StatusCode = 200;
  response.DateTime = "t";
  response.Status = "OK";
  InstallerData data;
  // Config, logs, readme and description stay unset here, as does the message of the envelope, and
  // the expected text must contain none of their keys.
  data.List = {"v1.0.0", "v1.1.0"};
  data.Version = "v9";
  auto one = std::make_shared<Integration>(
      Integration{"one", "one.exe", "running", "v1.0.0", "C:\\one", "{}"});
  data.Integrations = Integrations{one};
  response.InstallerData = data;
  const std::string json = writeResponseJson(response);
  EXPECT_EQ(json,
            R"({"httpCode":200,"dateTime":"t","status":"OK","data":{)"
            R"("builds":["v1.0.0","v1.1.0"],"version":"v9","integrations":[)"
            R"({"name":"one","binaryName":"one.exe","status":"running",)"
            R"("version":"v1.0.0","directory":"C:\\one","config":"{}"}]}})");
  InstallerResponse back;
  ASSERT_TRUE(readResponseJson(json, back));
  ASSERT_TRUE(back.InstallerData && back.InstallerData->Integrations);
  EXPECT_EQ(back.InstallerData->Integrations->at(0)->WorkingDir, "C:\\one");

  // Empty fields of the envelope that may be left out are.
  EXPECT_EQ(writeResponseJson({}),
            R"({"httpCode":0,"dateTime":"","status":""})");
  // The error writer keeps an empty message as "message":"", unlike the response writer, which
  // leaves the key out.
  EXPECT_EQ(
      writeErrorResponseJson({404, "Not Found", "t", ""}),
      R"({"httpCode":404,"status":"Not Found","dateTime":"t","message":""})");
  EXPECT_EQ(quoteJsonString("<&>"), R"("\u003c\u0026\u003e")");
}

}  // namespace
}  // namespace vorlo
