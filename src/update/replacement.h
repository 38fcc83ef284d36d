// The replacement of an integration's installed version by another build,
// with its configuration and logs carried across.
#pragma once

#include <filesystem>
#include <functional>

#include "common/error.h"
#include "installer/client.h"
#include "update/file_tree.h"
#include "update/versions.h"
#include "wire/records.h"

namespace vorlo {

// Platform facilities that the replacement procedure needs; tests substitute
// them to inject failures. Empty members take the defaults.
struct ReplacementFileSystem {
  // The directory in which the temporary directory is made (by default the
  // current directory, or the system's temporary directory).
  std::function<Result<std::filesystem::path>()> temporaryParent;
  // The copy of a logs tree (by default copyTree).
  std::function<Status(const std::filesystem::path& from,
                       const std::filesystem::path& to,
                       const TreeCopyOptions& options)>
      copyTree;
};

// Replaces the installed version of `integration` by `verRem` through
// `client`, carrying the configuration (when `backupConfig`) and the logs
// across. Overwrites integration.Version with the new version's text. Every
// step is logged; the error is that of the step that ended the procedure.
// The logs are saved in a temporary directory before "stop" and saved again
// after it. That directory is removed on every way out but one: once "remove"
// has deleted the old version, logs that were saved but not restored (the
// download, the installation or the restore failed) stay there, named by the
// entry "Logs kept in %s".
[[nodiscard]] Status updateApp(instClient& client, Integration& integration,
                               const intVersion& verRem, bool backupConfig,
                               const ReplacementFileSystem& fileSystem = {});

}  // namespace vorlo
