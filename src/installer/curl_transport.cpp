#include "installer/client.h"

namespace vorlo {
std::unique_ptr<HttpTransport> newCurlTransport(const TransportSettings&) {
  return nullptr;
}
}  // namespace vorlo
