// The updater's command line.
//
// The parser follows a fixed behaviour, message for message: options with one
// or two dashes, "--" ending the options, "name=value", switches that never
// take the next argument, text options that do, the last value winning, and
// the usage text with the options in byte order of their names.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace vorlo {

struct Options {
  std::string u;                         // -u
  std::string updateFile;                // -updateFile
  std::string logFileName;               // -logFileName
  std::string userName = "guest";        // -userName
  std::string password;                  // -password
  bool saveConfig = true;                // -saveConfig
  bool silentMode = true;                // -silentMode
  bool logToFile = true;                 // -logToFile
  bool createExampleUpdateFile = false;  // -createExampleUpdateFile
  bool updateInstaller = false;          // -updateInstaller
  bool v = false;                        // -v
};

// The exit status after an option error, and after a request for help.
inline constexpr int kExitOptionError = 2;
inline constexpr int kExitHelp = 0;

// Reads the options from `args` (the arguments after the program's name).
// On an option error or a request for help, writes the message and the usage
// text to `err` and returns the exit status instead. `program` is the path
// the program was invoked as, for the usage text.
std::expected<Options, int> parseOptions(std::string_view program,
                                         std::span<const std::string> args,
                                         std::ostream& err);

// How a defined option takes its value.
enum class FlagKind { switchFlag, text };

// A program's options as the scan of its command line sees them.
struct FlagTable {
  // The kind of the option `name`; empty when no such option is defined.
  std::function<std::optional<FlagKind>(std::string_view name)> kindOf;
  // Takes the value of a text option; returns why the value is refused, or
  // nothing when it is taken.
  std::function<std::optional<std::string>(std::string_view name,
                                           std::string_view value)>
      takeText;
  // Takes the value of a switch.
  std::function<void(std::string_view name, bool on)> takeSwitch;
};

// Reads the options at the front of `args` in the manner described above,
// handing each value to `table`. Returns the index of the first argument
// after the options (past a "--"). On an option error or a request for help
// writes the message and `usage` to `err` and returns the exit status
// instead.
std::expected<std::size_t, int> scanFlags(std::span<const std::string> args,
                                          const FlagTable& table,
                                          std::string_view usage,
                                          std::ostream& err);

// The usage text: "Usage of <program>:" and one entry per option.
std::string usageText(std::string_view program);

// A switch's value: "1", "t", "T", "TRUE", "true", "True" and their false
// counterparts. Empty for anything else.
std::optional<bool> parseBool(std::string_view value);

// `text` as a double-quoted literal: backslash escapes for the quote, the
// backslash and every non-printable character or invalid byte; printable
// UTF-8 kept as it is.
std::string quoteText(std::string_view text);

}  // namespace vorlo
