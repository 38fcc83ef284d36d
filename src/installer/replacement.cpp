#include "installer/client.h"

namespace vorlo {
Status instClient::updateApp(Integration&, const intVersion&, bool) {
  return fail("not built");
}
}  // namespace vorlo
