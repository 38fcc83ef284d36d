// Narrowing of the installed integrations to the requested ones.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/types.h"
#include "installer/models.h"

namespace vorlo {

// The Version of the first entry of `sl` named exactly `str`, with true; or
// the empty text with false.
std::pair<std::string, bool> containsString(const requiredApps& sl,
                                            std::string_view str);

// `apps` itself when `required` is empty; otherwise the integrations of
// `apps`, in order, whose names `required` holds (moved to the front of
// `apps`' storage). The caller uses only the result.
Integrations filterByNameAndVersion(Integrations& apps,
                                    const requiredApps& required);

}  // namespace vorlo
