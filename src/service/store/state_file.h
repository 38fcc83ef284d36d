// The service's record of what is installed and meant to run (state.json):
//
//   {"integrations": {"pay": {"version": "v1.0.0", "binary": "run.sh",
//                             "running": true, "pid": 4242, "restarts": 0}}}
//
// The file is the service's own, but it is read at every start, so every
// field is checked for its type and range: an entry that fails is refused
// (reported, not loaded) and the other entries are kept.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vorlo::service {

// Largest state file read.
inline constexpr std::size_t kMaxStateBytes = std::size_t{4} * 1024 * 1024;
// Largest process id recorded: Linux hands out up to 4194304
// (PID_MAX_LIMIT on 64-bit Linux), Windows ids are 32-bit words.
inline constexpr long long kMaxPid = 4294967295LL;

struct StateEntry {
  std::string version;     // the installed version, one path element
  std::string binary;      // the program, relative to the version's directory
  bool running = false;    // meant to run
  std::int64_t pid = 0;    // the process (group) last started, 0 when none
  long long restarts = 0;  // restarts after the program ended on its own
};

struct StateContent {
  std::map<std::string, StateEntry> entries;
  // One text per refused entry: "<name>: <reason>".
  std::vector<std::string> refused;
};

// Reads a state text. Fails only when the text as a whole is not a state
// (not JSON, nested too deeply, not an object with an object
// "integrations"); a bad entry is refused and listed in `refused`.
Result<StateContent> parseState(std::string_view text);

// The state text of `entries`.
std::string formatState(const std::map<std::string, StateEntry>& entries);

}  // namespace vorlo::service
