#include "files/redact.h"

namespace vorlo {

namespace {

constexpr std::string_view kHidden = "xxxxx";

bool endsAuthority(char c) {
  return c == '/' || c == '\\' || c == ' ' || c == '\t' || c == '\n' ||
         c == '\r' || c == '"' || c == '\'';
}

// Where the next address begins (just behind "//" or two backslashes), or npos.
std::size_t nextAuthority(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i + 1 < text.size(); ++i) {
    if ((text[i] == '/' && text[i + 1] == '/') ||
        (text[i] == '\\' && text[i + 1] == '\\')) {
      return i + 2;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string redactCredentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t pos = 0;
  while ((pos = nextAuthority(text, pos)) != std::string_view::npos) {
    std::size_t end = pos;
    while (end < text.size() && !endsAuthority(text[end])) ++end;
    const std::string_view authority = text.substr(pos, end - pos);
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const std::size_t colon = authority.substr(0, at).find(':');
      if (colon != std::string_view::npos) {
        out.append(text.substr(copied, pos + colon + 1 - copied));
        out.append(kHidden);
        copied = pos + at;
      }
    }
    pos = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace vorlo
