#include "environment/DateTime.h"

#include <cmath>

namespace dravik {

std::int64_t DateTimeToUnixMs(TDateTime dt) {
  return std::llround((dt - kUnixEpochDateTime) * static_cast<double>(kMillisecondsPerDay));
}

TDateTime UnixMsToDateTime(std::int64_t unixMs) {
  return kUnixEpochDateTime + static_cast<double>(unixMs) / static_cast<double>(kMillisecondsPerDay);
}

std::int64_t WholeSecondsBetween(TDateTime a, TDateTime b) {
  // Via whole milliseconds, so that 600.999 s is 600 and float noise never turns 601 s into 600.
  std::int64_t ms = DateTimeToUnixMs(a) - DateTimeToUnixMs(b);
  if (ms < 0) ms = -ms;
  return ms / 1000;
}

}  // namespace dravik
