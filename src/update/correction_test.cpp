/*
 * Drives the correction against a scripted installer and checks what was sent and what was logged.
 * The bench holds replies by endpoint, records the requests, and collects the log entries, so each
 * test can compare the order of actions, the fields of a request and the exact texts. One test
 * follows a full success, a table makes single steps fail, and the last covers a name without
 * fixed settings.
 */
#include "update/correction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "update_test_support.h"

namespace vorlo {
namespace {

using test::ClientBench;
using test::errorReply;
using test::errorText;
using test::okReply;
using ::testing::ElementsAre;

// One text covers several rules: text after the object, a key that differs in case, a string where
// a number belongs, a number with a spare zero, an id too long for a double, and characters that
// must be escaped.
constexpr const char* kConfig =
    R"({"port":8080,"LogLevel":"WARN","logRotateMaxFiles":"5","rate":1.50,)"
    R"("merchantId":1234567890123456789012345,"note":"a<b>&c"} trailing)";
// "LogLevel" comes first because capitals sort before small letters, and it stays beside the added
// "logLevel". The string "5" has become the number 3, and 1.50 is written as 1.5.
constexpr const char* kCorrected =
    R"({"LogLevel":"WARN","logFormat":"JSON","logLevel":"DEBUG",)"
    R"("logRotateBytes":50000000,"logRotateDuration":30,"logRotateMaxFiles":3,)"
    R"("logTarget":"FILE","merchantId":1234567890123456789012345,)"
    R"("note":"a\u003cb\u003e\u0026c","port":8080,"rate":1.5})";

Integration named(const char* name, const char* version) {
  Integration app;
  app.Name = name;
  app.Version = version;
  return app;
}

// Each successful action leaves this pair of entries. The service name is fixed, so the helper
// fits only tests that use tarko-integration.
std::vector<std::string> actionEntries(const std::string& name) {
  return {"Processing [" + name + "] action for service tarko-integration...",
          "Action [" + name + "] succeeded"};
}

TEST(CorrectionTest, SuccessStopsRewritesSavesAndStarts) {
  ClientBench bench;
  // Only the fetch needs a prepared reply, since its content matters; the other three actions
  // succeed in this test without one.
  bench.replies["config/get"] = {okReply({{"config", kConfig}})};
  Integration app = named("tarko-integration", "v2.1.0");

  applyLoggingConfigurationCorrection(*bench.client, app);

  EXPECT_THAT(bench.actions(),
              ElementsAre("stop", "config/get", "config/save", "start"));
  for (const auto& request : bench.script->requests) {
    EXPECT_EQ(ClientBench::field(request, "entity"), "tarko-integration");
    EXPECT_EQ(ClientBench::field(request, "version"), "v2.1.0");
  }
  // Requests are indexed in the order checked above: 1 is the fetch and 2 is the save.
  EXPECT_EQ(ClientBench::field(bench.script->requests[2], "config"),
            kCorrected);
  // "<absent>" means that the request has no such field, which is different from sending an empty
  // configuration.
  EXPECT_EQ(ClientBench::field(bench.script->requests[1], "config"),
            "<absent>");

  // The whole log is compared: the opening entry, two for each of four actions and the closing
  // one, ten in all. An extra or misplaced entry fails the test.
  std::vector<std::string> want = {"Starting correction for tarko-integration"};
  for (const char* name : {"stop", "config/get", "config/save", "start"}) {
    for (auto& e : actionEntries(name)) want.push_back(e);
  }
  want.push_back("Correction for tarko-integration successfully completed!");
  EXPECT_EQ(bench.entries, want);
  // One wait is expected for each of the four actions.
  EXPECT_EQ(bench.waiter.waits.size(), 4u);
}

TEST(CorrectionTest, FailuresAndTheirEntries) {
  // The %s makes the installer's message look like a format string. It has to reach the log as
  // plain text, exactly as errorText gives it.
  const std::string cause = errorText("no %s luck");
  // What follows the failure entry when the stopped integration is started
  // again with its configuration unchanged.
  const std::vector<std::string> restarted = {
      "Processing [start] action for service zindel-ms...",
      "Action [start] succeeded"};
  struct Case {
    const char* name;
    std::vector<std::string> failing;  // the endpoints that fail
    HttpReply config;                  // reply to "config/get"
    std::vector<std::string> wantActions;
    std::string wantEntry;  // the entry the failure writes
    bool completed;
    std::vector<std::string> after;  // entries after it, when not completed
  };
  // The rows follow the order of the steps. A failed stop ends the run at once, while failures up
  // to the parsing lead straight to a start with no save between them. A failed save still goes on
  // to the start and the completion entry, hence completed is true there. In the last row the
  // start itself fails, so its "Aborting..." entry is the final one.
  const Case cases[] = {
      {"stop",
       {"stop"},
       okReply({{"config", "{}"}}),
       {"stop"},
       "Failed while processing [stop] action. Reason: " + cause,
       false,
       {}},
      {"config/get",
       {"config/get"},
       okReply({{"config", "{}"}}),
       {"stop", "config/get", "start"},
       "Failed while processing [config/get] action. Reason: " + cause,
       false,
       restarted},
      {"config/get and the restart",
       {"config/get", "start"},
       okReply({{"config", "{}"}}),
       {"stop", "config/get", "start"},
       "Failed while processing [config/get] action. Reason: " + cause,
       false,
       {"Processing [start] action for service zindel-ms...",
        "Failed while processing [start] action. Reason: " + cause +
            ". Aborting..."}},
      {"empty config",
       {},
       okReply({{"config", ""}}),
       {"stop", "config/get", "start"},
       "Failed while parsing config.json. Reason: "
       "[json.exception.parse_error.101] parse error at line 1, column 1: "
       "syntax error while parsing value - unexpected end of input; expected "
       "'[', '{', or a literal",
       false,
       restarted},
      // The client refuses a "config/get" reply without a data block.
      {"no data block",
       {},
       okReply(),
       {"stop", "config/get", "start"},
       "Failed while processing [config/get] action. Reason: "
       "unknown response structure from installer, the reply carries no data "
       "block",
       false,
       restarted},
      {"null config",
       {},
       okReply({{"config", "null"}}),
       {"stop", "config/get", "start"},
       "Failed while parsing config.json. Reason: the configuration is null, "
       "not a JSON object",
       false,
       restarted},
      {"array config",
       {},
       okReply({{"config", "[{}]"}}),
       {"stop", "config/get", "start"},
       "Failed while parsing config.json. Reason: the configuration is an "
       "array, not a JSON object",
       false,
       restarted},
      {"config/save",
       {"config/save"},
       okReply({{"config", "{}"}}),
       {"stop", "config/get", "config/save", "start"},
       "Failed while processing [config/save] action. Reason: " + cause,
       true,
       {}},
      {"start",
       {"start"},
       okReply({{"config", "{}"}}),
       {"stop", "config/get", "config/save", "start"},
       "Failed while processing [start] action. Reason: " + cause +
           ". Aborting...",
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh bench for each row keeps requests and entries of earlier rows out of the comparison.
    ClientBench bench;
    bench.replies["config/get"] = {c.config};
    // Failing endpoints are set after the prepared fetch reply, so a row that lists "config/get"
    // replaces that reply with the error.
    for (const std::string& failing : c.failing)
      bench.replies[failing] = {errorReply("no %s luck")};
    Integration app = named("zindel-ms", "v1.0.0");

    applyLoggingConfigurationCorrection(*bench.client, app);

    EXPECT_EQ(bench.actions(), c.wantActions);
    // A restart carries the configuration unchanged: none at all.
    for (const auto& request : bench.script->requests) {
      if (ClientBench::actionOf(request) == "start") {
        EXPECT_EQ(ClientBench::field(request, "config"), "<absent>");
      }
    }
    const auto at = std::ranges::find(bench.entries, c.wantEntry);
    // The range below starts at at + 1, which would be invalid if the entry were not found, so the
    // test must stop here.
    ASSERT_NE(at, bench.entries.end());
    if (c.completed) {
      EXPECT_EQ(bench.entries.back(),
                "Correction for zindel-ms successfully completed!");
    } else {
      // Comparing everything up to the end also proves that no completion entry follows. An empty
      // list means that the failure entry is the last one.
      EXPECT_EQ(std::vector<std::string>(at + 1, bench.entries.end()), c.after);
    }
  }
}

// A name without fixed settings still goes through all four actions, and its configuration is
// saved in the writer's form: "a" moves before "b" and 1e3 becomes 1000.
TEST(CorrectionTest, OtherNamesAreRewrittenUnchangedButSorted) {
  ClientBench bench;
  bench.replies["config/get"] = {okReply({{"config", R"({"b":1e3,"a":[]})"}})};
  Integration app = named("pay", "v1.0.0");
  applyLoggingConfigurationCorrection(*bench.client, app);
  // Fewer than four actions would make the index 2 below unsafe to use, so the count is asserted
  // first.
  ASSERT_EQ(bench.actions().size(), 4u);
  EXPECT_EQ(ClientBench::field(bench.script->requests[2], "config"),
            R"({"a":[],"b":1000})");
}

}  // namespace
}  // namespace vorlo
