#include "fleet/page/html_page.h"

#include <gtest/gtest.h>

#include <string>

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

// The page's markup outside the report document.
std::string pageWithout(const std::string& page, const std::string& data) {
  std::string rest = page;
  const auto at = rest.find(data);
  if (at != std::string::npos) rest.erase(at, data.size());
  return rest;
}

TEST(HtmlPageTest, EmbedsTheDocumentInItsDataElementOnly) {
  const std::string json =
      R"({"tills":[{"host":"</script><script>alert(1)</script>"}]})";
  const std::string page = htmlPage(json);
  const std::string opening =
      R"(<script type="application/json" id="report-data">)";
  const auto start = page.find(opening);
  ASSERT_NE(start, std::string::npos);
  const auto dataAt = start + opening.size();
  const auto end = page.find("</script>", dataAt);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(page.substr(dataAt, end - dataAt), scriptSafeJson(json));
  EXPECT_EQ(page.find("alert(1)</script>"), std::string::npos);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_TRUE(page.ends_with("</html>\n"));
}

TEST(HtmlPageTest, IsSelfContained) {
  const std::string data = R"({"tills":[]})";
  const std::string page = pageWithout(htmlPage(data), data);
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
