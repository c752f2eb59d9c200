#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "base/ByteView.h"

namespace dravik {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

const std::vector<std::uint8_t> kBytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

TEST(ByteView, ReadsInBothByteOrders) {
  const ByteView view(kBytes.data(), kBytes.size());
  EXPECT_EQ(view.u8(8), 0x09);
  EXPECT_EQ(view.u16be(0), 0x0102);
  EXPECT_EQ(view.u16le(0), 0x0201);
  EXPECT_EQ(view.u32be(1), 0x02030405u);
  EXPECT_EQ(view.u32le(1), 0x05040302u);
  EXPECT_EQ(view.u64be(1), 0x0203040506070809u);
  EXPECT_EQ(view.u64le(0), 0x0807060504030201u);
  EXPECT_EQ(view.uint(6, 3, ByteOrder::BigEndian), 0x070809u);
  EXPECT_EQ(view.uint(6, 3, ByteOrder::LittleEndian), 0x090807u);
  EXPECT_EQ(view.uint(0, 0, ByteOrder::BigEndian), std::nullopt);
  EXPECT_EQ(view.uint(0, 9, ByteOrder::BigEndian), std::nullopt);  // wider than any number
}

TEST(ByteView, AReadThatWouldLeaveTheViewGivesNothing) {
  const ByteView view(kBytes.data(), kBytes.size());
  struct Case {
    std::uint64_t off;
    std::uint64_t width;
    bool inside;
  };
  // Offsets near 2^64 are where a summed check (off + width <= size) wraps and lets a read through.
  const Case cases[] = {{0, 9, true},         {9, 0, true},     {8, 1, true},       {8, 2, false},
                        {9, 1, false},        {10, 0, false},   {0, 10, false},     {kMax, 1, false},
                        {kMax - 7, 8, false}, {1, kMax, false}, {kMax, kMax, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.off) + " + " + std::to_string(c.width));
    EXPECT_EQ(view.has(c.off, c.width), c.inside);
    EXPECT_EQ(view.sub(c.off, c.width).has_value(), c.inside);
    EXPECT_EQ(view.text(c.off, c.width).has_value(), c.inside);
  }
  for (std::uint64_t off : {std::uint64_t{8}, kMax - 3, kMax}) {
    EXPECT_EQ(view.u16be(off), std::nullopt) << off;
    EXPECT_EQ(view.u32le(off), std::nullopt) << off;
    EXPECT_EQ(view.u64be(off), std::nullopt) << off;
  }
  EXPECT_EQ(ByteView().u8(0), std::nullopt);
}

TEST(ByteView, SubViewsAndSkippingStayInsideTheBytes) {
  ByteView view(kBytes.data(), kBytes.size());
  const auto middle = view.sub(2, 4);
  ASSERT_TRUE(middle);
  EXPECT_EQ(middle->size(), 4u);
  EXPECT_EQ(middle->u32be(0), 0x03040506u);
  EXPECT_EQ(middle->u8(4), std::nullopt);  // the sub-view ends where it was cut, not where the bytes do
  EXPECT_EQ(view.from(9)->size(), 0u);
  EXPECT_FALSE(view.from(10));

  EXPECT_TRUE(view.skip(7));
  EXPECT_EQ(view.remaining(), 2u);
  EXPECT_EQ(view.u16be(0), 0x0809);
  EXPECT_FALSE(view.skip(3));  // too far: nothing is dropped
  EXPECT_EQ(view.remaining(), 2u);
  EXPECT_FALSE(view.skip(kMax));
  EXPECT_TRUE(view.skip(2));
  EXPECT_EQ(view.remaining(), 0u);
}

TEST(ByteView, TextViewOverAString) {
  const ByteView view(std::string_view("TZif2\0\n", 7));
  EXPECT_EQ(view.text(0, 4), "TZif");
  EXPECT_EQ(view.u8(5), 0);
  EXPECT_EQ(view.u8(6), '\n');
}

}  // namespace
}  // namespace dravik
