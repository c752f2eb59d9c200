#include "environment/DateTime.h"

#include <cmath>
#include <limits>

namespace dravik {

std::int64_t DateTimeToUnixMs(TDateTime dt) {
  const double ms = std::round((dt - kUnixEpochDateTime) * static_cast<double>(kMillisecondsPerDay));
  // llround has no defined result outside the 64-bit range (on x86 it gives INT64_MIN even for +inf),
  // so far-off moments are held at the nearest end, and NaN, which is no moment, at the epoch.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (std::isnan(ms)) return 0;
  if (ms >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
  if (ms < -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

TDateTime UnixMsToDateTime(std::int64_t unixMs) {
  return kUnixEpochDateTime + static_cast<double>(unixMs) / static_cast<double>(kMillisecondsPerDay);
}

std::int64_t WholeSecondsBetween(TDateTime a, TDateTime b) {
  // Via whole milliseconds, so that 600.999 s is 600 and float noise never turns 601 s into 600.
  const std::int64_t msA = DateTimeToUnixMs(a);
  const std::int64_t msB = DateTimeToUnixMs(b);
  // The distance of two 64-bit values needs 64 unsigned bits; signed it could overflow.
  const std::uint64_t ms = msA >= msB ? static_cast<std::uint64_t>(msA) - static_cast<std::uint64_t>(msB)
                                      : static_cast<std::uint64_t>(msB) - static_cast<std::uint64_t>(msA);
  return static_cast<std::int64_t>(ms / 1000);
}

}  // namespace dravik
