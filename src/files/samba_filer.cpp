#include "common/format.h"
#include "files/targets.h"

namespace vorlo {

Result<sambaOpened> sambaFiler(const uniFilerInput&) {
  return fail("Samba server connection, error: not available in this build");
}

}  // namespace vorlo
