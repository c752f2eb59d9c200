#include <gtest/gtest.h>

#include <cstdint>

#include "base/ZeroedArray.h"

namespace dravik {
namespace {

// Values written anywhere, also at chunk edges and the last element, read back; everything else
// reads as zero, before and after Reset, whether read through a const view or not.
template <class Table>
void ExpectWrittenSlotsKeptAndOthersZero() {
  Table table(65536);
  const Table& view = table;
  EXPECT_EQ(view[0], 0u);
  EXPECT_EQ(view[65535], 0u);
  for (std::size_t i : {0, 255, 256, 4097, 65535}) table[i] = static_cast<std::uint32_t>(i + 1);
  for (std::size_t i : {0, 255, 256, 4097, 65535}) EXPECT_EQ(view[i], i + 1) << i;
  for (std::size_t i : {1, 254, 257, 4096, 65534}) {
    EXPECT_EQ(view[i], 0u) << i;
    EXPECT_EQ(table[i], 0u) << i;
  }
  table.Reset();
  for (std::size_t i : {0, 255, 256, 4097, 65535}) EXPECT_EQ(table[i], 0u) << i;
  EXPECT_EQ(table.size(), 65536u);
}

TEST(ZeroedArray, WrittenSlotsKeepTheirValuesAndAllOthersReadZeroUntilReset) {
  ExpectWrittenSlotsKeptAndOthersZero<ZeroedArray<std::uint32_t>>();
  ExpectWrittenSlotsKeptAndOthersZero<ZeroedArray<std::uint32_t, 32>>();
}

}  // namespace
}  // namespace dravik
