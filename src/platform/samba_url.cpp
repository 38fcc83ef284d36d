#include "platform/samba_url.h"

#include <string_view>

#include "common/utf8.h"

namespace vorlo::platform {

namespace {

// Appends `part` with every byte outside the unreserved characters of an
// address percent-encoded.
void appendEncoded(std::string& out, std::string_view part) {
  for (const char c : part) {
    // Where char is signed, bytes from 0x80 up are negative; the unsigned value makes 0xC3 come
    // out as %C3.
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
    // After the last backslash cut is npos and substr takes the whole rest, possibly empty.
    appendEncoded(url, rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    url += '/';
    rest.remove_prefix(cut + 1);
  }
  return url;
}

}  // namespace vorlo::platform
