#include "update/replacement.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "common/format.h"
#include "platform/platform.h"
#include "runlog/texts.h"
#include "update/file_tree.h"
#include "update/paths.h"
#include "update/texts.h"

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
  log.log(false, kReplacementStarted);

  // Ends the procedure at a failed action: the finished text is logged as it
  // stands and returned, with the action's error attached as its cause.
  auto abort = [&log](Form form, std::string_view action,
                      const Error& cause) -> Status {
    Error error(fillForm(form.text(), {action, cause.message()}), cause);
    log.log(false, kVerbatimEntry, {error.message()});
    return std::unexpected(error);
  };

  std::string cfgBackup;
  if (backupConfig) {
    Result<InstallerResponse> got = client.doAction("config/get", integration);
    if (!got) {
      return abort(kReplacementActionFailed, "config/get", got.error());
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
    log.log(false, kTemporaryDirectoryFailed, {made.error().message()});
  }
  // From here on the temporary directory goes away on every way out, but
  // one: when it holds the only copy of the logs (see keepLogs).
  TreeOwner tempDir(made ? std::move(*made) : fs::path());
  const fs::path tempPath = tempDir.path();

  // Links the system cannot copy as links are left out, each named once
  // however many of the copies below meet it.
  std::set<fs::path> linksNotCopied;
  TreeCopyOptions copyOptions{
      .linkSkipped =
          [&log, &linksNotCopied](const fs::path& link) {
            if (linksNotCopied.insert(link).second) {
              log.log(false, kLinkNotCopied, {platform::pathToUtf8(link)});
            }
          },
      .beforeOpen = {}};

  const auto copyLogs = [&](const fs::path& from, const fs::path& to) {
    return fileSystem.copyTree ? fileSystem.copyTree(from, to, copyOptions)
                               : copyTree(from, to, copyOptions);
  };

  bool isLogsSaved = false;
  const fs::path logsDir = platform::pathFromUtf8(
      joinPath({integration.WorkingDir, "logs"}, separator));
  if (!tempPath.empty()) {
    if (Status saved = copyLogs(logsDir, tempPath); !saved) {
      log.log(false, kLogsBackupFailed, {saved.error().message()});
    } else {
      log.log(false, kLogsSaved, {platform::pathToUtf8(tempPath)});
      isLogsSaved = true;
    }
  }

  if (auto r = client.doAction("stop", integration); !r) {
    return abort(kReplacementActionFailed, "stop", r.error());
  }
  // What the integration wrote while it was shutting down goes into the
  // backup too. Should this copy fail, the first one still stands.
  if (isLogsSaved) (void)copyLogs(logsDir, tempPath);

  if (auto r = client.doAction("remove", integration); !r) {
    return abort(kReplacementActionAborted, "remove", r.error());
  }
  // The old version's directory is gone: the temporary directory now holds
  // the only copy of its logs, and is kept unless they reach the new one.
  const auto keepLogs = [&] {
    if (!isLogsSaved) return;
    tempDir.keep();
    log.log(false, kLogsKept, {platform::pathToUtf8(tempPath)});
  };

  integration.Version = verRem.String();

  for (const std::string_view action : {"download", "install"}) {
    if (auto r = client.doAction(action, integration); !r) {
      Status failed = abort(kReplacementActionAborted, action, r.error());
      keepLogs();
      return failed;
    }
  }

  if (backupConfig) {
    if (auto r = client.doAction("config/save", integration, {cfgBackup}); !r) {
      log.log(false, kActionFailed, {"config/save", r.error().message()});
    }
  }

  if (isLogsSaved) {
    Result<std::string> target = newServiceLogsPath(
        integration.WorkingDir, integration.Version, separator);
    Status restored = target
                          ? copyLogs(tempPath, platform::pathFromUtf8(*target))
                          : Status(std::unexpected(target.error()));
    if (!restored) {
      log.log(false, kLogsRestoreFailed, {restored.error().message()});
      keepLogs();
    } else {
      log.log(false, kLogsRestored);
    }
  }

  if (auto r = client.doAction("start", integration); !r) {
    return abort(kReplacementActionAborted, "start", r.error());
  }
  return {};
}

}  // namespace vorlo
