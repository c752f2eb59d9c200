#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "nettypes/NoxNetworkTypesV6.h"

namespace dravik {
namespace {

TNoxIP V6(std::uint16_t isv6, const TIPv6& words) {
  TNoxIP ip;
  std::memset(&ip, 0, sizeof ip);
  ip.isv6 = isv6;
  ip.v6 = words;
  return ip;
}

TNoxIP V4(const TIPv4& bytes) {
  TNoxIP ip;
  std::memset(&ip, 0xEE, sizeof ip);  // the bytes behind v4 are deliberately not zero
  ip.isv6 = 0;
  ip.v4 = bytes;
  return ip;
}

struct V6Case {
  TIPv6 words;
  const char* text;
};

TEST(IPToStr, WritesIPv6InCompressedFormWithTheRightmostZeroRunCompressed) {
  const V6Case cases[] = {
      {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {{0xfe80, 0, 0, 0, 0x1234, 0x5678, 0x9abc, 0xdef0}, "fe80::1234:5678:9abc:def0"},
      {{1, 2, 3, 0, 5, 6, 7, 8}, "1:2:3::5:6:7:8"},
      {{0, 0, 0, 0, 1, 2, 0, 3}, "0:0:0:0:1:2::3"},
      {{0, 0, 1, 0, 0, 2, 0, 0}, "0:0:1:0:0:2::"},
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff},
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {{1, 2, 3, 4, 5, 6, 7, 8}, "1:2:3:4:5:6:7:8"},
      {{0xABCD, 0x0a0b, 0, 0, 0, 0, 0, 0x00f0}, "abcd:a0b::f0"},  // lowercase, no leading zeros
  };
  for (const V6Case& c : cases) EXPECT_EQ(IPToStr(V6(1, c.words)), c.text);
}

TEST(IPToStr, AnyNonZeroIsv6SelectsTheIPv6Form) {
  const TIPv6 words{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1};
  for (std::uint16_t isv6 : {std::uint16_t{1}, std::uint16_t{0xFFFF}, std::uint16_t{0x0100}})
    EXPECT_EQ(IPToStr(V6(isv6, words)), "2001:db8::1") << "isv6 = " << isv6;
  // Only 0 selects IPv4: the same bytes then read as the first four bytes of v6 (native words,
  // little-endian here: 0x2001 0x0db8 -> 01 20 b8 0d).
  EXPECT_EQ(IPToStr(V6(0, words)), "1.32.184.13");
}

TEST(IPToStr, WritesIPv4AsDottedDecimalIgnoringTheBytesBehindV4) {
  EXPECT_EQ(IPToStr(V4({10, 1, 2, 3})), "10.1.2.3");
  EXPECT_EQ(IPToStr(V4({0, 0, 0, 0})), "0.0.0.0");
  EXPECT_EQ(IPToStr(V4({0, 255, 0, 255})), "0.255.0.255");
  EXPECT_EQ(IPToStr(V4({255, 255, 255, 255})), "255.255.255.255");

  TNoxIP zeroed = MakeNoxIPv4({192, 0, 2, 7});
  TNoxIP dirty = V4({192, 0, 2, 7});
  EXPECT_EQ(IPToStr(zeroed), "192.0.2.7");
  EXPECT_EQ(IPToStr(dirty), IPToStr(zeroed));
}

TEST(TNoxIP, ByteImageIsIsv6ThenTheAddressBytes) {
  TNoxIP ip = MakeNoxIPv4({10, 1, 2, 3});
  std::array<std::uint8_t, 18> image{};
  std::memcpy(image.data(), &ip, sizeof ip);
  const std::array<std::uint8_t, 18> expectedV4{0, 0, 10, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(image, expectedV4) << "isv6 0 at offsets 0-1, v4 at 2-5, the rest zeroed";

  ip = V6(1, {0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
  std::memcpy(image.data(), &ip, sizeof ip);
  // Words are native 16-bit integers (little-endian on this platform), not wire order.
  std::uint16_t isv6 = 0, word0 = 0, word7 = 0;
  std::memcpy(&isv6, image.data() + 0, 2);
  std::memcpy(&word0, image.data() + 2, 2);
  std::memcpy(&word7, image.data() + 16, 2);
  EXPECT_EQ(isv6, 1);
  EXPECT_EQ(word0, 0x2001);
  EXPECT_EQ(word7, 1);
  EXPECT_EQ(ip.v4[0], image[2]) << "v4 shares its bytes with the start of v6";
}

}  // namespace
}  // namespace dravik
