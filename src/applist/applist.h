// The update list file: a YAML mapping of host names (and "All") to the
// integrations each host must run, and the writer of an example list.
#pragma once

#include <string>

#include "applist/yaml_reader.h"
#include "common/error.h"
#include "files/unifile.h"
#include "runlog/logger.h"
#include "update/required_apps.h"
#include "wire/records.h"

namespace vorlo {

// The machine's host name, or "unknown_host" when it cannot be had.
std::string hostName();

// "update_<host name>.yaml".
std::string exampleUpdateFileName();

// Opens `input.fileName` (local, share or HTTP) for reading only, reads the
// list for this host and closes the file.
[[nodiscard]] Result<requiredApps> getRequireApps(const uniFilerInput& input);

// Reads the list for this host from an open file: this host's entry, else
// "All", else noUpdates().
[[nodiscard]] Result<requiredApps> readAppList(uniFile& file);

// Writes the example update list of the installed integrations to
// exampleUpdateFileName() in the current directory; failures go to `log`.
void createExampleFile(const Integrations& apps, logger& log);

}  // namespace vorlo
