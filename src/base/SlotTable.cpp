/*
 * Draws the one random hash seed that all tables share.
 */
#include "base/SlotTable.h"

#include <random>

namespace dravik {

std::uint64_t SlotTable::ProcessSeed() {
  static const std::uint64_t seed = [] {
    std::random_device random;
    // Each draw yields 32 bits.
    return (std::uint64_t{random()} << 32) | random();
  }();
  return seed;
}

}  // namespace dravik
