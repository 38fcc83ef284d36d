// The service replacing its own program with a newer verified build.
//
// After the reply to "update", the service:
//   1. tries the staged program out: "--version" must name the staged
//      version, and the program must come up as a service on a free loopback
//      port with a scratch root of its own;
//   2. stops its integrations (they are meant to run, so the new program
//      starts them again: each is restarted once);
//   3. keeps its program as <program>.previous and renames a copy of the
//      staged program over <program>, an atomic swap;
//   4. writes the update marker (ROOT/update.json) and executes <program>
//      with its own arguments, keeping its process id.
// The new program, finding the marker, counts the attempt; once it listens
// it removes the marker. When it cannot open its state or listen, or when a
// start finds that an earlier attempt never got that far (it crashed), it
// puts <program>.previous back and executes that: the old program serves
// again. A failed try-out or swap leaves the running program serving.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace vorlo::service {

struct TrialSettings {
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
  std::filesystem::path scratch;  // removed afterwards
  std::chrono::milliseconds timeout{15000};
};

// Tries `program` out as described above; fails with what went wrong.
Status tryOutProgram(const std::filesystem::path& program,
                     const std::string& version, const TrialSettings& trial);

// Replaces `program` by a copy of `staged`, atomically, keeping the old
// program as `program`.previous.
Status swapProgram(const std::filesystem::path& program,
                   const std::filesystem::path& staged);

// Puts `program`.previous back as `program`.
Status restorePreviousProgram(const std::filesystem::path& program);

// What a start finds in the update marker below `root`.
enum class UpdateStart {
  kNormal,    // no update in progress
  kTrial,     // the first start of a new program: commit once listening
  kRollBack,  // an earlier start of the new program never listened
};

// Reads (and counts an attempt in) the marker of `root`. A marker that
// cannot be read counts as an attempt that failed.
UpdateStart checkUpdateMarker(const std::filesystem::path& root);

// Writes the marker for a swap to `version`.
Status writeUpdateMarker(const std::filesystem::path& root,
                         const std::string& version);

// Removes the marker.
void removeUpdateMarker(const std::filesystem::path& root);

// The version the marker names, empty when none.
std::string markedVersion(const std::filesystem::path& root);

}  // namespace vorlo::service
