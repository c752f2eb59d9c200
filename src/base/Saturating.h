#pragma once

#include <cstdint>
#include <limits>

namespace dravik {

/// into + n, held at 2^64 - 1: a sum of figures near it (reports added up) must not wrap to less
/// than either.
inline void AddHeld(std::uint64_t& into, std::uint64_t n) {
  into = n > std::numeric_limits<std::uint64_t>::max() - into ? std::numeric_limits<std::uint64_t>::max()
                                                              : into + n;
}

}  // namespace dravik
