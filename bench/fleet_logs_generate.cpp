// Builds a fleet's log share from real run logs: one log file per till, one
// run per night, each run a copy of a template log (a real updater run) with
// the till's host name and the night's times.
//
//   fleet_logs_generate TEMPLATES OUT TILLS NIGHTS [FAILED INCOMPLETE STALE]
//
// TEMPLATES holds run logs of a till named TEMPLATE-HOST: current-one.log,
// current.log, updated.log and failed-*.log. Most runs find everything
// current; a few replace integrations, a few fail. The last night decides
// the tills' status: the first FAILED tills fail, the next INCOMPLETE are cut
// off before the end of their run, the next STALE ran last three nights
// before the last; every other till's last run is ok. The nights end on
// 2026-12-14, runs start at 02:00 +01:00 plus a few minutes per till.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/timestamp.h"

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTemplateHost = "TEMPLATE-HOST";
constexpr long kOffset = 3600;  // the tills' local time: +01:00

struct Template {
  std::vector<std::string> lines;
  std::int64_t start = 0;
};

Template loadTemplate(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  Template t;
  for (std::string line; std::getline(in, line);) t.lines.push_back(line);
  if (t.lines.empty())
    throw std::runtime_error("empty template " + file.string());
  const auto stamp =
      vorlo::parseTimestamp(t.lines[0].substr(0, t.lines[0].find(' ')));
  if (!stamp) throw std::runtime_error("no time stamp in " + file.string());
  t.start = stamp->unixSeconds;
  return t;
}

std::string stampAt(std::int64_t unixSeconds) {
  using namespace std::chrono;
  const sys_seconds local{seconds(unixSeconds + kOffset)};
  const auto day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss time{local - day};
  std::tm tm{};
  tm.tm_year = static_cast<int>(date.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  tm.tm_hour = static_cast<int>(time.hours().count());
  tm.tm_min = static_cast<int>(time.minutes().count());
  tm.tm_sec = static_cast<int>(time.seconds().count());
  return vorlo::formatTimestamp(tm, kOffset);
}

// Appends `run` as if `host` had started it at `start`; without its last
// `cutLines` lines.
void appendRun(std::string& out, const Template& run, const std::string& host,
               std::int64_t start, std::size_t cutLines = 0) {
  for (std::size_t i = 0; i + cutLines < run.lines.size(); ++i) {
    const std::string& line = run.lines[i];
    const std::size_t space = line.find(' ');
    const auto stamp = vorlo::parseTimestamp(line.substr(0, space));
    std::string text = line.substr(space);
    for (std::size_t at = text.find(kTemplateHost); at != std::string::npos;
         at = text.find(kTemplateHost, at + host.size())) {
      text.replace(at, kTemplateHost.size(), host);
    }
    out += stampAt(start + (stamp ? stamp->unixSeconds - run.start : 0));
    out += text;
    out += '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 8 && argc != 9) {
    std::cerr << "usage: " << argv[0]
              << " TEMPLATES OUT TILLS NIGHTS [FAILED INCOMPLETE STALE "
                 "[LAST_NIGHT]]\n"
                 "LAST_NIGHT: when the last night's first run starts, in "
                 "seconds since 1970 (default 2026-12-14T02:00:00+01:00)\n";
    return 2;
  }
  const fs::path templates = argv[1];
  const fs::path out = argv[2];
  const int tills = std::stoi(argv[3]);
  const int nights = std::stoi(argv[4]);
  const int failedTills = argc >= 8 ? std::stoi(argv[5]) : tills / 100;
  const int incompleteTills = argc >= 8 ? std::stoi(argv[6]) : tills / 500;
  const int staleTills = argc >= 8 ? std::stoi(argv[7]) : tills / 500;

  const Template currentOne = loadTemplate(templates / "current-one.log");
  const Template current = loadTemplate(templates / "current.log");
  const Template updated = loadTemplate(templates / "updated.log");
  std::vector<Template> failed;
  for (const auto& entry : fs::directory_iterator(templates)) {
    if (entry.path().filename().string().starts_with("failed-")) {
      failed.push_back(loadTemplate(entry.path()));
    }
  }
  fs::create_directories(out);

  // 2026-12-14T02:00:00+01:00 unless given: the last night's runs.
  const std::int64_t lastNight = argc == 9 ? std::stoll(argv[8]) : 1797210000;
  std::mt19937 random(14);
  std::uniform_int_distribution<int> percent(0, 99);
  std::uint64_t bytes = 0;
  for (int till = 0; till < tills; ++till) {
    char host[32];
    std::snprintf(host, sizeof host, "POS-%05d", till + 1);
    const std::int64_t minute = (till % 240) * 60;
    const bool failsLast = till < failedTills;
    const bool cutLast = !failsLast && till < failedTills + incompleteTills;
    const bool stale = !failsLast && !cutLast &&
                       till < failedTills + incompleteTills + staleTills;
    std::string log;
    for (int night = nights - 1; night >= 0; --night) {
      if (stale && night < 3) continue;
      const std::int64_t start = lastNight - night * 86400LL + minute;
      const int roll = percent(random);
      if (night == 0 && failsLast) {
        appendRun(log, failed[till % failed.size()], host, start);
      } else if (night == 0 && cutLast) {
        appendRun(log, updated, host, start, updated.lines.size() / 2);
      } else if (roll < 85 || night == 0) {
        appendRun(log, currentOne, host, start);
      } else if (roll < 93) {
        appendRun(log, current, host, start);
      } else if (roll < 97) {
        appendRun(log, updated, host, start);
      } else {
        appendRun(log, failed[static_cast<std::size_t>(roll) % failed.size()],
                  host, start);
      }
    }
    std::ofstream(out / (std::string(host) + ".log"), std::ios::binary) << log;
    bytes += log.size();
  }
  std::cout << tills << " tills x " << nights << " nights: " << bytes
            << " bytes in " << out.string() << "\n";
  return 0;
}
