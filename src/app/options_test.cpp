/*
 * Pins down the command line's behaviour by comparing complete results: the usage text, each error
 * message with its exit status, the parsed values and the quoted literals. The parser tests go
 * through parse, which collects the error stream beside the result, so one comparison covers the
 * message and the usage text after it.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace vorlo {
namespace {

// Written out by hand instead of built from the option table, so a change in wording, order or
// defaults there shows up as a failure.
constexpr const char* kUsage =
    "Usage of ./updater:\n"
    "  -createExampleUpdateFile\n"
    "    \tCreate an example update file. Optional\n"
    "  -logFileName string\n"
    "    \tThe path to the log-file. Optional (by default "
    "vorlo_updater_<date>.log). Example: C:\\tmp\\update.log or "
    "\\\\server\\share\\file_name.log\n"
    "  -logToFile\n"
    "    \tLogs to file and console if true, logs only into console if false. "
    "Optional (default true)\n"
    "  -password string\n"
    "    \tUser password for connecting to the Microsoft server. Optional.\n"
    "  -saveConfig\n"
    "    \tBackups current config and logs before update and restores them "
    "after a new version installation. Put it to false if configuration "
    "structure of the service was changed.Optional (default true)\n"
    "  -silentMode\n"
    "    \tHide console window during update process. Optional (default "
    "true)\n"
    "  -u string\n"
    "    \tList of integrations in quotes, separated by space. Optional (by "
    "default all installed integrations will be updated). E.g "
    "-u=\"integr-one integr-two\"\n"
    "  -updateFile string\n"
    "    \tThe path to the list of the microservices in the YAML format. "
    "Example: C:\\tmp\\update.yaml, \\\\server\\share\\file_name.yaml or "
    "http://updates.example.com/pos/update.yaml\n"
    "  -updateInstaller\n"
    "    \tUpdate installer. If false, only microservices are updated. If "
    "true, only the installer is updated. Optional\n"
    "  -userName string\n"
    "    \tUser name for connecting to the Microsoft server. Optional. "
    "(default \"guest\")\n"
    "  -v\tPrint the version. Optional\n";

struct Parsed {
  std::expected<Options, int> result;
  std::string err;
};

// The result holds its own copies of the values, so it may outlive args.
Parsed parse(std::vector<std::string> args) {
  std::ostringstream err;
  auto result = parseOptions("./updater", args, err);
  return {result, err.str()};
}

TEST(Options, UsageTextIsExact) { EXPECT_EQ(usageText("./updater"), kUsage); }

TEST(Options, ErrorsPrintMessageAndUsageAndExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The case with raw bytes runs through each branch of the quoting: the quote and the backslash
  // gain a backslash, 0x01 and the invalid 0xff become \x escapes, and the valid two-byte
  // character stays as it is.
  const std::vector<Case> cases = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-=v"}, "bad flag syntax: -=v"},
      {{"-saveConfig=no"},
       "invalid boolean value \"no\" for -saveConfig: parse error"},
      {{"-v=\"\\\x01\xff\xc3\xa9"},
       "invalid boolean value \"\\\"\\\\\\x01\\xff\xc3\xa9\" for -v: parse "
       "error"},
      {{"-u"}, "flag needs an argument: -u"},
      {{"-v", "-logFileName"}, "flag needs an argument: -logFileName"},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.args);
    ASSERT_FALSE(p.result.has_value()) << c.message;
    EXPECT_EQ(p.result.error(), 2);
    EXPECT_EQ(p.err, c.message + "\n" + kUsage);
  }
}

TEST(Options, HelpPrintsUsageAndExitsZero) {
  for (const char* help : {"-h", "-help", "--help", "--h"}) {
    // The unknown -x would be an error with status 2; status 0 shows that the scan stops at the
    // help request.
    const Parsed p = parse({help, "-x"});
    ASSERT_FALSE(p.result.has_value());
    EXPECT_EQ(p.result.error(), 0);
    EXPECT_EQ(p.err, kUsage);
  }
}

TEST(Options, ValuesSwitchesAndEndOfOptions) {
  const Parsed defaults = parse({});
  ASSERT_TRUE(defaults.result);
  EXPECT_EQ(defaults.result->userName, "guest");
  EXPECT_TRUE(defaults.result->saveConfig);
  EXPECT_TRUE(defaults.result->silentMode);
  EXPECT_TRUE(defaults.result->logToFile);
  EXPECT_FALSE(defaults.result->v);

  // A switch never takes the next argument: "false" ends the options.
  const Parsed spaced = parse({"-saveConfig", "false", "-x"});
  ASSERT_TRUE(spaced.result);
  EXPECT_TRUE(spaced.result->saveConfig);

  // Covers both dash forms, a short false value and a switch without a value, which means true.
  const Parsed equals = parse({"-saveConfig=false", "--logToFile=0", "-v"});
  ASSERT_TRUE(equals.result);
  EXPECT_FALSE(equals.result->saveConfig);
  EXPECT_FALSE(equals.result->logToFile);
  EXPECT_TRUE(equals.result->v);

  // Text options take the next argument whatever it begins with; the last
  // value wins; "=" splits at the first equals sign.
  const Parsed texts = parse(
      {"-u", "-v", "--updateFile=a=b", "-u=x  y", "-password", "", "--", "-x"});
  ASSERT_TRUE(texts.result);
  // The first -u took "-v" as its value, which is why v stays false below; the later -u= then
  // replaced it. Both spaces inside the value survive.
  EXPECT_EQ(texts.result->u, "x  y");
  EXPECT_FALSE(texts.result->v);
  EXPECT_EQ(texts.result->updateFile, "a=b");
  // An empty argument counts as a value, so "--" is not swallowed as the password and still ends
  // the options before -x.
  EXPECT_EQ(texts.result->password, "");

  // A single dash is no option and ends the scan, so the unknown -x behind it raises no error.
  const Parsed lone = parse({"-", "-x"});
  EXPECT_TRUE(lone.result);
  // "-u=" already carries its empty value, so -updateFile is read as an option of its own.
  const Parsed empty = parse({"-u=", "-updateFile", "list.yaml"});
  ASSERT_TRUE(empty.result);
  EXPECT_EQ(empty.result->u, "");
  EXPECT_EQ(empty.result->updateFile, "list.yaml");
}

TEST(QuoteText, EscapesLikeAStringLiteral) {
  EXPECT_EQ(quoteText("no"), "\"no\"");
  EXPECT_EQ(quoteText("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoteText("\n\t\x7f"), "\"\\n\\t\\x7f\"");
  EXPECT_EQ(quoteText("\xe2\x80\xa8\xc2\xa0"), "\"\\u2028\\u00a0\"");
  EXPECT_EQ(quoteText("\xf0\x9f\x98\x80 \xd0\xb4"),
            "\"\xf0\x9f\x98\x80 \xd0\xb4\"");
  // The first byte of a two-byte character with nothing after it cannot be decoded and is escaped
  // as a byte.
  EXPECT_EQ(quoteText("\xc3"), "\"\\xc3\"");
}

}  // namespace
}  // namespace vorlo
