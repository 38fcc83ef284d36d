// Redaction. Input, cut at NUL bytes: the address form, a user name, a
// password, a host and the texts around the address in a message. Property:
// for any address with a password, neither the redacted message nor the run
// log's entry contains the password, as written or percent-decoded.
#include <cstdint>
#include <ctime>
#include <memory>

#include "files/redact.h"
#include "fuzz_support.h"
#include "runlog/logger.h"

namespace {

std::string without(std::string text, std::string_view banned) {
  std::erase_if(text, [banned](char c) {
    return banned.find(c) != std::string_view::npos;
  });
  return text;
}

// Gives 0 to 15 for a hex digit of either case and -1 for anything else, so percentDecoded can
// test the sign before it combines two digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass without rescanning its output: "%2541" becomes "%41", not "A". A '%' without
// two hex digits after it is copied as it stands.
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out +=
          static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Appends each entry to a string it does not own, so that string must outlive the logger holding
// the Sink; this is why logged is declared before log.
class Sink final : public vorlo::LogOutput {
 public:
  explicit Sink(std::string& text) : text_(text) {}
  vorlo::Status write(std::string_view entry) override {
    text_ += entry;
    return {};
  }
  void close() override {}

 private:
  std::string& text_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace vorlo;
  std::vector<std::string> parts =
      fuzz::splitAt(fuzz::asText(data, size), '\0');
  // The reads of parts[0] to parts[5] need six elements. Short input is padded with empty texts,
  // so empty input takes form 0 and returns at the empty password.
  parts.resize(std::max<std::size_t>(parts.size(), 6));
  const int form = parts[0].empty() ? 0 : parts[0][0] % 4;
  const bool sharePath = form >= 2;
  // What the user part of each form can hold as it is written.
  const std::string user = without(parts[1], ":@/?#\\");
  // '@' and ':' may stay in the password, while the host has no '@', so the last '@' before the
  // path ends the password. Form 2 also keeps '/', '?' and '#', as its parts end at backslashes.
  const std::string password =
      without(parts[2], sharePath && form == 2 ? "\\" : "/?#");
  const std::string host = without(parts[3], "@/?#\\");
  // Searching for an empty text matches at position 0, so the checks below would fail on every
  // message.
  if (password.empty()) return 0;
  std::string address;
  switch (form) {
    case 0:
      address = "http://" + user + ":" + password + "@" + host + "/x.yaml";
      break;
    case 1:
      address = "https:///" + user + ":" + password + "@" + host + "/x.yaml";
      break;
    case 2:
      address = "\\\\" + user + ":" + password + "@" + host + "\\share\\x";
      break;
    default:
      address = "smb://" + user + ":" + password + "@" + host + "/share/x";
      break;
  }
  const std::string meant = percentDecoded(password);
  // The decoded password also stands outside the address: for "p%40q" the text between the two
  // addresses holds "p@q".
  const std::string message =
      parts[4] + address + parts[5] + meant + parts[4] + address;

  Redactor redactor;
  redactor.hideAddress(address, "login");
  const std::string shown = redactor.apply(message);
  fuzz::require(shown.find(password) == std::string::npos,
                "the password is shown: " + shown);
  fuzz::require(meant.empty() || shown.find(meant) == std::string::npos,
                "the decoded password is shown: " + shown);

  std::string logged;
  logger log;
  log.addLogger(std::make_unique<Sink>(logged));
  log.hideAddress(address, "login");
  log.log(false, "reading %s, error: %s", {address, message});
  fuzz::require(logged.find(password) == std::string::npos,
                "the password is logged: " + logged);
  fuzz::require(meant.empty() || logged.find(meant) == std::string::npos,
                "the decoded password is logged: " + logged);
  return 0;
}
