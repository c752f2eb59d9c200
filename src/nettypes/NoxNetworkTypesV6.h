#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace dravik {

/// An IPv4 address in network order: element 0 is the leftmost number of the dotted text.
using TIPv4 = std::array<std::uint8_t, 4>;
/// An IPv6 address as eight native 16-bit words; element 0 is the leftmost group of the text.
using TIPv6 = std::array<std::uint16_t, 8>;
/// A MAC address, octets in wire order.
using TNoxMac = std::array<std::uint8_t, 6>;

#pragma pack(push, 1)
/// Either an IPv4 or an IPv6 address, stored byte for byte (18 bytes) inside flow buffers.
/// isv6 == 0 selects v4; any other value selects v6. v4 shares its bytes with the start of v6.
struct TNoxIP {
  std::uint16_t isv6;
  union {
    TIPv6 v6;
    TIPv4 v4;
  };
};
#pragma pack(pop)

static_assert(sizeof(TNoxIP) == 18, "TNoxIP is stored as exactly 18 bytes");
static_assert(offsetof(TNoxIP, isv6) == 0);
static_assert(offsetof(TNoxIP, v6) == 2 && offsetof(TNoxIP, v4) == 2);
static_assert(std::is_trivially_copyable_v<TNoxIP> && std::is_standard_layout_v<TNoxIP>);

/// Text form of an address: dotted decimal for IPv4; for IPv6 lowercase hex words with the
/// rightmost run of zero words (even a single one) compressed to "::".
std::string IPToStr(const TNoxIP& ip);

/// Appends the dotted decimal text of four address bytes to out (no allocation when out has room).
void AppendIPv4Text(std::string& out, const TIPv4& v4);

/// Builds an IPv4 TNoxIP with the twelve bytes behind v4 zeroed.
TNoxIP MakeNoxIPv4(const TIPv4& v4);

}  // namespace dravik
