// The update pass: each requested integration brought to its requested build,
// and the narrowing of the installed integrations to the requested ones.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "installer/client.h"
#include "update/replacement.h"
#include "update/required_apps.h"
#include "update/versions.h"
#include "wire/records.h"

namespace vorlo {

// Asks the installer for the builds of `intName` and chooses one: the newest
// when `verReq` is empty, else the build named exactly `verReq`.
[[nodiscard]] Result<versionRef> getVersionFromBucket(
    instClient& client, const std::string& intName, const std::string& verReq);

// The update pass over `apps`: each is compared with its requested version,
// replaced when the chosen build differs, and corrected when it is one of the
// two integrations whose logging settings need it. The outcome goes to the
// client's run log.
void checkAndUpdateApps(instClient& client, Integrations& apps,
                        const requiredApps& required, bool backupCfg,
                        const ReplacementFileSystem& fileSystem = {});

// The Version of the first entry of `sl` named exactly `str`, with true; or
// the empty text with false.
std::pair<std::string, bool> containsString(const requiredApps& sl,
                                            std::string_view str);

// `apps` itself when `required` is empty; otherwise the integrations of
// `apps`, in order, whose names `required` holds (moved to the front of
// `apps`' storage). The caller uses only the result.
Integrations filterByNameAndVersion(Integrations& apps,
                                    const requiredApps& required);

}  // namespace vorlo
