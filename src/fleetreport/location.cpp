#include "fleetreport/location.h"

#include "platform/platform.h"

namespace vorlo::fleetreport {

Location parseLocation(std::string_view text) {
  LocationKind kind = LocationKind::local;
  if (text.starts_with("http://") || text.starts_with("https://")) {
    kind = LocationKind::http;
  } else if (text.starts_with("\\\\") || text.starts_with("smb://")) {
    kind = LocationKind::share;
  }
  return {kind, std::string(text)};
}

Location childOf(const Location& folder, std::string_view name) {
  const char separator =
      folder.kind == LocationKind::share ? '\\' : platform::pathSeparator();
  std::string text = folder.text;
  if (!text.empty() && text.back() != separator && text.back() != '/') {
    text += separator;
  }
  text += name;
  return {folder.kind, std::move(text)};
}

}  // namespace vorlo::fleetreport
