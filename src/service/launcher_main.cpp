// installer-service-launcher: starts the installer service, applies the
// service's updates of itself and rolls back one that does not come up.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/entry.h"
#include "platform/platform.h"
#include "platform/private_folder.h"
#include "platform/standard_error_log.h"
#include "platform/system_service.h"
#include "service/launch/launcher.h"
#include "service/signing_key.h"

namespace {

constexpr const char* kUsage =
    "Usage: installer-service-launcher [options] -- PROGRAM [ARGS...]\n"
    "\n"
    "Runs PROGRAM (the installer service) with ARGS, applies the builds of\n"
    "itself that it stages and puts the previous program back when a new one\n"
    "does not come up. PROGRAM's directory must be writable by root only.\n"
    "\n"
    "Options:\n"
    "  --user NAME            run PROGRAM as user NAME\n"
    "  --packaged PATH        the program a package installs: PROGRAM is\n"
    "                         then the launcher's own copy, replaced by a\n"
    "                         copy of PATH when PATH is newer\n"
    "  --staged DIR           where PROGRAM stages its builds: DIR/<version>/\n"
    "                         (default "
    "/var/lib/installer-service/staged/installer-service)\n"
    "  --ready-timeout-ms N   time a new program has to come up (default "
    "60000)\n"
    "  --settle-ms N          time a new program must keep running after it\n"
    "                         came up before it is kept (default 30000)\n"
    "  --lock-wait-ms N       time to wait for another launcher of PROGRAM\n"
    "                         to end (default 30000)\n"
    "  --wait-for FILE        wait for FILE to exist before PROGRAM starts,\n"
    "                         saying so; repeatable (a certificate and key\n"
    "                         an administrator puts there after the install)\n"
    "  --log-file FILE        send the launcher's and PROGRAM's standard "
    "error\n"
    "                         to FILE, rotated at 10 MiB, 3 older files kept\n"
    "                         (FILE.1 to FILE.3)\n"
    "  --private-dir DIR      make DIR (the service's root) readable and\n"
    "                         writable by the system's administration alone\n"
    "                         before PROGRAM starts: SYSTEM and "
    "Administrators\n"
    "                         on Windows, its owner elsewhere\n"
    "  --help                 print this text and exit\n";

// A time in milliseconds given as up to nine digits; nothing when `value`
// is not such a number.
std::optional<std::chrono::milliseconds> milliseconds(
    const std::string& value) {
  // The digit check also turns away signs, spaces and units, so "-5" and "5s" both give nothing.
  // The length limit has to come before the conversion: at most 999999999 can reach std::stol,
  // which fits even a 32-bit long, so it cannot throw.
  if (value.empty() || value.size() >= 10 ||
      value.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(std::stol(value));
}

// Callers return this result straight from main, which makes 2 the exit status for every command
// line error.
int usageError(const std::string& why) {
  std::fprintf(stderr, "installer-service-launcher: %s\n\n%s", why.c_str(),
               kUsage);
  return 2;
}

}  // namespace

// The arguments come as UTF-8 (platform/entry.h): on Windows a narrow
// main would get them in the ANSI code page, which cannot hold every path.
int vorlo::programMain(const std::vector<std::string>& argv) {
  const std::size_t argc = argv.size();
  vorlo::service::LauncherSettings settings;
  std::string privateDir;
  std::string logFile;
  settings.staged = "/var/lib/installer-service/staged/installer-service";
  settings.signingKey = std::string(vorlo::service::kSigningKey);
  // Not through stderr's stream: a Windows service has none.
  settings.log = [](const std::string& line) {
    vorlo::platform::writeStandardError("installer-service-launcher: " + line +
                                        "\n");
  };
  std::size_t i = 1;
  for (; i < argc; ++i) {
    const std::string& option = argv[i];
    if (option == "--") break;
    if (option == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) return usageError(option + " needs a value");
    const std::string& value = argv[++i];
    if (option == "--user") {
      settings.user = value;
    } else if (option == "--packaged" &&
               vorlo::platform::pathFromUtf8(value).is_absolute()) {
      settings.packaged = vorlo::platform::pathFromUtf8(value);
    } else if (option == "--wait-for") {
      settings.waitFor.emplace_back(vorlo::platform::pathFromUtf8(value));
    } else if (option == "--log-file") {
      logFile = value;
    } else if (option == "--private-dir") {
      privateDir = value;
    } else if (option == "--staged") {
      settings.staged = vorlo::platform::pathFromUtf8(value);
    } else if (option == "--ready-timeout-ms" && milliseconds(value)) {
      settings.readyTimeout = *milliseconds(value);
    } else if (option == "--settle-ms" && milliseconds(value)) {
      settings.settleTime = *milliseconds(value);
    } else if (option == "--lock-wait-ms" && milliseconds(value)) {
      settings.lockWait = *milliseconds(value);
    } else {
      std::string why = "bad option ";
      why.append(option).append(" ").append(value);
      return usageError(why);
    }
  }
  if (i + 1 >= argc) return usageError("the program to run is missing");
  settings.program = vorlo::platform::pathFromUtf8(argv[i + 1]);
  if (!settings.program.is_absolute()) {
    return usageError("the program must be given by its absolute path");
  }
  settings.arguments.assign(argv.begin() + static_cast<std::ptrdiff_t>(i + 2),
                            argv.end());
  // First the log, so that what the service manager's part and the making
  // of the root say is in it.
  std::unique_ptr<vorlo::platform::StandardErrorLog> log;
  if (!logFile.empty()) {
    auto started = vorlo::platform::StandardErrorLog::start(
        vorlo::platform::pathFromUtf8(logFile), vorlo::platform::LogRotation{});
    if (started) {
      log = std::move(*started);
    } else {
      settings.log("no log file: " + started.error().message());
    }
  }
  // Where the launcher is the machine's service (Windows), it reports a
  // start until the service listens and takes the stop of the service
  // manager; elsewhere systemd runs it in the foreground and signals it.
  vorlo::platform::SystemServiceSettings service{
      .name = "installer-service",
      .stopTime = settings.lockWait,
      .startTime = settings.readyTimeout,
      .log = settings.log};
  return vorlo::platform::runAsSystemService(
      service,
      [&](vorlo::platform::ServiceStatus& status) {
        if (!privateDir.empty()) {
          if (auto made = vorlo::platform::makePrivateFolder(
                  vorlo::platform::pathFromUtf8(privateDir));
              !made) {
            settings.log(made.error().message());
            return 1;
          }
        }
        settings.serving = [&status] { status.running(); };
        return vorlo::service::runLauncher(settings);
      },
      [] { vorlo::service::stopLauncher(); });
}
