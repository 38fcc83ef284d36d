// One run as its log lines tell it: the till, when it started, whether it
// completed and what failed, and the state it left each integration in.
//
// The log reader feeds a RunBuilder the lines of one run, from its start
// entry on, and hands the finished RunData to the fleet. A builder is reused
// from run to run, and so are its buffers: reading a run allocates nothing
// once the buffers have grown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fleetlogs/fleet.h"
#include "fleetlogs/line_matcher.h"

namespace vorlo::fleetlogs {

// What a run did to one integration.
struct RunIntegration {
  std::string name;
  bool versionKnown = false;
  std::string version;  // installed at the end of the run, when known
  Outcome outcome = Outcome::unknown;
  std::string from;
  std::string to;
  std::string step;
  std::string reason;
  std::string logsKept;
  bool removed = false;    // "remove" succeeded in a replacement
  bool installed = false;  // "install" succeeded after it
};

struct RunData {
  std::string host;   // valid UTF-8, one line
  std::string start;  // the start entry's time stamp
  std::int64_t startSeconds = 0;
  // The start's time stamp names a real instant; when not, startSeconds is
  // only where the run stands among its file's runs.
  bool startReadable = true;
  bool completed = false;
  bool failed = false;
  // Only the start is known: the run shares its file with other tills' runs
  // at the same time.
  bool interleaved = false;
  std::string firstFailure;  // one line
  std::string lastStep;      // where a cut-off run stopped, when known
  // The run's lines as written, each cut at kMaxLineBytes, at most
  // kMaxRunLines: their bytes one after another, and where each ends.
  std::string lineBytes;
  std::vector<std::uint32_t> lineEnds;
  // Where lines were left out, and how many (past kMaxRunLines only the
  // lines that tell how the run ended are kept).
  std::vector<LineGap> lineGaps;
  // integrations[0, integrationCount) are this run's; the rest are buffers
  // kept for the next run.
  std::vector<RunIntegration> integrations;
  std::size_t integrationCount = 0;

  std::string_view line(std::size_t i) const;
};

// `text` as one line of valid UTF-8 of at most kMaxLineBytes: a text of the
// logs as the report shows it.
std::string oneLine(std::string_view text);
// Whether `text` is such a line already.
bool isOneLine(std::string_view text);
// Makes `text` such a line in place; a text that already is one is left as
// it stands, without a copy.
void makeOneLine(std::string& text);

class RunBuilder {
 public:
  // Starts a run of `host` at `stamp`.
  void begin(std::string_view host, std::string_view stamp,
             std::int64_t startSeconds, std::string_view line);
  // Adds one line of the run. Returns false when the run's state has no
  // place for it (an outside text where the updater writes none): the
  // caller counts it as unknown.
  bool add(std::string_view line, const MatchedLine& matched);
  // Ends the run: with its completion entry, or cut off.
  void complete(std::string_view line);
  void cutOff();
  // Marks the run as one whose details cannot be told apart from other
  // tills' runs: everything but its start is dropped.
  void markInterleaved();

  RunData& data() { return run_; }

 private:
  enum class Phase { installer, list, installerUpdate, integrations };

  void keepLine(std::string_view line);
  // Keeps the line being read, left out for want of room, after all: it
  // tells how the run ended.
  void keepEnding();
  RunIntegration& openIntegration(std::string_view name);
  RunIntegration* current();
  void fail(std::string_view what, std::string_view detail);
  void failIntegration(RunIntegration& integration, Outcome outcome,
                       std::string_view step, std::string_view reason,
                       std::string_view summary);
  void finishIntegrations();

  RunData run_;
  Phase phase_ = Phase::installer;
  bool inReplacement_ = false;
  bool inCorrection_ = false;
  std::string lastAction_;
  // The line being read when it was left out, to keep if it tells how the
  // run ended.
  std::string_view leftOut_;
  bool lineLeftOut_ = false;
};

}  // namespace vorlo::fleetlogs
