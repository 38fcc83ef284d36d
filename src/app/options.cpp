/*
 * Turns command-line arguments into an Options value and prints the matching usage text, both from
 * one table whose rows point at the member each option sets. parseOptions wraps the table in three
 * callbacks; scanFlags knows only the syntax and asks for an option's kind before it hands over a
 * value. The first error stops the scan, and the values read so far are dropped. quoteText makes
 * values visible in messages and defaults.
 */
#include "app/options.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/format.h"
#include "common/utf8.h"

namespace vorlo {
namespace {

// A row sets exactly one of the two member pointers, the one isSwitch selects. The usage text and
// the parser dereference that pointer without a null check, so a new row must keep the pairing.
struct OptionDef {
  std::string_view name;
  bool isSwitch;
  std::string_view help;
  std::string Options::*text = nullptr;
  bool Options::*flag = nullptr;
};

// The options in the order of registration.
const std::array<OptionDef, 11>& optionDefs() {
  // The size is written out: a new option needs a larger count here and in the return type, and a
  // count above the rows would add entries with an empty name and null pointers.
  static const std::array<OptionDef, 11> defs = {{
      {"u", false,
       "List of integrations in quotes, separated by space. Optional (by "
       "default all installed integrations will be updated). E.g "
       "-u=\"integr-one integr-two\"",
       &Options::u},
      {"updateFile", false,
       "The path to the list of the microservices in the YAML format. "
       "Example: C:\\tmp\\update.yaml, \\\\server\\share\\file_name.yaml or "
       "http://updates.example.com/pos/update.yaml",
       &Options::updateFile},
      {"logFileName", false,
       "The path to the log-file. Optional (by default "
       "vorlo_updater_<date>.log). Example: C:\\tmp\\update.log or "
       "\\\\server\\share\\file_name.log",
       &Options::logFileName},
      {"userName", false,
       "User name for connecting to the Microsoft server. Optional.",
       &Options::userName},
      {"password", false,
       "User password for connecting to the Microsoft server. Optional.",
       &Options::password},
      {"saveConfig", true,
       "Backups current config and logs before update and restores them "
       "after a new version installation. Put it to false if configuration "
       "structure of the service was changed.Optional",
       nullptr, &Options::saveConfig},
      {"silentMode", true,
       "Hide console window during update process. Optional", nullptr,
       &Options::silentMode},
      {"logToFile", true,
       "Logs to file and console if true, logs only into console if false. "
       "Optional",
       nullptr, &Options::logToFile},
      {"createExampleUpdateFile", true,
       "Create an example update file. Optional", nullptr,
       &Options::createExampleUpdateFile},
      {"updateInstaller", true,
       "Update installer. If false, only microservices are updated. If true, "
       "only the installer is updated. Optional",
       nullptr, &Options::updateInstaller},
      {"v", true, "Print the version. Optional", nullptr, &Options::v},
  }};
  return defs;
}

const OptionDef* findOption(std::string_view name) {
  for (const auto& def : optionDefs()) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

// Whether a code point beyond ASCII shows as a visible character: not a
// control, separator, format character, private-use or non-character.
bool isPrintable(char32_t cp) {
  // Settles ASCII and the control range 0x80 to 0x9F in one step: only 0x20 to 0x7E pass.
  if (cp < 0xA0) return cp >= 0x20 && cp < 0x7F;
  if (cp == 0xA0 || cp == 0xAD || cp == 0x1680 || cp == 0x180E) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xFFF0 && cp <= 0xFFFB) return false;
  // Clearing the lowest bit catches the last two code points of every plane: 0x1FFFF & 0xFFFE
  // gives 0xFFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xF0000) return false;
  return true;
}

}  // namespace

std::optional<bool> parseBool(std::string_view value) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (value == f) return false;
  }
  return std::nullopt;
}

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const auto decoded = decodeUtf8(text);
    // Escapes a single byte and resumes at the next one, so valid characters after a bad byte are
    // still read as such.
    if (!decoded) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    const auto [cp, length] = *decoded;
    // Must come before the printable test, which would let both characters through without a
    // backslash.
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (isPrintable(cp)) {
      out.append(text.substr(0, length));
    } else if (cp == '\a') {
      out += "\\a";
    } else if (cp == '\b') {
      out += "\\b";
    } else if (cp == '\f') {
      out += "\\f";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\v') {
      out += "\\v";
    } else if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      appendHex(out, cp, 2);
    } else if (cp < 0x10000) {
      out += "\\u";
      appendHex(out, cp, 4);
    } else {
      out += "\\U";
      appendHex(out, cp, 8);
    }
    text.remove_prefix(length);
  }
  out.push_back('"');
  return out;
}

std::string usageText(std::string_view program) {
  std::vector<const OptionDef*> sorted;
  for (const auto& def : optionDefs()) sorted.push_back(&def);
  // string_view compares bytes, so capitals sort before small letters and a prefix before the
  // longer name: logFileName before logToFile, u before updateFile.
  std::sort(
      sorted.begin(), sorted.end(),
      [](const OptionDef* a, const OptionDef* b) { return a->name < b->name; });
  const Options defaults;
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const OptionDef* def : sorted) {
    std::string entry = "  -" + std::string(def->name);
    if (!def->isSwitch) entry += " string";
    // An entry of at most four characters keeps its help on the same line: "  -v" has exactly
    // four. "  -u string" is longer, so its help moves to an indented line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += def->help;
    if (def->isSwitch) {
      // Only a default that is true or not empty is mentioned; a switch that starts false gets no
      // note.
      if (defaults.*(def->flag)) entry += " (default true)";
    } else if (!(defaults.*(def->text)).empty()) {
      entry += " (default " + quoteText(defaults.*(def->text)) + ")";
    }
    out += entry + "\n";
  }
  return out;
}

std::expected<std::size_t, int> scanFlags(std::span<const std::string> args,
                                          const FlagTable& table,
                                          std::string_view usage,
                                          std::ostream& err) {
  const auto failWith = [&](const std::string& message) {
    err << message << "\n" << usage;
    return std::unexpected(kExitOptionError);
  };
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    // A lone "-" or a word without a dash ends the options and is not consumed, so the returned
    // index points at it.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) return next + 1;  // "--" ends the options
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Rejects a third dash and a missing name, as in "---v", "-=v" or "--=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failWith(fillForm("bad flag syntax: %s", {arg}));
    }
    // Steps past the option now, so that next already names the argument a text option may take as
    // its value.
    ++next;
    std::optional<std::string_view> value;
    // Splits at the first equals sign: "updateFile=a=b" gives the value "a=b". "u=" gives a
    // present but empty value, which differs from no value and keeps the next argument from being
    // taken.
    if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const auto kind = table.kindOf(name);
    if (!kind) {
      // Asked only after the table has declined the name, so a program may define its own h or
      // help.
      if (name == "help" || name == "h") {
        err << usage;
        return std::unexpected(kExitHelp);
      }
      return failWith(fillForm("flag provided but not defined: -%s", {name}));
    }
    if (*kind == FlagKind::switchFlag) {
      bool on = true;
      if (value) {
        const auto parsed = parseBool(*value);
        if (!parsed) {
          return failWith(fillForm("invalid boolean value %s for -%s: %v",
                                   {quoteText(*value), name, "parse error"}));
        }
        on = *parsed;
      }
      table.takeSwitch(name, on);
      continue;
    }
    if (!value) {
      if (next == args.size()) {
        return failWith(fillForm("flag needs an argument: -%s", {name}));
      }
      // Takes the argument whatever it looks like, even another option: "-u -v" sets u to "-v".
      value = args[next++];
    }
    if (auto refused = table.takeText(name, *value)) {
      return failWith(fillForm("invalid value %s for -%s: %v",
                               {quoteText(*value), name, *refused}));
    }
  }
  return next;
}

std::expected<Options, int> parseOptions(std::string_view program,
                                         std::span<const std::string> args,
                                         std::ostream& err) {
  Options options;
  const FlagTable table{
      .kindOf = [](std::string_view name) -> std::optional<FlagKind> {
        const OptionDef* def = findOption(name);
        if (def == nullptr) return std::nullopt;
        return def->isSwitch ? FlagKind::switchFlag : FlagKind::text;
      },
      .takeText = [&](std::string_view name,
                      std::string_view value) -> std::optional<std::string> {
        // findOption cannot return null here, because scanFlags calls this only for names that
        // kindOf has accepted.
        options.*(findOption(name)->text) = std::string(value);
        return std::nullopt;
      },
      .takeSwitch = [&](std::string_view name,
                        bool on) { options.*(findOption(name)->flag) = on; },
  };
  // The callbacks hold references to the local options, which is sound because the scan ends
  // before this function returns. Only its error is used; arguments after the options have no
  // effect.
  const auto scanned = scanFlags(args, table, usageText(program), err);
  if (!scanned) return std::unexpected(scanned.error());
  return options;
}

}  // namespace vorlo
