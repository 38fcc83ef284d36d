#include <windows.h>
// clang-format off
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on

#include <cstdlib>

#include "service/service_defaults.h"

namespace vorlo::service {
namespace {

// %ProgramData%: the known folder, else the variable, else its usual place.
std::filesystem::path programData() {
  PWSTR known = nullptr;
  if (::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &known) ==
      S_OK) {
    std::filesystem::path folder(known);
    ::CoTaskMemFree(known);
    return folder;
  }
  ::CoTaskMemFree(known);
  if (const wchar_t* variable = ::_wgetenv(L"ProgramData");
      variable != nullptr && *variable != L'\0') {
    return variable;
  }
  return L"C:\\ProgramData";
}

}  // namespace

const ServiceDefaults& serviceDefaults() {
  static const ServiceDefaults defaults = [] {
    const std::filesystem::path root =
        programData() / L"Vorlo" / L"installer-service";
    return ServiceDefaults{
        .root = root,
        .store = root / L"store",
        // Handle values are multiples of four below 2^24 in practice; a
        // HANDLE is pointer-sized.
        .largestNotifyHandle = 0xffffffffu,
        .stopEvent = true,
        .rootUsage =
            "  --root DIR             state, cache and installed "
            "integrations\n"
            "                         (default "
            "%ProgramData%\\Vorlo\\installer-service)\n"
            "  --store DIR            build store: STORE\\<name>\\<version>\\\n"
            "                         (default ROOT\\store)\n",
        .graceUsage =
            "  --grace-ms N           wait after an integration is asked to "
            "end\n"
            "                         before its job is ended on stop "
            "(default 5000)\n",
        .allowGroupUsage =
            "  --allow-group NAME     members of group NAME may use the "
            "interface\n"
            "                         (SYSTEM and Administrators always may; "
            "Everyone\n"
            "                         lets any local caller)\n",
        .launcherUsage =
            "  --notify-fd H          report to the launcher on pipe handle "
            "H\n"
            "  --stop-event E         stop when the launcher sets event "
            "handle E\n"
            "                         (without a launcher the service's "
            "log is\n"
            "                         ROOT\\installer-service.log)\n",
    };
  }();
  return defaults;
}

std::optional<std::filesystem::path> serviceLogFile(
    const std::filesystem::path& root) {
  return root / L"installer-service.log";
}

}  // namespace vorlo::service
