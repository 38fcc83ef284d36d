// Operating-system errors as error values: one conversion for every caller,
// always with the action or path that failed as context.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace vorlo::platform {

// The system's text of the C library error number `errorNumber` (errno).
std::string errnoText(int errorNumber);

// "<context>: <system text>" for the C library error number `errorNumber`.
Error osError(std::string_view context, int errorNumber);

}  // namespace vorlo::platform
