// The installer service's request bodies. Property: a body the service
// accepts, written again by the updater's writer, reads back to the same
// request.
#include <cstdint>

#include "fuzz_support.h"
#include "service/https/http_server.h"
#include "wire/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace vorlo;
  auto request = service::parseRequestBody(fuzz::asText(data, size));
  if (!request) return 0;
  const std::string written = writeRequestJson(*request);
  auto again = service::parseRequestBody(written);
  fuzz::require(again.has_value(),
                "a written request does not read: " + written);
  fuzz::require(again->Entity == request->Entity &&
                    again->Version == request->Version &&
                    again->Config == request->Config &&
                    again->RestartService == request->RestartService,
                "a written request reads back as another: " + written);
  return 0;
}
