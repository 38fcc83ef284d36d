// The page's template, generated at build time from page.html, page.css and
// page.js (embed_page.cmake): the page is `pageBefore()`, the first view's
// data, `pageMiddle()` (the page's script), the compressed data, then
// `pageAfter()`. The views refer to static storage.
#pragma once

#include <string_view>

namespace vorlo::fleetreport {

std::string_view pageBefore();
std::string_view pageMiddle();
std::string_view pageAfter();

}  // namespace vorlo::fleetreport
