/*
 * Carries one update run from the command line to the exit status. updaterMain returns early on
 * help, an option error or the banner; otherwise runUpdate prepares the log and the client, and
 * updateFromInstaller follows the installer's answer to one ending. Failures met there are logged
 * and do not reach the exit status, which is 0 once runUpdate returns.
 */
#include "app/run.h"

#include <exception>
#include <ostream>

#include "app/identity.h"
#include "app/program_entry.h"
#include "app/texts.h"
#include "applist/applist.h"
#include "common/scope_exit.h"
#include "platform/platform.h"
#include "runlog/texts.h"
#include "update/update_pass.h"

namespace vorlo {
namespace {

// The names of -u: split at every single space, empty pieces kept.
requiredApps splitRequestedNames(const std::string& names) {
  requiredApps apps;
  std::size_t start = 0;
  for (;;) {
    const std::size_t space = names.find(' ', start);
    // For the last piece space is npos, and substr cuts the oversized count to the rest of the
    // text. "a  b" gives "a", "" and "b".
    apps.push_back(appData{names.substr(start, space - start), ""});
    if (space == std::string::npos) break;
    start = space + 1;
  }
  return apps;
}

// The steps of a run between the installer query and the closing actions.
void updateFromInstaller(const Options& options, uniFilerInput& fileAccess,
                         logger& log, instClient& client) {
  auto data = client.getInstallerData();
  if (!data) {
    log.log(false, kVerbatimEntry, {data.error().message()});
    return;
  }
  // Two levels: the query itself may fail, handled above, or succeed without a data block, which
  // logs an empty version and then ends below.
  const std::optional<InstallerData>& block = *data;
  log.log(true, kInstallerVersion, {block ? block->Version : std::string()});
  if (!block || !block->Integrations) {
    log.log(false, kNoIntegrationsInstalled);
    return;
  }
  Integrations installed = *block->Integrations;

  // Tested before the other modes, so it wins over -updateInstaller, -u and -updateFile.
  if (options.createExampleUpdateFile) {
    createExampleFile(installed, log);
    return;
  }

  requiredApps required;
  if (!options.u.empty()) {
    required = splitRequestedNames(options.u);
  } else if (!options.updateFile.empty()) {
    // The user name and password were already put into fileAccess by runUpdate.
    fileAccess.fileName = options.updateFile;
    auto list = getRequireApps(fileAccess);
    if (!list) {
      log.log(false, kVerbatimEntry, {list.error().message()});
      return;
    }
    required = std::move(*list);
  }

  Integrations selected = filterByNameAndVersion(installed, required);
  if (selected.empty()) {
    log.log(false, kRequestedNotInstalled);
    return;
  }
  if (options.updateInstaller) {
    client.updateInstaller();
  } else {
    checkAndUpdateApps(client, selected, required, options.saveConfig);
  }
}

}  // namespace

void runUpdate(const Options& options, const RunEnvironment& environment) {
  uniFilerInput fileAccess;
  fileAccess.userName = options.userName;
  fileAccess.password = options.password;
  std::unique_ptr<logger> log = initLogger(
      fileAccess, options.logFileName, options.logToFile, environment.clock);
  // Comes before the first entry, so the address and password are known to the log before anything
  // is written.
  log->hideAddress(options.updateFile, options.password);
  if (options.silentMode) platform::setSilentMode();

  ScopeExit closeLog([&] { log->close(); });
  log->log(true, kRunStarted, {hostName()});
  // Destroyed before closeLog, being declared after it, so the closing entry is written while the
  // log is still open.
  ScopeExit completed([&] { log->log(true, kRunCompleted); });

  try {
    // Made inside the try block, so a throwing factory is reported too, and the client is gone
    // before the closing entry.
    std::unique_ptr<instClient> client =
        environment.makeClient(*log, environment.clock);
    updateFromInstaller(options, fileAccess, *log, *client);
  } catch (const std::exception& e) {
    // A library fault ends the run like any other failure: reported, then
    // the closing actions.
    log->log(false, kUnexpectedFailure, {e.what()});
  }
}

int updaterMain(std::span<const std::string> args, std::ostream& out,
                std::ostream& err, const RunEnvironment& environment) {
  const auto options = enterProgram(
      "updater", args, out, err,
      [](std::string_view program, std::span<const std::string> rest,
         std::ostream& errors) { return parseOptions(program, rest, errors); },
      [] { return AppData().VersionString(); });
  if (!options) return options.error();
  runUpdate(*options, environment);
  return 0;
}

}  // namespace vorlo
