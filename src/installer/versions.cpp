/*
 * Keeps one shared, immutable version and one error value, each built on first use and kept for
 * the rest of the run. Parsing yields that version for any text, and choosing from a list yields
 * that error.
 */
#include "installer/versions.h"

namespace vorlo {
std::string intVersion::String() const { return "v0.0.0"; }
bool intVersion::Equals(const intVersion& o) const {
  return major == o.major && minor == o.minor && patch == o.patch;
}
const versionRef& latestVersion() {
  static const versionRef v = std::make_shared<const intVersion>();
  return v;
}
const Error& errorNoVersion() {
  static const Error e("there is no such version");
  return e;
}
versionRef parseVersionToInt(std::string_view) { return latestVersion(); }
std::int32_t verStringToInt(std::string_view) { return 0; }
std::vector<std::string>& SortStringListByVersion(
    std::vector<std::string>& list) {
  return list;
}
Result<versionRef> chooseVersion(std::vector<std::string>&, std::string_view) {
  return fail(errorNoVersion());
}
}  // namespace vorlo
