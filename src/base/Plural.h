#pragma once

#include <cstdint>
#include <string>

namespace dravik {

/// A count with its noun: "1 datagram", "2 datagrams".
inline std::string Plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace dravik
