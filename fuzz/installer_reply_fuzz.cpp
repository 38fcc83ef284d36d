// The installer's replies as the updater reads them: the envelope of a
// success and of an error, whatever the body.
#include <cstdint>

#include "fuzz_support.h"
#include "wire/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace vorlo;
  const std::string_view body = fuzz::asText(data, size);
  InstallerResponse response;
  if (readResponseJson(body, response)) {
    // What was read can be written again.
    (void)writeResponseJson(response);
  }
  InstallerErrorResponse error;
  if (readErrorResponseJson(body, error)) {
    (void)writeErrorResponseJson(error);
  }
  return 0;
}
