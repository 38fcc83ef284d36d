// The shared append protocol over a scripted exclusive open: the order of
// its steps, waiting out other writers, giving up, and each failing step.
// The real opens are tested against a Samba server (files/samba_filer_test)
// and against Windows' share modes (platform_win32_test).
#include "platform/shared_append.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "common/format.h"
#include "platform/messages.h"
#include "test_support.h"

namespace vorlo::platform {
namespace {

using std::chrono::milliseconds;

// What one step of the scripted file does: succeed, or fail with a text.
struct Script {
  int busyOpens = 0;       // opens that find another writer first
  std::string openError;   // then an open that fails with this text
  std::string seekError;   // step 2 fails
  std::string writeError;  // step 3 fails
  std::string closeError;  // step 4 fails
};

// An exclusive file that records its steps in `events`.
class ScriptedFile final : public ExclusiveFile {
 public:
  ScriptedFile(const Script& script, std::vector<std::string>& events)
      : script_(script), events_(events) {}
  ~ScriptedFile() override { EXPECT_TRUE(closed_) << "left open"; }
  Status seekToEnd() override { return step("seek", script_.seekError); }
  Status writeAll(std::string_view bytes) override {
    return step("write " + std::string(bytes), script_.writeError);
  }
  Status close() override {
    closed_ = true;
    return step("close", script_.closeError);
  }

 private:
  Status step(const std::string& what, const std::string& error) {
    events_.push_back(what);
    if (!error.empty()) return fail(error);
    return {};
  }
  const Script& script_;
  std::vector<std::string>& events_;
  bool closed_ = false;
};

// An exclusive open that follows `script`, counting busy opens down.
ExclusiveOpen scriptedOpen(Script& script, std::vector<std::string>& events) {
  return [&script, &events]() -> std::expected<std::unique_ptr<ExclusiveFile>,
                                               ExclusiveOpenFailure> {
    events.push_back("open");
    if (script.busyOpens > 0) {
      --script.busyOpens;
      return std::unexpected(ExclusiveOpenFailure{Error("busy"), true});
    }
    if (!script.openError.empty()) {
      return std::unexpected(ExclusiveOpenFailure{Error(script.openError)});
    }
    return std::make_unique<ScriptedFile>(script, events);
  };
}

TEST(SharedAppend, EachEntryOpensFindsTheEndWritesAndCloses) {
  Script script;
  std::vector<std::string> events;
  test::ManualClock waiter;
  auto file = openSharedAppend(scriptedOpen(script, events),
                               {milliseconds(500), waiter});
  ASSERT_TRUE(file) << file.error().message();
  // Opening checks (or creates) the file and keeps nothing open.
  EXPECT_EQ(events, (std::vector<std::string>{"open", "close"}));
  events.clear();
  ASSERT_EQ((*file)->Write("one\n"), 4u);
  ASSERT_TRUE((*file)->Write("two\n"));
  EXPECT_EQ(events,
            (std::vector<std::string>{"open", "seek", "write one\n", "close",
                                      "open", "seek", "write two\n", "close"}));
  EXPECT_TRUE(waiter.waits.empty());
  char buffer[4];
  EXPECT_EQ((*file)->Read(buffer).error().message(), kReadingSharedAppend);
  EXPECT_TRUE((*file)->Close());
  EXPECT_EQ((*file)->Write("late").error().message(), kFileAlreadyClosed);
}

TEST(SharedAppend, WaitsOutAnotherWriterUpToTheLimit) {
  struct Case {
    int busyOpens;
    bool written;
  };
  for (const Case c : {Case{1, true}, Case{20, true}, Case{100000, false}}) {
    SCOPED_TRACE(c.busyOpens);
    Script script;
    std::vector<std::string> events;
    test::ManualClock waiter;
    auto file = openSharedAppend(scriptedOpen(script, events),
                                 {milliseconds(10000), waiter});
    ASSERT_TRUE(file);
    events.clear();
    script.busyOpens = c.busyOpens;
    auto written = (*file)->Write("entry");
    milliseconds total{0};
    for (const milliseconds pause : waiter.waits) total += pause;
    if (c.written) {
      ASSERT_TRUE(written) << written.error().message();
      EXPECT_EQ(waiter.waits.size(), static_cast<std::size_t>(c.busyOpens));
      EXPECT_EQ(events.back(), "close");
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().message(),
                fillForm(kStillInUseByAnotherWriter.text(), {"10000"}));
      EXPECT_EQ(total, milliseconds(10000));
      EXPECT_EQ(std::count(events.begin(), events.end(), "seek"), 0);
    }
  }
}

TEST(SharedAppend, AFailingStepFailsTheEntryAndClosesTheFile) {
  struct Case {
    std::string Script::*failing;
    std::string want;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {&Script::openError, "Broken", {"open"}},
      {&Script::seekError,
       std::string(kFindingEndOfFile) + "Broken",
       {"open", "seek", "close"}},
      {&Script::writeError, "Broken", {"open", "seek", "write x", "close"}},
      {&Script::closeError, "Broken", {"open", "seek", "write x", "close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.events.size());
    Script script;
    std::vector<std::string> events;
    test::ManualClock waiter;
    auto file = openSharedAppend(scriptedOpen(script, events),
                                 {milliseconds(500), waiter});
    ASSERT_TRUE(file);
    events.clear();
    script.*c.failing = "Broken";
    auto written = (*file)->Write("x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), c.want);
    EXPECT_EQ(events, c.events);
    EXPECT_TRUE(waiter.waits.empty());
  }
}

TEST(SharedAppend, OpeningFailsLikeAnEntry) {
  Script script;
  script.openError = "File not found";
  std::vector<std::string> events;
  test::ManualClock waiter;
  auto file = openSharedAppend(scriptedOpen(script, events),
                               {milliseconds(500), waiter});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "File not found");
}

// The pauses of a writer that finds a shared log file held.
TEST(BusyBackoff, ShortRandomPausesThatUseUpTheLimit) {
  const auto pauses = [](milliseconds limit, std::uint32_t seed) {
    busyBackoff backoff(limit, seed);
    std::vector<milliseconds> all;
    while (auto pause = backoff.next()) all.push_back(*pause);
    return all;
  };
  for (const std::uint32_t seed : {1u, 2u, 12345u}) {
    SCOPED_TRACE(seed);
    const auto all = pauses(milliseconds(10000), seed);
    milliseconds total{0};
    milliseconds longest{0};
    for (const milliseconds pause : all) {
      EXPECT_GE(pause, milliseconds(1));
      EXPECT_LE(pause, milliseconds(100));
      total += pause;
      longest = std::max(longest, pause);
    }
    EXPECT_EQ(total, milliseconds(10000));
    // A collision costs milliseconds; a long wait takes long pauses.
    ASSERT_GE(all.size(), 2u);
    EXPECT_LE(all[0], milliseconds(2));
    EXPECT_GT(longest, milliseconds(50));
  }
  // Writers with other seeds wait differently, so they do not collide again.
  EXPECT_NE(pauses(milliseconds(1000), 1), pauses(milliseconds(1000), 2));
  EXPECT_EQ(pauses(milliseconds(1000), 7), pauses(milliseconds(1000), 7));
  EXPECT_TRUE(pauses(milliseconds(0), 1).empty());
}

}  // namespace
}  // namespace vorlo::platform
