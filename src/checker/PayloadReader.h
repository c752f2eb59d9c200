#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "base/ByteView.h"
#include "nettypes/NoxNetworkTypesV6.h"

namespace dravik {

/// Raised by PayloadReader when a read would leave the received bytes.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The checker's reads of one received payload: the bounds-checked byte view, with a read that
/// would leave the payload raising DecodeError, which the checker catches in one place.
class PayloadReader {
 public:
  PayloadReader(const std::uint8_t* data, std::size_t size) : m_view(data, size) {}

  std::uint64_t size() const { return m_view.size(); }
  /// The same bytes for reads that must not throw (an optional per read).
  const ByteView& view() const { return m_view; }

  std::uint8_t u8(std::uint64_t off) const { return orThrow(m_view.u8(off), off, 1); }
  std::uint16_t u16be(std::uint64_t off) const { return orThrow(m_view.u16be(off), off, 2); }
  std::uint32_t u32be(std::uint64_t off) const { return orThrow(m_view.u32be(off), off, 4); }
  /// The four address bytes at off, in wire order.
  TIPv4 ipv4(std::uint64_t off) const {
    const std::uint32_t value = u32be(off);
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  }

 private:
  template <typename T>
  T orThrow(std::optional<T> value, std::uint64_t off, std::uint64_t width) const {
    if (!value) [[unlikely]]
      throwOutOfRange(off, width);
    return *value;
  }
  [[noreturn]] void throwOutOfRange(std::uint64_t off, std::uint64_t width) const;

  ByteView m_view;
};

}  // namespace dravik
