#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "checker/PayloadReader.h"

namespace dravik {
namespace {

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
