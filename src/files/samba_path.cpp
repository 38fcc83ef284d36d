#include "files/samba_path.h"

#include <string_view>
#include <vector>

#include "common/format.h"
#include "common/utf8.h"
#include "files/redact.h"

namespace vorlo {

namespace {

constexpr std::string_view kTrimmed = "smb:";

// Appends `part` with every byte outside the unreserved characters of an
// address percent-encoded.
void appendEncoded(std::string& out, std::string_view part) {
  for (const char c : part) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'a' && byte <= 'z') ||
                            (byte >= 'A' && byte <= 'Z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' ||
                            byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      appendHex(out, byte, 2, HexCase::upper);
    }
  }
}

}  // namespace

Result<sambaPath> sambaData(std::string_view fileName) {
  const Error notAShare =
      errorf("getting Samba data, error: %s",
             {"parsing a file path, error, this is not a share path"});
  const std::size_t start = fileName.find_first_not_of(kTrimmed);
  if (start == std::string_view::npos || fileName.size() - start < 2) {
    return std::unexpected(notAShare);
  }
  std::string_view rest = fileName.substr(start + 2);
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t cut = rest.find('\\');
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

std::string sambaUrl(const std::string& host, const std::string& share,
                     const std::string& fsPath) {
  std::string url = "smb://";
  appendEncoded(url, host);
  url += '/';
  appendEncoded(url, share);
  url += '/';
  std::string_view rest = fsPath;
  for (;;) {
    const std::size_t cut = rest.find('\\');
    appendEncoded(url, rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    url += '/';
    rest.remove_prefix(cut + 1);
  }
  return url;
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
    return std::unexpected(
        errorf("Samba server connection, error: %s", {text}));
  };
  if (host.empty()) return refuse("connecting to " + shown + ": no host name");
  if (host.find(':') != std::string::npos) {
    return refuse("connecting to " + shown + ": invalid host name");
  }
  if (share.empty()) return refuse("mounting " + shown + ": no share name");
  return {};
}

}  // namespace vorlo
