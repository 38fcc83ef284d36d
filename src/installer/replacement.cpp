/*
 * Moves an integration to another version by sending stop, remove, download, install and start
 * through doAction, in that order. The logs, and on request the configuration text, are set aside
 * before the stop and put back between install and start. A failed action in that sequence ends
 * the update at once, and nothing already done is undone. Trouble with the logs or with writing
 * the configuration back is logged, and the update goes on.
 */
#include <filesystem>
#include <system_error>

#include "common/format.h"
#include "installer/client.h"
#include "installer/file_tree.h"
#include "installer/paths.h"
#include "platform/platform.h"

namespace vorlo {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempPrefix = "vorlo_installer_updater_temp_";

// The current directory, or the system's temporary directory when the
// current one cannot be had.
Result<fs::path> defaultTemporaryParent() {
  // The error code overloads report failure without throwing. The second call overwrites ec, so a
  // final failure carries the temporary directory's message.
  std::error_code ec;
  fs::path current = fs::current_path(ec);
  if (!ec) return current;
  fs::path temp = fs::temp_directory_path(ec);
  if (!ec) return temp;
  return fail(ec.message());
}

}  // namespace

Status instClient::updateApp(Integration& integration, const intVersion& verRem,
                             bool backupConfig) {
  const char separator = platform::pathSeparator();
  log_.log(false, "Starting update process");

  // Ends the procedure at a failed action: the finished text is logged as it
  // stands and returned, with the action's error attached as its cause.
  auto abort = [this](Form form, std::string_view action,
                      const Error& cause) -> Status {
    Error error(fillForm(form.text(), {action, cause.message()}), cause);
    // The text goes in as an argument, so a percent sign in the reason is not read as a
    // placeholder.
    log_.log(false, "%s", {error.message()});
    return std::unexpected(error);
  };

  // Fetched first, so a failure here returns before stop or remove is requested.
  std::string cfgBackup;
  if (backupConfig) {
    Result<InstallerResponse> got = doAction("config/get", integration);
    if (!got) {
      return abort("Failed while processign [%s] action. Reason: %s",
                   "config/get", got.error());
    }
    // A reply without a data block carries no configuration text.
    if (got->InstallerData) cfgBackup = got->InstallerData->Config;
  }

  // A temporaryParent set in fileSystem_ takes precedence over the default choice.
  Result<fs::path> parent = fileSystem_.temporaryParent
                                ? fileSystem_.temporaryParent()
                                : defaultTemporaryParent();
  // A missing parent becomes the error of made, so the one check below covers both failures.
  Result<fs::path> made =
      parent ? platform::makeUniqueDirectory(*parent, kTempPrefix)
             : Result<fs::path>(std::unexpected(parent.error()));
  if (!made) {
    log_.log(false, "Failed while creating temporary directory. Reason: %s",
             {made.error().message()});
  }
  // From here on the temporary directory goes away on every way out.
  const TreeOwner tempDir(made ? std::move(*made) : fs::path());

  // Set only after a full copy, so a partly copied log tree is never restored.
  bool isLogsSaved = false;
  if (!tempDir.path().empty()) {
    const std::string logsDir =
        joinPath({integration.WorkingDir, "logs"}, separator);
    if (Status saved = copyTree(logsDir, tempDir.path()); !saved) {
      log_.log(false, "Logs backup not created, error: %s",
               {saved.error().message()});
    } else {
      log_.log(false, "Saved logs in temp folder: %s",
               {tempDir.path().string()});
      isLogsSaved = true;
    }
  }

  if (auto r = doAction("stop", integration); !r) {
    return abort("Failed while processign [%s] action. Reason: %s", "stop",
                 r.error());
  }
  if (auto r = doAction("remove", integration); !r) {
    return abort("Failed while processign [%s] action. Reason: %s. Aborting...",
                 "remove", r.error());
  }

  // Changed only here because doAction takes the integration itself: going from 1.0 to 2.0, stop
  // and remove see 1.0, while download and everything after see 2.0. A later failure leaves the
  // new version in the caller's object.
  integration.Version = verRem.String();

  if (auto r = doAction("download", integration); !r) {
    return abort("Failed while processign [%s] action. Reason: %s. Aborting...",
                 "download", r.error());
  }
  if (auto r = doAction("install", integration); !r) {
    return abort("Failed while processign [%s] action. Reason: %s. Aborting...",
                 "install", r.error());
  }

  if (backupConfig) {
    if (auto r = doAction("config/save", integration, {cfgBackup}); !r) {
      log_.log(false, "Failed while processing [%s] action. Reason: %s",
               {"config/save", r.error().message()});
    }
  }

  if (isLogsSaved) {
    // Version already holds the new value, so the old logs go to a path made for the new version.
    Result<std::string> target = newServiceLogsPath(
        integration.WorkingDir, integration.Version, separator);
    Status restored = target ? copyTree(tempDir.path(), *target)
                             : Status(std::unexpected(target.error()));
    if (!restored) {
      log_.log(false, "Failed while restoring logs, %s",
               {restored.error().message()});
    } else {
      log_.log(false, "Logs restored");
    }
  }

  if (auto r = doAction("start", integration); !r) {
    return abort("Failed while processign [%s] action. Reason: %s. Aborting...",
                 "start", r.error());
  }
  return {};
}

}  // namespace vorlo
