#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "checker/PayloadReader.h"
#include "checker/TimeText.h"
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
  EXPECT_EQ(cache.Text(UnixMsToDateTime(k142205 - 1)), "14h22m4");
  EXPECT_EQ(calls, 3) << "the formatter runs once per distinct second";
}

TEST(TimeText, FixedAndCLocaleFormatsAreHoursMinutesSecondsWithLeadingZeros) {
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  const std::int64_t earlyMorning = k142205 - (14 * 3600 + 22 * 60) * 1000LL + 4000;  // 00:00:09
  for (TimeFormatter f : {FixedTimeFormatter(), LocaleLongTimeFormatter()}) {
    TTimeTextCache cache(f);
    EXPECT_EQ(cache.Text(UnixMsToDateTime(k142205)), "14:22:05");
    EXPECT_EQ(cache.Text(UnixMsToDateTime(earlyMorning)), "00:00:09");
  }
}

TEST(PayloadReader, ReadsEndingAtTheLastByteSucceedAndOneByteBeyondFails) {
  const std::vector<std::uint8_t> bytes{0x12, 0x34, 0x56, 0x78, 0x9A};
  const PayloadReader r(bytes.data(), bytes.size());
  EXPECT_EQ(r.u8(4), 0x9A);
  EXPECT_EQ(r.u16be(3), 0x789A);
  EXPECT_EQ(r.u32be(1), 0x3456789Au);
  EXPECT_EQ(r.ipv4(1), (TIPv4{0x34, 0x56, 0x78, 0x9A}));
  EXPECT_THROW(r.u8(5), DecodeError);
  EXPECT_THROW(r.u16be(4), DecodeError);
  EXPECT_THROW(r.u32be(2), DecodeError);
  EXPECT_THROW(r.ipv4(2), DecodeError);

  const PayloadReader empty(bytes.data(), 0);
  EXPECT_THROW(empty.u8(0), DecodeError);
}

TEST(PayloadReader, OffsetsNearTheTopOfThe64BitRangeDoNotWrap) {
  const std::vector<std::uint8_t> bytes(16, 0xFF);
  const PayloadReader r(bytes.data(), bytes.size());
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (std::uint64_t off : {kMax, kMax - 1, kMax - 3, kMax - 15, std::uint64_t{1} << 63}) {
    EXPECT_THROW(r.u8(off), DecodeError) << off;
    EXPECT_THROW(r.u16be(off), DecodeError) << off;
    EXPECT_THROW(r.u32be(off), DecodeError) << off;
    EXPECT_THROW(r.ipv4(off), DecodeError) << off;
  }
}

}  // namespace
}  // namespace dravik
