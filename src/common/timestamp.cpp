#include "common/timestamp.h"

#include <cstdio>
#include <cstdlib>

namespace vorlo {

std::string formatTimestamp(const std::tm& local, long utcOffsetSeconds) {
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  std::string result = stamp;
  if (utcOffsetSeconds == 0) {
    result += 'Z';
    return result;
  }
  const char sign = utcOffsetSeconds < 0 ? '-' : '+';
  const long minutes = std::labs(utcOffsetSeconds) / 60;
  char offset[48];
  std::snprintf(offset, sizeof offset, "%c%02ld:%02ld", sign, minutes / 60,
                minutes % 60);
  result += offset;
  return result;
}

}  // namespace vorlo
