/*
 * Turns C library error numbers into texts and Error values; the number is a parameter, so a
 * caller can save errno before another call changes it.
 */
#include "platform/os_error.h"

#include <cstring>

namespace vorlo::platform {

// strerror may reuse its buffer on a later call, so the text is copied at once.
std::string errnoText(int errorNumber) { return std::strerror(errorNumber); }

Error osError(std::string_view context, int errorNumber) {
  std::string text(context);
  text += ": ";
  text += errnoText(errorNumber);
  return Error(std::move(text));
}

}  // namespace vorlo::platform
