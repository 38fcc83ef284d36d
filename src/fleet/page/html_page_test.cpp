#include "fleet/page/html_page.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vorlo::fleet {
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

// A report of `tills` tills, the first with a hostile host name and reason.
std::string report(std::size_t tills) {
  std::string json =
      R"({"generatedAt":"2026-12-14T07:00:00+01:00","summary":{"tills":)" +
      std::to_string(tills) + R"(},"tills":[)";
  for (std::size_t i = 0; i < tills; ++i) {
    const std::string host =
        i == 0 ? "</script><script>alert(1)</script>" : std::to_string(i);
    json +=
        std::string(i ? "," : "") + R"({"host":")" + host +
        R"(","status":"failed","reason":")" + host +
        R"(","integrations":[{"name":"pay","outcome":"failed","step":"install","reason":"disk full"}],)"
        R"("earlierRuns":[{"start":"x","status":"ok"}],"lines":["line of )" +
        host + R"("]})";
  }
  return json + "]}";
}

TEST(HtmlPageTest, SplitsTheDocumentIntoItsFirstViewTheTillsAndTheirLines) {
  const std::size_t tills = kListBlockTills + 3;
  const std::string page = htmlPage(report(tills));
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
  EXPECT_EQ(firstTill["host"], "</script><script>alert(1)</script>");
  EXPECT_FALSE(firstTill.contains("lines"));
  EXPECT_FALSE(firstTill.contains("earlierRuns"));
  EXPECT_EQ(details.front()[0]["lines"][0],
            "line of </script><script>alert(1)</script>");
  const auto& lastDetail = details.back().back();
  EXPECT_EQ(lastDetail["lines"][0], "line of " + std::to_string(tills - 1));
  EXPECT_EQ(lastDetail["earlierRuns"][0]["status"], "ok");
  EXPECT_EQ(list.back().back()["host"], std::to_string(tills - 1));
  // No text of the report stands in the page as markup.
  EXPECT_EQ(page.find("alert(1)"), std::string::npos);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_TRUE(page.ends_with("</html>\n"));
}

// Of the stale tills, those whose every run starts after the reference time
// (no last run, runs ahead) are counted for the page's stale tile.
TEST(HtmlPageTest, CountsTheStaleTillsWithAClockAhead) {
  const std::string page = htmlPage(
      R"({"summary":{},"tills":[)"
      R"({"host":"A","status":"stale","lastRun":"","clockAheadRuns":2},)"
      R"({"host":"B","status":"stale","lastRun":"2026-12-10T03:00:00Z","clockAheadRuns":1},)"
      R"({"host":"C","status":"ok","lastRun":"2026-12-14T03:00:00Z","clockAheadRuns":1},)"
      R"({"host":"D","status":"stale","lastRun":"","clockAheadRuns":0},)"
      R"({"host":"E","status":"stale","lastRun":"","clockAheadRuns":1}]})");
  const auto head = nlohmann::json::parse(dataElement(page, "report-head"));
  EXPECT_EQ(head["staleClockAhead"], 2);
}

TEST(HtmlPageTest, SaysWhenTheDocumentIsNoReport) {
  for (const std::string_view json :
       {"", "[]", R"({"summary":{}})", R"({"tills":[{"host":"a"},]})",
        R"({"tills":[1]})", R"({"tills":[{"host":"a"})", "{\"tills\":\"x"}) {
    const std::string head = dataElement(htmlPage(json), "report-head");
    EXPECT_EQ(head, R"({"error":"it is not a report document"})") << json;
  }
}

TEST(HtmlPageTest, IsSelfContained) {
  const std::string page = htmlPage(report(1));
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
}  // namespace vorlo::fleet
