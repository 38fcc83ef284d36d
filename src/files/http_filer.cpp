#include "common/format.h"
#include "files/targets.h"

namespace vorlo {

Result<std::unique_ptr<uniFile>> httpFiler(const uniFilerInput&) {
  return fail("downloading file, error: not available in this build");
}

}  // namespace vorlo
