/*
 * Checks the text made for a time of day: TTimeTextCache runs its formatter when the second
 * changes and otherwise returns the text it has, and the fixed and locale formatters agree in the
 * C locale.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <ctime>
#include <string>

#include "collect/TimeText.h"
#include "environment/DateTime.h"

namespace dravik {
namespace {

constexpr std::int64_t k142205 = 1797258125000;  // 2026-12-14 14:22:05 UTC

TEST(TimeText, TheCachedTextChangesWithTheSecond) {
  int calls = 0;
  TTimeTextCache cache([&calls](const std::tm& t, std::string& out) {
    ++calls;
    out = std::to_string(t.tm_hour) + "h" + std::to_string(t.tm_min) + "m" + std::to_string(t.tm_sec);
  });
  EXPECT_EQ(cache.Text(UnixMsToDateTime(k142205)), "14h22m5");
  EXPECT_EQ(cache.Text(UnixMsToDateTime(k142205 + 999)), "14h22m5");
  EXPECT_EQ(cache.Text(UnixMsToDateTime(k142205 + 1000)), "14h22m6");
  // One millisecond earlier belongs to the second before, so times are cut down to the second, not
  // rounded.
  EXPECT_EQ(cache.Text(UnixMsToDateTime(k142205 - 1)), "14h22m4");
  EXPECT_EQ(calls, 3) << "the formatter runs once per distinct second";
}

TEST(TimeText, FixedAndCLocaleFormatsAreHoursMinutesSecondsWithLeadingZeros) {
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  // Taking off 14 h 22 min leaves 00:00:05 and 4000 ms more give 00:00:09, where all three fields
  // need a leading zero.
  const std::int64_t earlyMorning = k142205 - (14 * 3600 + 22 * 60) * 1000LL + 4000;  // 00:00:09
  for (TimeFormatter f : {FixedTimeFormatter(), LocaleLongTimeFormatter()}) {
    TTimeTextCache cache(f);
    EXPECT_EQ(cache.Text(UnixMsToDateTime(k142205)), "14:22:05");
    EXPECT_EQ(cache.Text(UnixMsToDateTime(earlyMorning)), "00:00:09");
  }
}

}  // namespace
}  // namespace dravik
