#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/SlotTable.h"

namespace dravik {
namespace {

// Keys of every shape an exporter may send (small ifIndexes, expanded indexes with a high type
// byte, the extremes, multiples of large powers of two that a plain modulo would put in one
// bucket) keep their values through every growth, and keys never added stay absent.
TEST(SlotTable, EveryKeyAddedIsFoundThroughGrowthAndOthersAreAbsent) {
  std::vector<std::uint32_t> keys = {0, 1, 2, 7, 0xFFFF, 0x10000, 0xFFFFFFFEu, 0x7FFFFFFF};
  for (std::uint32_t i = 1; i <= 3000; ++i) keys.push_back(i << 20);
  for (std::uint32_t i = 1; i <= 3000; ++i) keys.push_back(0x02000000u | i);
  SlotTable table;
  EXPECT_EQ(table.Find(1), SlotTable::kAbsent);
  for (std::uint32_t v = 0; v < keys.size(); ++v) {
    table.Insert(keys[v], v);
    // Checked at every size, so a growth that drops or moves a key wrongly shows at once.
    ASSERT_EQ(table.Find(keys[v / 2]), v / 2) << "after " << v + 1 << " keys";
  }
  EXPECT_EQ(table.size(), keys.size());
  for (std::uint32_t v = 0; v < keys.size(); ++v) EXPECT_EQ(table.Find(keys[v]), v) << keys[v];
  for (std::uint32_t absent : {3u, 0x8000u, 3001u << 20, 0x02000000u | 3001u, 0xFFFFFFFFu})
    EXPECT_EQ(table.Find(absent), SlotTable::kAbsent) << absent;
}

}  // namespace
}  // namespace dravik
