#include "update/replacement.h"

#include <filesystem>
#include <system_error>

#include "common/format.h"
#include "platform/platform.h"
#include "update/file_tree.h"
#include "update/paths.h"

namespace vorlo {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempPrefix = "vorlo_installer_updater_temp_";

// The current directory, or the system's temporary directory when the
// current one cannot be had.
Result<fs::path> defaultTemporaryParent() {
  std::error_code ec;
  fs::path current = fs::current_path(ec);
  if (!ec) return current;
  fs::path temp = fs::temp_directory_path(ec);
  if (!ec) return temp;
  return fail(ec.message());
}

}  // namespace

Status updateApp(instClient& client, Integration& integration,
                 const intVersion& verRem, bool backupConfig,
                 const ReplacementFileSystem& fileSystem) {
  logger& log = client.log();
  const char separator = platform::pathSeparator();
  log.log(false, "Starting update process");

  // Ends the procedure at a failed action: the finished text is logged as it
  // stands and returned, with the action's error attached as its cause.
  auto abort = [&log](Form form, std::string_view action,
                      const Error& cause) -> Status {
    Error error(fillForm(form.text(), {action, cause.message()}), cause);
    log.log(false, "%s", {error.message()});
    return std::unexpected(error);
  };

  std::string cfgBackup;
  if (backupConfig) {
    Result<InstallerResponse> got = client.doAction("config/get", integration);
    if (!got) {
      return abort("Failed while processign [%s] action. Reason: %s",
                   "config/get", got.error());
    }
    // A reply without a data block carries no configuration text.
    if (got->InstallerData) cfgBackup = got->InstallerData->Config;
  }

  Result<fs::path> parent = fileSystem.temporaryParent
                                ? fileSystem.temporaryParent()
                                : defaultTemporaryParent();
  Result<fs::path> made =
      parent ? platform::makeUniqueDirectory(*parent, kTempPrefix)
             : Result<fs::path>(std::unexpected(parent.error()));
  if (!made) {
    log.log(false, "Failed while creating temporary directory. Reason: %s",
            {made.error().message()});
  }
  // From here on the temporary directory goes away on every way out.
  const TreeOwner tempDir(made ? std::move(*made) : fs::path());

  bool isLogsSaved = false;
  if (!tempDir.path().empty()) {
    const std::string logsDir =
        joinPath({integration.WorkingDir, "logs"}, separator);
    if (Status saved =
            copyTree(platform::pathFromUtf8(logsDir), tempDir.path());
        !saved) {
      log.log(false, "Logs backup not created, error: %s",
              {saved.error().message()});
    } else {
      log.log(false, "Saved logs in temp folder: %s",
              {platform::pathToUtf8(tempDir.path())});
      isLogsSaved = true;
    }
  }

  if (auto r = client.doAction("stop", integration); !r) {
    return abort("Failed while processign [%s] action. Reason: %s", "stop",
                 r.error());
  }
  if (auto r = client.doAction("remove", integration); !r) {
    return abort("Failed while processign [%s] action. Reason: %s. Aborting...",
                 "remove", r.error());
  }

  integration.Version = verRem.String();

  if (auto r = client.doAction("download", integration); !r) {
    return abort("Failed while processign [%s] action. Reason: %s. Aborting...",
                 "download", r.error());
  }
  if (auto r = client.doAction("install", integration); !r) {
    return abort("Failed while processign [%s] action. Reason: %s. Aborting...",
                 "install", r.error());
  }

  if (backupConfig) {
    if (auto r = client.doAction("config/save", integration, {cfgBackup}); !r) {
      log.log(false, "Failed while processing [%s] action. Reason: %s",
              {"config/save", r.error().message()});
    }
  }

  if (isLogsSaved) {
    Result<std::string> target = newServiceLogsPath(
        integration.WorkingDir, integration.Version, separator);
    Status restored =
        target ? copyTree(tempDir.path(), platform::pathFromUtf8(*target))
               : Status(std::unexpected(target.error()));
    if (!restored) {
      log.log(false, "Failed while restoring logs, %s",
              {restored.error().message()});
    } else {
      log.log(false, "Logs restored");
    }
  }

  if (auto r = client.doAction("start", integration); !r) {
    return abort("Failed while processign [%s] action. Reason: %s. Aborting...",
                 "start", r.error());
  }
  return {};
}

}  // namespace vorlo
