#include "fleetlogs/line_matcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/texts.h"
#include "applist/texts.h"
#include "installer/texts.h"
#include "runlog/texts.h"
#include "update/texts.h"

namespace vorlo::fleetlogs {
namespace {

constexpr std::string_view kStamp = "2026-12-14T03:00:01+01:00";

// Every text the updater can write into a run log, by its name: the entries
// of each layer, and the errors that reach the log as outside texts.
std::vector<Form> everyWrittenText() {
  std::vector<Form> texts;
  const auto add = [&texts](const auto& list) {
    for (const Form& form : list) texts.push_back(form);
  };
  add(kRunLogTexts);
  add(kInstallerRunLogTexts);
  add(kInstallerErrorTexts);
  add(kUpdateRunLogTexts);
  add(kAppRunLogTexts);
  add(kAppListRunLogTexts);
  texts.push_back(kNoUpdates);
  return texts;
}

// The form the report knows by the same text, or nullptr.
const KnownForm* knownAs(const Form& form) {
  for (const KnownForm& known : knownForms()) {
    if (known.form.text() == form.text()) return &known;
  }
  return nullptr;
}

// A text changed in the updater, or a new one, must not blind the report:
// each, filled with sample arguments, is recognised as itself.
TEST(LineMatcher, RecognisesEveryTextTheUpdaterWrites) {
  const std::vector<std::string> samples = {"pay-gateway", "v2.4.1",
                                            "connection refused", "C:\\x y"};
  for (const Form& form : everyWrittenText()) {
    SCOPED_TRACE(std::string(form.text()));
    const KnownForm* known = knownAs(form);
    ASSERT_NE(known, nullptr) << "unknown to the report";
    const std::string filled =
        fillForm(form.text(), {samples[0], samples[1], samples[2], samples[3]});
    std::string line(kStamp);
    line += known->headline ? " " : " \t";
    // %w (a cause's text) is not filled by fillForm: it stays as it is and
    // is matched like any verb.
    line += filled;
    const MatchedLine matched = matchLine(line);
    ASSERT_TRUE(matched.entry);
    EXPECT_EQ(matched.headline, known->headline);
    EXPECT_TRUE(matched.known);
    EXPECT_EQ(matched.form, known->entry) << line;
    EXPECT_EQ(matched.stamp, kStamp);
    for (std::size_t i = 0; i < matched.argCount && i < samples.size(); ++i) {
      if (known->entry == Entry::verbatim) break;
      const std::string_view arg = matched.args[i];
      EXPECT_TRUE(arg == samples[i] || arg == "%w") << i << ": " << arg;
    }
  }
}

TEST(LineMatcher, TellsEntriesFromOtherLines) {
  struct Case {
    std::string line;
    bool entry;
    bool headline;
    bool known;
    Entry form;
  };
  const Case cases[] = {
      {"2026-12-14T03:00:01Z Update process completed!", true, true, true,
       Entry::runCompleted},
      {"2026-12-14T03:00:01Z \tAction [stop] succeeded", true, false, true,
       Entry::actionSucceeded},
      // The installer update's check before the check of a name.
      {"2026-12-14T03:00:01Z \tChecking Installer for available updates...",
       true, false, true, Entry::checkingInstaller},
      // The aborting form wins over its shorter twin.
      {"2026-12-14T03:00:01Z \tFailed while processign [start] action. "
       "Reason: x. Aborting...",
       true, false, true, Entry::replacementActionAborted},
      {"2026-12-14T03:00:01Z \tintaller not reachable; Get \"https://x\": no",
       true, false, true, Entry::installerError},
      {"2026-12-14T03:00:01Z \tsomething else", true, false, true,
       Entry::verbatim},
      {"2026-12-14T03:00:01Z A headline of a newer updater", true, true, false,
       Entry::verbatim},
      {"2026-12-14T03:00:01Z", false, false, false, Entry::verbatim},
      {"2026-12-14 03:00:01Z Update process completed!", false, false, false,
       Entry::verbatim},
      {"", false, false, false, Entry::verbatim},
  };
  for (const Case& c : cases) {
    const MatchedLine matched = matchLine(c.line);
    EXPECT_EQ(matched.entry, c.entry) << c.line;
    if (!c.entry) continue;
    EXPECT_EQ(matched.headline, c.headline) << c.line;
    EXPECT_EQ(matched.known, c.known) << c.line;
    if (c.known) {
      EXPECT_EQ(matched.form, c.form) << c.line;
    }
  }
}

}  // namespace
}  // namespace vorlo::fleetlogs
