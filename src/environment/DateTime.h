#pragma once

#include <cstdint>

namespace dravik {

/// A calendar date and time: days since 1899-12-30 00:00, the fraction being the time of day.
using TDateTime = double;

/// Days between 1899-12-30 and the Unix epoch 1970-01-01.
inline constexpr double kUnixEpochDateTime = 25569.0;
inline constexpr std::int64_t kMillisecondsPerDay = 86400000;

/// Milliseconds since the Unix epoch of a date-time, rounded to the nearest millisecond. A moment
/// beyond the 64-bit range (an infinity included) gives the nearest end of it; NaN gives 0.
std::int64_t DateTimeToUnixMs(TDateTime dt);
/// The date-time of a count of milliseconds since the Unix epoch.
TDateTime UnixMsToDateTime(std::int64_t unixMs);
/// The Unix second a count of milliseconds since the epoch falls in (rounded down, so that -1 ms is
/// second -1), for any count, the most negative included.
constexpr std::int64_t UnixSecondOfMs(std::int64_t unixMs) {
  return unixMs / 1000 - (unixMs % 1000 < 0 ? 1 : 0);
}
/// Whole seconds between two date-times: |a - b| in milliseconds, divided by 1000, truncated.
std::int64_t WholeSecondsBetween(TDateTime a, TDateTime b);

}  // namespace dravik
