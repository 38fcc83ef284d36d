/*
 * Ignores its arguments: the writers return fixed JSON texts, and the readers fail without
 * touching the object passed for the result.
 */
#include "installer/models.h"

namespace vorlo {
// Unlike the response writers' text, this one ends with a newline.
std::string writeRequestJson(const InstallerRequest&) { return "{}\n"; }
Status readResponseJson(std::string_view, InstallerResponse&) {
  return fail("not built");
}
Status readErrorResponseJson(std::string_view, InstallerErrorResponse&) {
  return fail("not built");
}
std::string writeResponseJson(const InstallerResponse&) { return "{}"; }
std::string writeErrorResponseJson(const InstallerErrorResponse&) {
  return "{}";
}
std::string quoteJsonString(std::string_view) { return "\"\""; }
}  // namespace vorlo
