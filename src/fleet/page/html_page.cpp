#include "fleet/page/html_page.h"

#include "fleet/page/page_template.h"

namespace vorlo::fleet {

std::string scriptSafeJson(std::string_view json) {
  std::string safe;
  safe.reserve(json.size() + json.size() / 16);
  for (const char c : json) {
    switch (c) {
      case '<':
        safe += "\\u003c";
        break;
      case '>':
        safe += "\\u003e";
        break;
      case '&':
        safe += "\\u0026";
        break;
      default:
        safe += c;
    }
  }
  return safe;
}

std::string htmlPage(std::string_view reportJson) {
  const std::string data = scriptSafeJson(reportJson);
  std::string page;
  page.reserve(pageBefore().size() + data.size() + pageAfter().size());
  page += pageBefore();
  page += data;
  page += pageAfter();
  return page;
}

}  // namespace vorlo::fleet
