// The fleet report's log reader. Input: the bytes of one log; the first byte
// picks the size of the pieces it is fed in a second time. Properties: the
// reader never fails; the same bytes give the same fleet in any piece size;
// the counts agree with each other; every text it hands out is valid UTF-8
// within the model's limits.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "fleetlogs/log_reader.h"
#include "fuzz_support.h"

namespace {

using vorlo::fuzz::require;
using namespace vorlo::fleetlogs;

constexpr std::int64_t kNow = 1797220800;  // 2026-12-14T06:00:00+01:00

Fleet readInPieces(std::string_view log, std::size_t piece) {
  FleetReader reader;
  auto stream = reader.openLog("\\\\srv\\logs\\fleet.log");
  for (std::size_t at = 0; at < log.size(); at += piece) {
    stream->feed(log.substr(at, piece));
  }
  stream->end();
  return reader.finish(kNow, std::chrono::hours(36));
}

void add(std::string& digest, std::string_view text) {
  digest += text;
  digest += '\x1f';
}

// Everything of a fleet, as one text to compare.
std::string digestOf(const Fleet& fleet) {
  std::string digest = std::to_string(fleet.runs) + " " +
                       std::to_string(fleet.linesRead) + " " +
                       std::to_string(fleet.unknownLines) + "\n";
  for (const std::string& example : fleet.unknownExamples) add(digest, example);
  for (const std::string& notLog : fleet.notLogs) add(digest, notLog);
  for (const InterleavedSource& shared : fleet.interleaved) {
    for (const std::string& host : shared.hosts) add(digest, host);
  }
  for (const auto& [host, till] : fleet.tills) {
    add(digest, host);
    add(digest, statusName(till.status));
    add(digest, till.reason);
    add(digest, till.last.start.unpacked().view());
    add(digest, till.interleaved ? "i" : "-");
    for (const std::string_view line : till.lines) add(digest, line);
    for (const IntegrationState& state : till.integrations) {
      for (const PooledText* text :
           {&state.name, &state.version, &state.from, &state.to, &state.step,
            &state.reason, &state.logsKept}) {
        add(digest, *text);
      }
      add(digest, outcomeName(state.outcome));
      add(digest, state.uninstalled ? "u" : "-");
    }
    for (const RunRecord& run : till.earlier) {
      add(digest, run.start.unpacked().view());
    }
  }
  return digest;
}

void checkCounts(const Fleet& fleet) {
  // Every run is accounted for on its till: as its last, an earlier one, one
  // dated ahead or one whose start names no instant. Only earlier runs beyond
  // those a till keeps are let go.
  std::uint64_t runs = 0;
  bool earlierDropped = false;
  for (const auto& [host, till] : fleet.tills) {
    const bool placed = !till.last.start.empty();
    runs += (placed ? 1 : 0) + till.earlier.size() + till.clockAheadRuns +
            till.unreadableStampRuns;
    earlierDropped = earlierDropped || till.earlier.size() == kEarlierRunsKept;
    require(placed || till.earlier.empty(),
            "a till without a last run has no earlier ones");
    require(host == till.host, "a till is filed under its own host");
    require(vorlo::isValidUtf8(host) && vorlo::isValidUtf8(till.reason),
            "host and reason are UTF-8");
    require(till.reason.find('\n') == std::string::npos,
            "a reason is one line");
    require((till.status == TillStatus::ok) == till.reason.empty(),
            "a reason exactly when not ok");
    require(till.lines.size() <= kMaxRunLines + kMaxEndingLines,
            "at most kMaxRunLines lines and their ending");
    for (const std::string_view line : till.lines) {
      require(line.size() <= kMaxLineBytes && vorlo::isValidUtf8(line),
              "lines cut and UTF-8");
    }
    for (const IntegrationState& state : till.integrations) {
      require(
          vorlo::isValidUtf8(state.reason) && vorlo::isValidUtf8(state.name),
          "integration texts are UTF-8");
      require(!state.uninstalled || state.version.empty(),
              "an uninstalled integration has no version");
    }
  }
  require(earlierDropped ? runs <= fleet.runs : runs == fleet.runs,
          "every run is accounted for on its till");
  require(fleet.unknownLines <= fleet.linesRead, "unknown lines were read");
  require(fleet.unknownExamples.size() <= 20 &&
              fleet.unknownExamples.size() <= fleet.unknownLines,
          "examples of unknown lines are few and real");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 64 + 1;
  const std::string_view log = vorlo::fuzz::asText(data + 1, size - 1);
  const Fleet whole = readInPieces(log, log.size() + 1);
  checkCounts(whole);
  const Fleet pieces = readInPieces(log, piece);
  require(digestOf(whole) == digestOf(pieces),
          "the same bytes give the same fleet in any piece size");
  return 0;
}
