// Where the fleet report reads logs: a location given on the command line,
// told apart once by its beginning and passed on with its kind.
#pragma once

#include <string>
#include <string_view>

namespace vorlo::fleetreport {

// A location's kind: a local path, a share path (`\\host\share\...` or
// `smb://host/share/...`) or an HTTP(S) address of one file.
enum class LocationKind { local, share, http };

struct Location {
  LocationKind kind = LocationKind::local;
  std::string text;  // as given, or as joined from a folder and a name

  friend bool operator==(const Location&, const Location&) = default;
};

// `text`'s kind from its exact beginning: "http://" or "https://" is an
// address, "\\" or "smb://" a share path, anything else (a folder named
// "http-logs" or "smbfiles" too) a local path.
Location parseLocation(std::string_view text);

// The file `name` inside the folder `folder`, with the separator the kind
// uses.
Location childOf(const Location& folder, std::string_view name);

}  // namespace vorlo::fleetreport
