/*
 * Maps the fleet's two enumerations to fixed words; the returned views point at string literals,
 * so they stay valid until the program ends.
 */
#include "report/fleet.h"

namespace vorlo::report {

std::string_view statusName(TillStatus status) {
  switch (status) {
    case TillStatus::failed:
      return "failed";
    case TillStatus::incomplete:
      return "incomplete";
    case TillStatus::stale:
      return "stale";
    case TillStatus::ok:
      return "ok";
  }
  // Reached only by a value that names no enumerator, for example one made by a cast.
  return "";
}

std::string_view outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::unknown:
      return "";
    case Outcome::current:
      return "current";
    case Outcome::updated:
      return "updated";
    case Outcome::failed:
      return "failed";
    case Outcome::correctionFailed:
      return "correction failed";
  }
  return "";
}

}  // namespace vorlo::report
