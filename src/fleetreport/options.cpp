#include "fleetreport/options.h"

#include <array>
#include <optional>

#include "app/options.h"
#include "common/timestamp.h"

namespace vorlo::fleetreport {
namespace {

// How an option's value is taken.
enum class Kind { text, flag, time, duration };

struct OptionDef {
  std::string_view name;
  Kind kind;
  std::string_view help;
  std::string FleetOptions::*text = nullptr;
  bool FleetOptions::*flag = nullptr;
};

const std::array<OptionDef, 8>& optionDefs() {
  static const std::array<OptionDef, 8> defs = {{
      {"html", Kind::text,
       "Write the report as one self-contained HTML page to this file. "
       "Optional",
       &FleetOptions::html},
      {"json", Kind::text, "Write the report as JSON to this file. Optional",
       &FleetOptions::json},
      {"csv", Kind::text,
       "Write one row per till and integration as CSV to this file. Optional",
       &FleetOptions::csv},
      {"now", Kind::time,
       "The reference time in RFC 3339, e.g. 2026-12-14T07:00:00+01:00. "
       "Optional (by default the current time)"},
      {"staleAfter", Kind::duration,
       "A till without a run within this time of -now is stale, e.g. 36h or "
       "2d. Optional (default 36h)"},
      {"userName", Kind::text,
       "User name for connecting to the Microsoft server. Optional.",
       &FleetOptions::userName},
      {"password", Kind::text,
       "User password for connecting to the Microsoft server. Optional.",
       &FleetOptions::password},
      {"v", Kind::flag, "Print the version. Optional", nullptr,
       &FleetOptions::v},
  }};
  return defs;
}

const OptionDef* findOption(std::string_view name) {
  for (const auto& def : optionDefs()) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

}  // namespace

std::optional<std::chrono::seconds> parseDuration(std::string_view text) {
  // A century is beyond any sensible limit and far from overflow.
  constexpr std::int64_t kLongest = 100LL * 366 * 24 * 3600;
  std::int64_t total = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::int64_t number = 0;
    const std::size_t digitsStart = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      number = number * 10 + (text[at] - '0');
      if (number > kLongest) return std::nullopt;
      ++at;
    }
    if (at == digitsStart || at == text.size()) return std::nullopt;
    switch (text[at++]) {
      case 'd':
        total += number * 86400;
        break;
      case 'h':
        total += number * 3600;
        break;
      case 'm':
        total += number * 60;
        break;
      case 's':
        total += number;
        break;
      default:
        return std::nullopt;
    }
    if (total > kLongest) return std::nullopt;
  }
  if (total == 0) return std::nullopt;
  return std::chrono::seconds(total);
}

std::string fleetUsageText(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n  " +
                    std::string(program) +
                    " [options] location...\n"
                    "  A location is a log file or a folder of log files: a "
                    "local path, a share\n  path \\\\host\\share\\folder or "
                    "an HTTP(S) address of one file.\n";
  const FleetOptions defaults;
  for (const OptionDef& def : optionDefs()) {
    std::string entry = "  -" + std::string(def.name);
    if (def.kind != Kind::flag) entry += " string";
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += def.help;
    if (def.kind == Kind::text && !(defaults.*(def.text)).empty()) {
      entry += " (default " + quoteText(defaults.*(def.text)) + ")";
    }
    out += entry + "\n";
  }
  return out;
}

std::expected<FleetOptions, int> parseFleetOptions(
    std::string_view program, std::span<const std::string> args,
    std::ostream& err) {
  FleetOptions options;
  const FlagTable table{
      .kindOf = [](std::string_view name) -> std::optional<FlagKind> {
        const OptionDef* def = findOption(name);
        if (def == nullptr) return std::nullopt;
        return def->kind == Kind::flag ? FlagKind::switchFlag : FlagKind::text;
      },
      .takeText = [&](std::string_view name,
                      std::string_view value) -> std::optional<std::string> {
        const OptionDef* def = findOption(name);
        if (def->kind == Kind::time) {
          const auto parsed = parseTimestamp(value);
          if (!parsed) return "not an RFC 3339 time";
          options.now = std::string(value);
          options.nowSeconds = parsed->unixSeconds;
        } else if (def->kind == Kind::duration) {
          const auto parsed = parseDuration(value);
          if (!parsed) return "not a duration such as 36h";
          options.staleAfter = *parsed;
        } else {
          options.*(def->text) = std::string(value);
        }
        return std::nullopt;
      },
      .takeSwitch = [&](std::string_view name,
                        bool on) { options.*(findOption(name)->flag) = on; },
  };
  const std::string usage = fleetUsageText(program);
  const auto scanned = scanFlags(args, table, usage, err);
  if (!scanned) return std::unexpected(scanned.error());
  options.locations.assign(args.begin() + static_cast<std::ptrdiff_t>(*scanned),
                           args.end());
  if (!options.v && options.locations.empty()) {
    err << "no location given\n" << usage;
    return std::unexpected(kExitUsage);
  }
  return options;
}

}  // namespace vorlo::fleetreport
