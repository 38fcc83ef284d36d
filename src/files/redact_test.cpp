// Passwords of every printable character, written raw and percent-encoded,
// must not survive in any text the updater shows: the redactor's own output,
// the HTTP opener's error texts and the run log's entries.
#include "files/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/unifile.h"
#include "log_capture.h"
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

TEST(Redactor, HidesThePasswordsOfTheAddressesItKnows) {
  struct Case {
    const char* address;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"http://ann:secret@host/list.yaml", "http://ann:secret@host/list.yaml",
       "http://ann:xxxxx@host/list.yaml"},
      {"smb://ann:pw@srv/dept/f", "smb://ann:pw@srv/dept/f",
       "smb://ann:xxxxx@srv/dept/f"},
      {"\\\\ann:pw@srv\\dept\\f", "\\\\ann:pw@srv\\dept\\f",
       "\\\\ann:xxxxx@srv\\dept\\f"},
      // Both readings of two '@': the password "pw" and "pw@ss".
      {"https://u:pw@ss@h:8080/x", "GET \"https://u:pw@ss@h:8080/x\": refused",
       "GET \"https://u:xxxxx@h:8080/x\": refused"},
      {"http://x:1@h/", "a http://x:1@h/ and http://y:2@k/",
       "a http://x:xxxxx@h/ and http://y:2@k/"},
      // Characters that ended the guessed address before.
      {"http://ann:se'cret99@host/x.yaml",
       "GET \"http://ann:se'cret99@host/x.yaml\"",
       "GET \"http://ann:xxxxx@host/x.yaml\""},
      {"http://ann:a\"b\\c d@host/x", "'http://ann:a\"b\\c d@host/x'",
       "'http://ann:xxxxx@host/x'"},
      {"http:///ann:secret@host/x", "http:///ann:secret@host/x",
       "http:///ann:xxxxx@host/x"},
      // A backslash belongs to the user part of an address with slashes.
      {"smb://ann:p\\w@srv/share/x", "smb://ann:p\\w@srv/share/x",
       "smb://ann:xxxxx@srv/share/x"},
      {"smb:\\\\ann:pw@srv\\share\\x", "smb:\\\\ann:pw@srv\\share\\x",
       "smb:\\\\ann:xxxxx@srv\\share\\x"},
      // Written percent-encoded, shown either way.
      {"http://ann:p%40ss@host/", "http://ann:p%40ss@host/ p@ss",
       "http://ann:xxxxx@host/ xxxxx"},
      // A password with an x is hidden by another character.
      {"http://ann:xenon@host/", "http://ann:xenon@host/",
       "http://ann:*****@host/"},
      // Nothing to hide.
      {"http://ann:@host/", "http://ann:@host/", "http://ann:@host/"},
      {"http://ann@host/list.yaml", "http://ann@host/list.yaml",
       "http://ann@host/list.yaml"},
      {"http://host:8080/a@b", "http://host:8080/a@b", "http://host:8080/a@b"},
      {"", "mail ann@host: see //", "mail ann@host: see //"},
  };
  for (const Case& c : cases) {
    Redactor redactor;
    redactor.hideAddress(c.address);
    EXPECT_EQ(redactor.apply(c.text), c.want) << c.address;
  }
}

}  // namespace
}  // namespace vorlo
