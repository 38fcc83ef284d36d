// The command line of installer-service, read into the settings of the
// service and of its HTTPS front end.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "service/core/installer_service.h"
#include "service/https/http_server.h"

namespace vorlo::service {

struct ServiceOptions {
  ServiceSettings service;
  ServerSettings server;
  std::string readyFile;   // empty: none
  std::string allowGroup;  // empty: none
  // The launcher's pipe (a descriptor, or a handle on Windows) and its stop
  // event (Windows); none without a launcher.
  std::optional<std::uintptr_t> notifyHandle;
  std::optional<std::uintptr_t> stopEvent;
  // How long to wait for another service to leave the root; nothing: the
  // default, lockWaitFor().
  std::optional<std::chrono::milliseconds> lockWait;
};

// How long a service waits for another that holds its root: the time given,
// or else the time a service that was told to end may take to stop its
// integrations (one grace period for all) and save its state, with room to
// spare.
std::chrono::milliseconds lockWaitFor(const ServiceOptions& options);

// A command line that ends the program at once: --help, --version or a
// mistake. `status` is the exit status; `text` goes to standard output when
// it is 0, to standard error otherwise.
struct OptionsExit {
  int status = 0;
  std::string text;
};

// The options of the command line `args` (without the program name), or
// the exit it asks for. `version` is the text --version prints.
std::expected<ServiceOptions, OptionsExit> readOptions(
    std::span<const char* const> args, std::string_view version);

}  // namespace vorlo::service
