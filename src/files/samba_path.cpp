/*
 * Splits a share path into its parts, builds the text that names the share in errors, and refuses
 * unusable addresses. The Windows opener parses first, then builds that text and hands it to the
 * address check, which quotes it. All of this is string work that opens nothing.
 */
#include "files/samba_path.h"

#include <string_view>
#include <vector>

#include "common/format.h"
#include "files/messages.h"
#include "files/redact.h"

namespace vorlo {

namespace {

constexpr std::string_view kTrimmed = "smb:";

}  // namespace

Result<sambaPath> sambaData(std::string_view fileName) {
  const Error notAShare = errorf(kGettingSambaDataError, {kNotASharePath});
  const std::size_t start = fileName.find_first_not_of(kTrimmed);
  // Keeps start + 2 within the name: "smb:\" has one character left and is refused here, while
  // "\\" passes with an empty rest and fails the part count below.
  if (start == std::string_view::npos || fileName.size() - start < 2) {
    return std::unexpected(notAShare);
  }
  std::string_view rest = fileName.substr(start + 2);
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t cut = rest.find('\\');
    // The push comes before the break so that a trailing empty part counts: "\\srv\dept\" gives
    // three parts and an empty fsPath.
    parts.push_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  if (parts.size() < 3) return std::unexpected(notAShare);
  sambaPath path{std::string(parts[0]), std::string(parts[1]), {}};
  for (std::size_t i = 2; i < parts.size(); ++i) {
    if (i > 2) path.fsPath += '\\';
    path.fsPath += parts[i];
  }
  return path;
}

std::string shownShare(const std::string& host, const std::string& share,
                       const std::string& password) {
  Redactor redactor;
  const std::string address = "\\\\" + host + "\\" + share;
  redactor.hideAddress(address, password);
  return redactor.apply(address);
}

Status checkShareAddress(const std::string& host, const std::string& share,
                         const std::string& shown) {
  const auto refuse = [](const std::string& text) {
    return std::unexpected(errorf(kSambaConnectionError, {text}));
  };
  if (host.empty()) return refuse("connecting to " + shown + ": no host name");
  // Any colon is refused, so an IPv6 literal fails as well.
  if (host.find(':') != std::string::npos) {
    return refuse("connecting to " + shown + ": invalid host name");
  }
  if (share.empty()) return refuse("mounting " + shown + ": no share name");
  return {};
}

}  // namespace vorlo
