// What the units of the installer service share: the forms of its replies
// and the names of its files below the root.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "service/core/installer_service.h"

namespace vorlo::service {

inline constexpr std::string_view kStateName = "state.json";
inline constexpr std::string_view kOutputName = "output.log";
inline constexpr std::string_view kPartialPrefix = ".partial-";

// Releases the service's lock, held by the caller, for its lifetime and
// takes it again at its end: file input and output (copies, checksums,
// removals, the state file) run without it, so that a slow disk under one
// integration holds up neither the requests for the others nor supervision.
class Unlocked {
 public:
  explicit Unlocked(std::mutex& mutex) : mutex_(mutex) { mutex_.unlock(); }
  ~Unlocked() { mutex_.lock(); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  std::mutex& mutex_;
};

inline Reply ok(std::string message, std::optional<InstallerData> data = {}) {
  return Reply{200, std::move(message), std::move(data)};
}

inline Reply failure(int status, std::string message) {
  return Reply{status, std::move(message), std::nullopt};
}

inline Reply badRequest(const Error& error) {
  return failure(400, error.message());
}
inline Reply internal(const Error& error) {
  return failure(500, error.message());
}

// "<name> <version>", as replies name an installed version.
inline std::string label(const std::string& name, const std::string& version) {
  return name + " " + version;
}

inline void removeTree(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// The names of the builds in `directory`: folders named by a canonical
// version (v<major>.<minor>.<patch>) holding a manifest, oldest first. A
// folder named otherwise ("1.4.0", "v1.5", "v01.4.0") is left out: a client
// asks for a build by the version text it forms from the numbers, and that
// text would not name the folder.
std::vector<std::string> buildsIn(const std::filesystem::path& directory);

}  // namespace vorlo::service
