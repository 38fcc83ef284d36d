/*
 * Keeps one identity record, created on first use from fixed build values, renders it as the
 * banner, and fills in the program's name.
 */
#include "app/identity.h"

#include "common/format.h"

namespace vorlo {

namespace {
constexpr std::string_view kVersion = "v0.0.4";
constexpr std::string_view kReleaseDate = "2022.08.30-10:25";
constexpr std::string_view kCommit = "1e7f6a0";
constexpr std::string_view kTargetOs = "windows";
}  // namespace

AppIdentity& AppData() {
  static AppIdentity identity{"", std::string(kVersion),
                              fillForm("%s (%s)", {kReleaseDate, kCommit}),
                              __VERSION__, std::string(kTargetOs)};
  return identity;
}

std::string AppIdentity::VersionString() const {
  return fillForm(
      "Vorlo microservice\n  Name: %s\n  Version: %s\n  Commit: %s\n  OS: %s\n",
      {Name, Version, ReleaseDate, OS});
}

CommonConfig GetDefaultConfig(std::string_view appName, int port) {
  AppData().Name = std::string(appName);
  // Points at the static record, so the pointer stays valid after the call and shows any later
  // change of Name.
  return CommonConfig{&AppData(), port};
}

}  // namespace vorlo
