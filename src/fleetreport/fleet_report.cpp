#include "fleetreport/fleet_report.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <thread>

#include "app/program_entry.h"
#include "common/build_settings.h"
#include "common/timestamp.h"
#include "fleetlogs/log_reader.h"
#include "fleetreport/csv_report.h"
#include "fleetreport/location.h"
#include "fleetreport/log_files.h"
#include "fleetreport/model/fleet_model.h"
#include "fleetreport/model/json_report.h"
#include "fleetreport/options.h"
#include "fleetreport/page/html_page.h"
#include "fleetreport/report_file.h"
#include "fleetreport/summary.h"
#include "platform/platform.h"

namespace vorlo::fleetreport {
namespace {

// A run may start this long after the reference time before its till's
// clock is taken to run ahead: clocks that drift a little, and runs that
// begin while the report is made.
constexpr std::chrono::seconds kClockSkewAllowance = std::chrono::hours(1);

// Files are read a few at a time: enough to hide the latency of a share or
// an HTTP server and to read a local folder on the machine's cores, few
// enough for the memory of the read buffers (a quarter of a MiB each, and
// the reading of one run).
unsigned readerThreads() {
  return std::clamp(std::thread::hardware_concurrency(), 2U, 8U);
}

// The JSON document is written in pieces of this size while the next piece
// is made.
constexpr std::size_t kJsonPieceBytes = std::size_t{1} << 20;

// What the report read and derived, held until its end: the fleet and its
// model (the files of each location and what reading each gave only until
// the fleet is made).
struct WhatWasRead {
  WhatWasRead(std::int64_t latestStartSeconds, bool keepLines)
      : reader(latestStartSeconds, keepLines) {}
  fleetlogs::FleetReader reader;
  std::vector<LocationFiles> locations;
  std::vector<FileRead> reads;
  fleetlogs::Fleet fleet;
  FleetModel model;
};

// Writes the JSON document to `fileName` while making it.
Status writeJson(const std::string& fileName, const Credentials& login,
                 const FleetModel& model) {
  auto file = ReportFile::create(fileName, login);
  if (!file) return fail(file.error());
  fleetJsonPieces(model, kJsonPieceBytes, [&](std::string piece) {
    (*file)->write(std::move(piece));
    return (*file)->freshPiece();
  });
  return (*file)->finish();
}

// Writes the page to `fileName` while making it.
Status writeHtml(const std::string& fileName, const Credentials& login,
                 const FleetModel& model) {
  auto file = ReportFile::create(fileName, login);
  if (!file) return fail(file.error());
  writePage(model, [&](std::string piece) {
    (*file)->write(std::move(piece));
    return (*file)->freshPiece();
  });
  return (*file)->finish();
}

// The reference time: -now as given, else the current local time.
std::string referenceTime(FleetOptions& options) {
  if (!options.now.empty()) return options.now;
  const std::time_t now = std::time(nullptr);
  options.nowSeconds = now;
  const platform::LocalTime local = platform::localTime(now);
  return formatTimestamp(local.fields, local.utcOffsetSeconds);
}

}  // namespace

std::string fleetReportVersion() {
  return std::string("fleet-report v") + build::kProjectVersion + " (" +
         build::kTargetSystem + ")";
}

int exitStatusOf(const fleetlogs::Fleet& fleet) {
  if (!fleet.unreadable.empty() || fleet.tills.empty()) return kExitTrouble;
  const bool allOk = std::ranges::all_of(fleet.tills, [](const auto& entry) {
    return entry.second.status == fleetlogs::TillStatus::ok;
  });
  return allOk ? kExitAllOk : kExitNotAllOk;
}

int fleetReportMain(std::span<const std::string> args, std::ostream& out,
                    std::ostream& err, Ending ending) {
  auto options = enterProgram("fleet-report", args, out, err, parseFleetOptions,
                              fleetReportVersion);
  if (!options) return options.error();
  const std::string generatedAt = referenceTime(*options);

  // Only the page and the JSON document show the runs' lines.
  auto held = std::make_unique<WhatWasRead>(
      options->nowSeconds + kClockSkewAllowance.count(),
      !options->html.empty() || !options->json.empty());
  fleetlogs::FleetReader& reader = held->reader;
  const Credentials login{options->userName, options->password};
  // This run's outputs are never read as logs, wherever they are written.
  std::vector<Location> outputs;
  for (const std::string* output :
       {&options->html, &options->json, &options->csv}) {
    if (!output->empty()) outputs.push_back(parseLocation(*output));
  }
  std::vector<LocationFiles>& locations = held->locations;
  for (const std::string& text : options->locations) {
    locations.push_back(filesOf(parseLocation(text), login, outputs, reader));
  }
  held->reads = readFiles(locations, login, reader, readerThreads());
  noteWhatEachLocationGave(locations, held->reads, reader);
  // The lists of files are not needed any more: the fleet, made next on
  // this thread, grows into their memory.
  locations = {};
  held->reads = {};
  held->fleet = reader.finish(options->nowSeconds, options->staleAfter);
  const fleetlogs::Fleet& fleet = held->fleet;

  int status = exitStatusOf(fleet);
  const auto noteWritten = [&](const Status& written, std::string_view what) {
    if (written) return;
    err << "writing the " << what << ": " << written.error().message() << "\n";
    status = kExitTrouble;
  };
  // Every figure is derived once; the outputs only format the model.
  held->model = deriveModel(fleet, {generatedAt, options->staleAfter});
  const FleetModel& model = held->model;
  if (!options->html.empty()) {
    noteWritten(writeHtml(options->html, login, model), "page");
  }
  if (!options->json.empty()) {
    noteWritten(writeJson(options->json, login, model), "JSON report");
  }
  if (!options->csv.empty()) {
    noteWritten(writeReportFile(options->csv, login, fleetCsv(model)),
                "CSV report");
  }

  SummarySettings summary;
  if (!options->html.empty()) {
    summary.wholeListIn = "the page " + options->html;
  } else if (!options->json.empty()) {
    summary.wholeListIn = options->json;
  } else {
    summary.wholeListIn = "the page written with -html";
  }
  out << terminalSummary(model, summary);
  out.flush();
  if (ending == Ending::leaveToTheSystem) {
    // The program ends next, and its memory with it. Still reachable, so
    // that a leak checker does not take it for lost.
    [[maybe_unused]] static WhatWasRead* volatile leftToTheSystem = nullptr;
    leftToTheSystem = held.release();
  }
  return status;
}

}  // namespace vorlo::fleetreport
