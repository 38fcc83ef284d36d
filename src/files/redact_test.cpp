// Passwords of every printable character, written raw and percent-encoded,
// must not survive in any text the updater shows: the redactor's own output,
// the HTTP opener's error texts and the run log's entries.
#include "files/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/unifile.h"
#include "runlog/logger.h"
#include "test_support.h"

namespace vorlo {
namespace {

std::string percentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (c >= '0' && c <= '9')) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

struct Address {
  std::string text;
  // The password as it may be shown: as written and as meant.
  std::vector<std::string> forms;
};

// Addresses with the passwords "<c>" and "pa<c>ss" for every printable
// character c: raw where an address may hold c in its user part, and
// percent-encoded; HTTP addresses with two and three slashes, share paths.
std::vector<Address> addressesOfEveryCharacter(const std::string& host) {
  std::vector<Address> out;
  for (char c = ' '; c <= '~'; ++c) {
    for (const std::string& password :
         {std::string(1, c), "pa" + std::string(1, c) + "ss"}) {
      const std::string encoded = percentEncoded(password);
      const bool rawHttp = std::string_view("/?#").find(c) == std::string::npos;
      const bool rawShare = c != '\\';
      if (rawHttp) {
        out.push_back(
            {"http://ann:" + password + "@" + host + "/x.yaml", {password}});
        out.push_back(
            {"http:///ann:" + password + "@" + host + "/x.yaml", {password}});
      }
      out.push_back({"http://ann:" + encoded + "@" + host + "/x.yaml",
                     {encoded, password}});
      if (rawShare) {
        out.push_back(
            {"\\\\ann:" + password + "@srv\\share\\x.yaml", {password}});
      }
    }
  }
  return out;
}

void expectHidden(const std::string& text, const Address& address) {
  for (const std::string& form : address.forms) {
    ASSERT_EQ(text.find(form), std::string::npos)
        << address.text << " shows " << form << " in: " << text;
  }
}

TEST(RedactEveryCharacter, RedactorHidesTheAddressInAnyText) {
  for (const Address& address : addressesOfEveryCharacter("host")) {
    Redactor redactor;
    redactor.hideAddress(address.text);
    for (const std::string& text :
         {address.text, "GET \"" + address.text + "\": refused",
          "'" + address.text + "' and " + address.text + ".",
          "a " + address.forms.back() + " b"}) {
      expectHidden(redactor.apply(text), address);
    }
  }
}

TEST(RedactEveryCharacter, HttpErrorTextsHideIt) {
  // Nothing listens on port 1 of the loopback address.
  const std::string host = "127.0.0.1:1";
  for (const Address& address : addressesOfEveryCharacter(host)) {
    if (detectTargetType(address.text) != osType::http) continue;
    auto file = newUniFiler({address.text, "", "", 0, false});
    ASSERT_FALSE(file) << address.text;
    expectHidden(file.error().message(), address);
  }
}

TEST(RedactEveryCharacter, RunLogEntriesHideIt) {
  for (const Address& address : addressesOfEveryCharacter("host")) {
    std::string written;
    test::ManualClock clock(1700000000);
    logger log(clock);
    log.addLogger(std::make_unique<test::StringLogOutput>(written));
    log.hideAddress(address.text, "login-pw");
    log.log(false, "reading %s: %s", {address.text, "refused"});
    log.log(true, "%s", {address.forms.back()});
    expectHidden(written, address);
    if (detectTargetType(address.text) == osType::samba) {
      log.log(false, "%s", {"login-pw"});
      EXPECT_EQ(written.find("login-pw"), std::string::npos) << written;
    }
  }
}

TEST(RedactEveryCharacter, RunLogHidesAPasswordThatIsALineEnd) {
  std::string written;
  test::ManualClock clock(1700000000);
  logger log(clock);
  log.addLogger(std::make_unique<test::StringLogOutput>(written));
  log.hideAddress("http://ann:%0A@host/x.yaml");
  log.log(false, "%s", {"done"});
  EXPECT_EQ(written.find('\n'), std::string::npos) << written;
}

}  // namespace
}  // namespace vorlo
