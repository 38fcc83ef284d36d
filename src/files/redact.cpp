#include "files/redact.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace vorlo {

namespace {

constexpr std::size_t kHiddenLength = 5;

// The characters a run of hidden bytes may be shown as, in order of choice.
constexpr std::string_view kMaskChoices =
    "x*#?~-=+_.!$%&^|/<>[](){}:;,@0123456789"
    "abcdefghijklmnopqrstuvwyzABCDEFGHIJKLMNOPQRSTUVWXYZ'\"`\\ ";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

void addForms(std::vector<std::string>& out, std::string_view password) {
  if (password.empty()) return;
  out.emplace_back(password);
  std::string decoded = percentDecoded(password);
  if (!decoded.empty() && decoded != password)
    out.push_back(std::move(decoded));
}

// Where the user part of `address` starts: behind the scheme and every slash
// or backslash that follows it, or behind the leading backslashes of a share
// path. `ends` becomes the characters that end the user part's host.
std::size_t authorityStart(std::string_view address, std::string_view& ends,
                           bool& sharePath) {
  std::size_t pos = 0;
  const std::size_t colon = address.find(':');
  const bool hasScheme =
      colon != std::string_view::npos && colon > 0 &&
      std::all_of(address.begin(), address.begin() + colon, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      });
  // "smb:" followed by a backslash starts a share path; followed by slashes,
  // an address like any other.
  const bool smbShare = hasScheme && address.substr(0, colon) == "smb" &&
                        address.substr(colon + 1).starts_with('\\');
  sharePath = !hasScheme || address.substr(0, colon) == "smb";
  ends = !hasScheme || smbShare ? "\\" : "/?#";
  if (hasScheme) pos = colon + 1;
  while (pos < address.size() && (address[pos] == '/' || address[pos] == '\\'))
    ++pos;
  return pos;
}

// libcurl's own reading of the password of an HTTP address, as written.
void addCurlPassword(std::vector<std::string>& out, std::string_view address) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(),
                                                          &curl_url_cleanup);
  if (!url) return;
  const std::string text(address);
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) !=
      CURLUE_OK) {
    return;
  }
  char* password = nullptr;
  if (curl_url_get(url.get(), CURLUPART_PASSWORD, &password, 0) == CURLUE_OK &&
      password != nullptr) {
    addForms(out, password);
  }
  curl_free(password);
}

}  // namespace

std::vector<std::string> addressPasswords(std::string_view address) {
  std::vector<std::string> out;
  bool sharePath = false;
  std::string_view ends;
  const std::size_t start = authorityStart(address, ends, sharePath);
  std::string_view authority = address.substr(start);
  authority = authority.substr(0, authority.find_first_of(ends));
  const std::size_t colon = authority.find(':');
  for (const std::size_t at : {authority.find('@'), authority.rfind('@')}) {
    if (at == std::string_view::npos || colon == std::string_view::npos ||
        colon > at) {
      continue;
    }
    addForms(out, authority.substr(colon + 1, at - colon - 1));
  }
  if (!sharePath) addCurlPassword(out, address);
  return out;
}

void Redactor::hideAddress(std::string_view address,
                           std::string_view loginPassword) {
  for (std::string& secret : addressPasswords(address)) hide(secret);
  if (detectTargetType(address) == osType::samba) hide(loginPassword);
}

void Redactor::hide(std::string_view secret) {
  if (secret.empty()) return;
  if (std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) {
    return;
  }
  secrets_.emplace_back(secret);
}

std::string Redactor::apply(std::string_view text) const {
  if (secrets_.empty()) return std::string(text);
  std::vector<bool> hidden(text.size(), false);
  bool any = false;
  for (const std::string& secret : secrets_) {
    for (std::size_t at = text.find(secret); at != std::string_view::npos;
         at = text.find(secret, at + 1)) {
      std::fill_n(hidden.begin() + static_cast<std::ptrdiff_t>(at),
                  secret.size(), true);
      any = true;
    }
  }
  if (!any) return std::string(text);

  // A run of hidden bytes is shown as a character no secret holds, so that
  // no secret can form across it and the text around it.
  char mask = 0;
  for (const char c : kMaskChoices) {
    const bool free = std::none_of(
        secrets_.begin(), secrets_.end(),
        [c](const auto& s) { return s.find(c) != std::string::npos; });
    if (free) {
      mask = c;
      break;
    }
  }
  // Secrets that together hold every printable character: hide it all.
  if (mask == 0) return std::string();

  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!hidden[i]) {
      out += text[i];
      continue;
    }
    if (i == 0 || !hidden[i - 1]) out.append(kHiddenLength, mask);
  }
  return out;
}

std::string redactFor(const uniFilerInput& input, std::string_view text) {
  Redactor redactor;
  redactor.hideAddress(input.fileName, input.password);
  return redactor.apply(text);
}

Error redactError(const uniFilerInput& input, const Error& error) {
  std::string text = redactFor(input, error.message());
  if (text == error.message()) return error;
  return Error(std::move(text));
}

}  // namespace vorlo
