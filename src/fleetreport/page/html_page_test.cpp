#include "fleetreport/page/html_page.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vorlo::fleetreport {
namespace {

TEST(ScriptSafeJsonTest, EscapesWhatCouldEndOrOpenAnElement) {
  struct Case {
    std::string json;
    std::string safe;
  };
  const Case cases[] = {
      {R"({"host":"POS-01"})", R"({"host":"POS-01"})"},
      {R"(["</script><img src=x onerror=alert(1)>"])",
       R"(["\u003c/script\u003e\u003cimg src=x onerror=alert(1)\u003e"])"},
      {R"(["<!--", "a & b"])", R"(["\u003c!--", "a \u0026 b"])"},
      // A backslash before "<" stays its own escape.
      {R"(["\\<"])", R"(["\\\u003c"])"},
      {"[\"\xc3\xa9\xe2\x80\xa8\"]", "[\"\xc3\xa9\xe2\x80\xa8\"]"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scriptSafeJson(c.json), c.safe) << c.json;
  }
}

// The text of the data element `id` of `page`; empty when it has none.
std::string dataElement(const std::string& page, const std::string& id) {
  const std::string marker = "id=\"" + id + "\">";
  const auto start = page.find(marker);
  if (start == std::string::npos) return {};
  const auto at = start + marker.size();
  return page.substr(at, page.find("</script>", at) - at);
}

// What the page's script reads back from a deflated, base64 data element.
std::string unpack(const std::string& base64) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  unsigned group = 0;
  int bits = 0;
  for (const char c : base64) {
    if (c == '=') break;
    group = (group << 6) | static_cast<unsigned>(alphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((group >> bits) & 0xff);
    }
  }
  // Deflate packs at most about 1,030 bytes into one.
  std::string out(bytes.size() * 1100 + 1024, '\0');
  auto size = static_cast<uLongf>(out.size());
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                       reinterpret_cast<const Bytef*>(bytes.data()),
                       static_cast<uLong>(bytes.size())),
            Z_OK);
  out.resize(size);
  return out;
}

TEST(DeflateBase64Test, ReadsBackAsTheSameBytes) {
  for (const std::string& data :
       {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
        std::string(100000, 'x') + "\xff\x00\x80", std::string("\0\0", 2)}) {
    EXPECT_TRUE(unpack(deflateBase64(data)) == data) << data.size();
  }
}

// A fleet of `tills` failed tills, the first with a hostile host name and
// reason.
fleetlogs::Fleet fleetOf(std::size_t tills) {
  fleetlogs::Fleet fleet;
  for (std::size_t i = 0; i < tills; ++i) {
    fleetlogs::Till till;
    till.host =
        i == 0 ? "</script><script>alert(1)</script>" : std::to_string(i);
    till.status = fleetlogs::TillStatus::failed;
    till.reason = till.host;
    till.last.start = "2026-12-14T03:00:00+01:00";
    till.last.setEnding(true, true);
    fleetlogs::IntegrationState pay;
    pay.name = "pay";
    pay.outcome = fleetlogs::Outcome::failed;
    pay.step = "install";
    pay.reason = "disk full";
    pay.seenIn = till.last.start;
    till.integrations = {pay};
    till.earlier = {
        {fleetlogs::PackedStamp("2026-12-13T03:00:00+01:00"), true, false}};
    till.lines = {"line of " + till.host};
    std::string key = till.host;
    fleet.tills.emplace(std::move(key), std::move(till));
  }
  return fleet;
}

const ModelSettings kSettings{"2026-12-14T07:00:00+01:00",
                              std::chrono::hours(36)};

TEST(HtmlPageTest, SplitsTheDocumentIntoItsFirstViewTheTillsAndTheirLines) {
  const std::size_t tills = kListBlockTills + 3;
  const fleetlogs::Fleet fleet = fleetOf(tills);
  const std::string page = htmlPage(deriveModel(fleet, kSettings));
  const auto head = nlohmann::json::parse(dataElement(page, "report-head"));
  EXPECT_EQ(head["generatedAt"], "2026-12-14T07:00:00+01:00");
  EXPECT_EQ(head["summary"]["tills"], tills);
  EXPECT_EQ(head["tillCount"], tills);
  EXPECT_FALSE(head.contains("tills"));
  // The failures grouped: one group of every till.
  ASSERT_EQ(head["failureGroups"].size(), 1U);
  EXPECT_EQ(head["failureGroups"][0]["integration"], "pay");
  EXPECT_EQ(head["failureGroups"][0]["step"], "install");
  EXPECT_EQ(head["failureGroups"][0]["tills"], tills);

  // The list and the lines in blocks of tills, the last block short.
  const auto blocks = [&](const std::string& name, std::size_t size) {
    std::vector<nlohmann::json> found;
    for (std::size_t block = 0;; ++block) {
      const std::string text =
          dataElement(page, name + "-" + std::to_string(block));
      if (text.empty()) break;
      found.push_back(nlohmann::json::parse(unpack(text)));
      EXPECT_EQ(found.back().size(),
                std::min<std::size_t>(size, tills - block * size));
    }
    EXPECT_EQ(found.size(), (tills + size - 1) / size) << name;
    return found;
  };
  const auto list = blocks("report-tills", kListBlockTills);
  const auto details = blocks("report-details", kDetailBlockTills);
  ASSERT_FALSE(list.empty());
  ASSERT_FALSE(details.empty());
  const auto& firstTill = list.front()[0];
  const std::string firstHost = firstTill["host"];
  const bool hostileListed = std::ranges::any_of(list, [](const auto& block) {
    return std::ranges::any_of(block, [](const auto& till) {
      return till["host"] == "</script><script>alert(1)</script>";
    });
  });
  EXPECT_TRUE(hostileListed);
  EXPECT_FALSE(firstTill.contains("lines"));
  EXPECT_FALSE(firstTill.contains("earlierRuns"));
  EXPECT_EQ(details.front()[0]["lines"][0], "line of " + firstHost);
  const auto& lastDetail = details.back().back();
  const std::string lastHost = list.back().back()["host"];
  EXPECT_EQ(lastDetail["lines"][0], "line of " + lastHost);
  EXPECT_EQ(lastDetail["earlierRuns"][0]["status"], "ok");
  // Each till names the failure group it counts in.
  EXPECT_EQ(firstTill["groups"], nlohmann::json::parse("[0]"));
  // No text of the report stands in the page as markup.
  EXPECT_EQ(page.find("alert(1)"), std::string::npos);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_TRUE(page.ends_with("</html>\n"));
}

TEST(HtmlPageTest, IsSelfContained) {
  const fleetlogs::Fleet fleet = fleetOf(1);
  const std::string page = htmlPage(deriveModel(fleet, kSettings));
  // Its style and script are inline, and nothing refers to another file.
  EXPECT_NE(page.find("<style>"), std::string::npos);
  EXPECT_EQ(page.find("<link"), std::string::npos);
  EXPECT_EQ(page.find("src="), std::string::npos);
  EXPECT_EQ(page.find("url("), std::string::npos);
  EXPECT_EQ(page.find("@import"), std::string::npos);
  EXPECT_EQ(page.find("https://"), std::string::npos);
  // The one http:// text is the SVG namespace, a name and not an address.
  const std::string svgNamespace = "'http://www.w3.org/2000/svg'";
  const auto http = page.find("http://");
  ASSERT_NE(http, std::string::npos);
  EXPECT_EQ(page.compare(http - 1, svgNamespace.size(), svgNamespace), 0);
  EXPECT_EQ(page.find("http://", http + 1), std::string::npos);
  // The browser may load nothing and run only the page's own script.
  EXPECT_NE(page.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(page.find("script-src 'sha256-"), std::string::npos);
  // Data reaches the page as text only.
  for (const char* markupSink :
       {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write"}) {
    EXPECT_EQ(page.find(markupSink), std::string::npos) << markupSink;
  }
}

}  // namespace
}  // namespace vorlo::fleetreport
