// The updater's command line.
//
// The parser follows a fixed behaviour, message for message: options with one
// or two dashes, "--" ending the options, "name=value", switches that never
// take the next argument, text options that do, the last value winning, and
// the usage text with the options in byte order of their names.
#pragma once

#include <expected>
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
