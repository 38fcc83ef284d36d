// Which request heads are routed and which are refused, and why.
#include "service/https/request_screen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pki.h"

namespace vorlo::service {
namespace {

using ::testing::UnorderedElementsAre;

// Headers stay a list of pairs, so a case can choose the spelling, the order and the number of its
// headers.
RequestHead head(std::string method,
                 std::vector<std::pair<std::string, std::string>> headers) {
  return RequestHead{std::move(method), std::move(headers)};
}

TEST(RequestScreenTest, HostNamesWithOrWithoutThePort) {
  const RequestScreen screen(
      {"localhost", "till-7.example", "127.0.0.1", "::1"}, 7777);
  // The port may be left out, case does not matter, a trailing dot and surrounding blanks are
  // tolerated, and an IPv6 address comes in brackets.
  for (const char* good :
       {"localhost", "localhost:7777", "LocalHost", "localhost.",
        "till-7.example:7777", "127.0.0.1:7777", "[::1]", "[::1]:7777",
        " localhost "}) {
    EXPECT_TRUE(screen.answersTo(good)) << good;
  }
  // A port that is given must be exactly 7777: 7778, x and nothing after the colon all fail. The
  // bare ::1 is refused although the address is in the list, since only its bracketed form counts
  // here.
  for (const char* bad :
       {"", "shop.example", "localhost:7778", "localhost:", "localhost:x",
        "localhost:7777:1", "localhost.example", "::1", "[::1", "[::1]x",
        "127.0.0.2", "user@localhost", "."}) {
    EXPECT_FALSE(screen.answersTo(bad)) << bad;
  }
}

TEST(RequestScreenTest, RefusalsOfHeads) {
  // The limits are small so that short cases can exceed them: Host and four more make five
  // headers, one over the 4 allowed.
  const RequestScreen screen({"localhost"}, 7777, HeadLimits{4, 100});
  const std::pair<std::string, std::string> host{"Host", "localhost:7777"};
  const std::pair<std::string, std::string> json{"Content-Type",
                                                 "application/json"};
  struct Case {
    const char* what;
    RequestHead head;
    int status;  // 0: routed
  };
  // Of the Sec-Fetch-Site values tried here only none passes; same-origin is refused just like
  // cross-site. A GET needs no content type, while a POST without one gets 415.
  const std::vector<Case> cases = {
      {"the updater's GET", head("GET", {host, {"Accept", "*/*"}}), 0},
      {"the updater's POST", head("POST", {host, json}), 0},
      {"a JSON type with a charset",
       head("POST",
            {host, {"content-type", "Application/JSON; charset=utf-8"}}),
       0},
      {"a fetch a person started",
       head("GET", {host, {"Sec-Fetch-Site", "none"}}), 0},
      {"an Origin", head("GET", {host, {"Origin", "null"}}), 403},
      {"an Origin of any case", head("POST", {host, json, {"origin", "x"}}),
       403},
      {"a cross-site fetch",
       head("GET", {host, {"Sec-Fetch-Site", "cross-site"}}), 403},
      {"a same-origin fetch",
       head("GET", {host, {"sec-fetch-site", "same-origin"}}), 403},
      {"another Host", head("GET", {{"Host", "shop.example"}}), 421},
      {"no Host", head("GET", {}), 421},
      {"a text/plain POST",
       head("POST", {host, {"Content-Type", "text/plain"}}), 415},
      {"a POST of no type", head("POST", {host}), 415},
      {"five headers",
       head("GET", {host, {"a", ""}, {"b", ""}, {"c", ""}, {"d", ""}}), 431},
      {"headers of 101 bytes", head("GET", {host, {"X", std::string(83, 'x')}}),
       431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto refusal = screen.refusal(c.head);
    // No refusal counts as 0, so one comparison covers routed and refused heads.
    EXPECT_EQ(refusal ? refusal->status : 0, c.status);
    EXPECT_FALSE(refusal && refusal->message.empty());
  }
}

TEST(RequestScreenTest, NamesOfTheCertificate) {
  auto names = certificateNames(test::testPki().serverCert);
  ASSERT_TRUE(names) << names.error().message();
  // The matcher counts repeats, so localhost must come back twice: duplicate names are kept.
  EXPECT_THAT(*names, UnorderedElementsAre("localhost", "127.0.0.1", "::1",
                                           "localhost"));
  // A missing file must give an error, not an empty list.
  EXPECT_FALSE(certificateNames(test::testPki().serverKey.parent_path() /
                                "no-such.pem"));
}

}  // namespace
}  // namespace vorlo::service
