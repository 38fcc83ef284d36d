// The fleet report's command line.
//
// Options come first, in the updater's manner: one or two dashes,
// "name=value" or the value as the next argument, switches that never take
// the next argument ("-v=false"), the last value winning, "--" ending the
// options. Every argument after the options is a location to read.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorlo::fleetreport {

struct FleetOptions {
  std::vector<std::string> locations;  // log files and folders of log files
  std::string html;                    // -html
  std::string json;                    // -json
  std::string csv;                     // -csv
  std::string userName = "guest";      // -userName
  std::string password;                // -password
  // -now: the reference time as given, and as Unix seconds. Empty text when
  // the option was not given (the current time is used).
  std::string now;
  std::int64_t nowSeconds = 0;
  std::chrono::seconds staleAfter = std::chrono::hours(36);  // -staleAfter
  bool v = false;                                            // -v
};

// The exit status after an option error, and after a request for help.
inline constexpr int kExitUsage = 2;
inline constexpr int kExitHelp = 0;

// Reads the options from `args` (the arguments after the program's name).
// On an option error or a request for help, writes the message and the usage
// text to `err` and returns the exit status instead.
std::expected<FleetOptions, int> parseFleetOptions(
    std::string_view program, std::span<const std::string> args,
    std::ostream& err);

// The usage text: "Usage of <program>:", the options, and the locations.
std::string fleetUsageText(std::string_view program);

// A duration as "36h", "90m", "1h30m", "2d12h" or "45s": positive whole
// numbers of d, h, m and s. Empty when malformed, zero or longer than a
// century.
std::optional<std::chrono::seconds> parseDuration(std::string_view text);

}  // namespace vorlo::fleetreport
