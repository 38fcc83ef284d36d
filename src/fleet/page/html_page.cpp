// A bare page that carries the report document.
#include "fleet/page/html_page.h"

namespace vorlo::fleet {

std::string htmlPage(std::string_view reportJson) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Fleet "
         "report</title></head><body><script type=\"application/json\" "
         "id=\"report\">" +
         std::string(reportJson) + "</script></body></html>\n";
}

}  // namespace vorlo::fleet
