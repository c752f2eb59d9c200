/*
 * Checks the conversions between TDateTime, a floating-point count of days, and Unix milliseconds,
 * together with the second counts taken from them. The cases sit where such arithmetic tends to
 * break: rounding to the nearest millisecond, the two ends of int64, NaN, and division of negative
 * counts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "environment/DateTime.h"

namespace dravik {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(DateTime, UnixMsRoundTripsAndRounds) {
  for (std::int64_t ms : {std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}, std::int64_t{1700000000123},
                          std::int64_t{-2208988800000} /* 1900-01-01 */, std::int64_t{4102444800999}}) {
    EXPECT_EQ(DateTimeToUnixMs(UnixMsToDateTime(ms)), ms) << ms;
  }
  // The nearest millisecond is expected on both sides of the epoch; truncation would turn both 0.6
  // cases into 0.
  EXPECT_EQ(DateTimeToUnixMs(kUnixEpochDateTime + 0.4 / kMillisecondsPerDay), 0);
  EXPECT_EQ(DateTimeToUnixMs(kUnixEpochDateTime + 0.6 / kMillisecondsPerDay), 1);
  EXPECT_EQ(DateTimeToUnixMs(kUnixEpochDateTime - 0.6 / kMillisecondsPerDay), -1);
}

TEST(DateTime, MomentsBeyondTheRangeKeepTheirSide) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    TDateTime dt;
    std::int64_t ms;
  };
  // Casting a double outside int64's range is undefined in C++, so the limit must apply before the
  // cast: 1e15 days is 8.64e22 ms, against a maximum near 9.22e18.
  const Case cases[] = {
      {inf, kMax},       {1e300, kMax},  {1e15, kMax},  {UnixMsToDateTime(kMax), kMax},
      {-inf, kMin},      {-1e300, kMin}, {-1e15, kMin}, {UnixMsToDateTime(kMin), kMin},
      {std::nan(""), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(DateTimeToUnixMs(c.dt), c.ms) << c.dt;
}

TEST(DateTime, WholeSecondsBetweenIsSymmetricAndNeverOverflows) {
  const TDateTime t = UnixMsToDateTime(1700000000000);
  EXPECT_EQ(WholeSecondsBetween(t + 600.999 / 86400, t), 600);
  EXPECT_EQ(WholeSecondsBetween(t, t + 601.0 / 86400), 601);
  const double inf = std::numeric_limits<double>::infinity();
  // The full distance between the two ends of the range: 2^64 - 1 ms.
  EXPECT_EQ(WholeSecondsBetween(inf, -inf), 18446744073709551);
  // The distance in milliseconds exceeds int64 and fits only once divided by 1000, so a signed
  // subtraction would overflow.
  EXPECT_EQ(WholeSecondsBetween(-inf, inf), 18446744073709551);
  EXPECT_EQ(WholeSecondsBetween(inf, 0), WholeSecondsBetween(0, inf));
  EXPECT_GT(WholeSecondsBetween(1e15, t), 0);
}

// Time texts name the second a moment falls in: rounded down before the epoch too, and without
// overflow at the most negative count, where a far-past moment ends up.
TEST(DateTime, UnixSecondOfMsRoundsDownForEveryCount) {
  // Plain C++ division truncates toward zero and gives -1 for -1001 / 1000, where -2 is expected.
  // Subtracting 999 before dividing would overflow at kMin.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 0},      {999, 0},    {1000, 1},           {-1, -1},
      {-1000, -1}, {-1001, -2}, {kMax, kMax / 1000}, {kMin, kMin / 1000 - 1},
  };
  for (const auto& [ms, second] : cases) EXPECT_EQ(UnixSecondOfMs(ms), second) << ms;
}

}  // namespace
}  // namespace dravik
