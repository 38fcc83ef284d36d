// The application identity shown by the version banner. Its values are fixed
// when the program is built, except Name, which the program sets at start.
#pragma once

#include <string>
#include <string_view>

namespace vorlo {

struct AppIdentity {
  std::string Name;
  std::string Version;
  std::string ReleaseDate;  // release date and source commit: "date (commit)"
  std::string Toolchain;    // version of the build tool chain; not shown
  std::string OS;

  // The version banner: "Vorlo microservice" and the lines Name, Version,
  // Commit and OS.
  std::string VersionString() const;
};

// The program-wide identity record.
AppIdentity& AppData();

// The common configuration of the maker's services; the updater uses only
// its reference to the identity.
struct CommonConfig {
  AppIdentity* App = nullptr;
  int Port = 0;
};

// Sets AppData().Name to `appName` and returns the common configuration.
CommonConfig GetDefaultConfig(std::string_view appName, int port);

}  // namespace vorlo
