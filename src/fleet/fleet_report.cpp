#include "fleet/fleet_report.h"

#include <algorithm>
#include <ctime>
#include <thread>

#include "app/identity.h"
#include "common/timestamp.h"
#include "files/redact.h"
#include "files/unifile.h"
#include "fleet/csv_report.h"
#include "fleet/json_report.h"
#include "fleet/log_files.h"
#include "fleet/options.h"
#include "fleet/page/html_page.h"
#include "fleet/summary.h"
#include "platform/platform.h"
#include "report/log_reader.h"

namespace vorlo::fleet {
namespace {

// Files are read a few at a time: enough to hide the latency of a share or
// an HTTP server, few enough for the memory of the read buffers.
unsigned readerThreads() {
  return std::clamp(std::thread::hardware_concurrency(), 2U, 4U);
}

// Writes `content` to `fileName` (local or share), replacing it. Reports are
// never sent to an HTTP address, so a local name that merely begins with
// "http" ("http-fleet.json") is a local file here.
Status writeReport(const std::string& fileName, const FleetOptions& options,
                   std::string_view content) {
  uniFilerInput input;
  input.fileName = fileName;
  input.userName = options.userName;
  input.password = options.password;
  input.create = true;
  input.addFlag = kOpenTruncate;
  auto file = detectTargetType(fileName) == osType::samba ? newUniFiler(input)
                                                          : localFiler(input);
  if (!file) return fail(redactError(input, file.error()));
  while (!content.empty()) {
    const auto written = (*file)->Write(content);
    if (!written) {
      (void)(*file)->Close();
      return fail(redactError(input, written.error()));
    }
    content.remove_prefix(*written);
  }
  const Status closed = (*file)->Close();
  if (!closed) return fail(redactError(input, closed.error()));
  return {};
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

int exitStatusOf(const report::Fleet& fleet) {
  if (!fleet.unreadable.empty()) return kExitTrouble;
  const bool allOk = std::ranges::all_of(fleet.tills, [](const auto& entry) {
    return entry.second.status == report::TillStatus::ok;
  });
  return allOk ? kExitAllOk : kExitNotAllOk;
}

int fleetReportMain(std::span<const std::string> args, std::ostream& out,
                    std::ostream& err) {
  platform::ignoreBrokenPipe();
  const std::string program = args.empty() ? "fleet-report" : args[0];
  auto options =
      parseFleetOptions(program, args.empty() ? args : args.subspan(1), err);
  if (!options) return options.error();
  GetDefaultConfig("fleet-report", 0);
  if (options->v) {
    out << AppData().VersionString() << "\n";
    out.flush();
    return kExitAllOk;
  }
  const std::string generatedAt = referenceTime(*options);

  report::FleetReader reader;
  const Credentials login{options->userName, options->password};
  std::vector<std::string> files;
  for (const std::string& location : options->locations) {
    std::ranges::move(filesOf(location, login, reader),
                      std::back_inserter(files));
  }
  readFiles(files, login, reader, readerThreads());
  const report::Fleet fleet =
      reader.finish(options->nowSeconds, options->staleAfter);

  int status = exitStatusOf(fleet);
  const auto save = [&](const std::string& fileName, std::string_view what,
                        const auto& make) {
    if (fileName.empty()) return;
    if (const Status written = writeReport(fileName, *options, make());
        !written) {
      err << "writing the " << what << ": " << written.error().message()
          << "\n";
      status = kExitTrouble;
    }
  };
  const ReportSettings settings{generatedAt, options->staleAfter};
  std::string json;
  if (!options->json.empty() || !options->html.empty()) {
    json = fleetJson(fleet, settings);
  }
  save(options->json, "JSON report", [&] { return json; });
  save(options->csv, "CSV report", [&] { return fleetCsv(fleet); });
  save(options->html, "page", [&] { return htmlPage(json); });

  SummarySettings summary;
  summary.generatedAt = generatedAt;
  summary.staleAfter = options->staleAfter;
  if (!options->html.empty()) {
    summary.wholeListIn = "the page " + options->html;
  } else if (!options->json.empty()) {
    summary.wholeListIn = options->json;
  } else {
    summary.wholeListIn = "the page written with -html";
  }
  out << terminalSummary(fleet, summary);
  out.flush();
  return status;
}

}  // namespace vorlo::fleet
