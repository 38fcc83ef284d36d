// Share paths and the target kind of a file name. Property: the address
// given to libsmbclient holds the host, share and path exactly, with every
// other byte percent-encoded.
#include <cstdint>

#include "files/samba_path.h"
#include "files/unifile.h"
#include "fuzz_support.h"
#include "platform/samba_url.h"

namespace {

// '%' and '/' pass as the start of an escape and as the separator; whether an escape can be read
// is left to decoded.
bool plainAddressByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
         c == '~' || c == '%' || c == '/';
}

// "%5C" becomes 5 * 16 + 12 = 92, a backslash. std::stoi throws when no hex digit follows the '%',
// so an escape such as "%zz" also ends the run.
std::string decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(
          std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace vorlo;
  const std::string_view name = fuzz::asText(data, size);
  (void)osTypeName(detectTargetType(name));
  auto path = sambaData(name);
  if (!path) return 0;
  const std::string url =
      platform::sambaUrl(path->host, path->share, path->fsPath);
  fuzz::require(url.starts_with("smb://"), "not an smb address: " + url);
  const std::string_view rest = std::string_view(url).substr(6);
  for (const char c : rest) {
    fuzz::require(plainAddressByte(c), "a byte left unencoded in " + url);
  }
  // Splitting comes before decoding, so an escaped slash ("%2F") stays inside its part instead of
  // starting a new one.
  const std::vector<std::string> parts = fuzz::splitAt(rest, '/');
  fuzz::require(parts.size() >= 3, "host, share and path not all there");
  fuzz::require(decoded(parts[0]) == path->host, "the host changed");
  fuzz::require(decoded(parts[1]) == path->share, "the share changed");
  std::string fsPath;
  for (std::size_t i = 2; i < parts.size(); ++i) {
    // The separator goes only between parts: "a/b%20c" is rebuilt as "a\b c", with no leading
    // backslash.
    if (i > 2) fsPath += '\\';
    fsPath += decoded(parts[i]);
  }
  fuzz::require(fsPath == path->fsPath, "the path changed");
  return 0;
}
