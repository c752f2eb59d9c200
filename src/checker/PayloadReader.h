#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "nettypes/NoxNetworkTypesV6.h"

namespace dravik {

/// Raised by PayloadReader when a read would leave the received bytes.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A bounds-checked view over one received payload. Offsets are 64-bit so that sums of
/// 32-bit lengths never wrap; every read compares its width against the bytes that remain.
class PayloadReader {
 public:
  PayloadReader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

  std::uint64_t size() const { return m_size; }

  std::uint8_t u8(std::uint64_t off) const {
    check(off, 1);
    return m_data[off];
  }
  std::uint16_t u16be(std::uint64_t off) const {
    check(off, 2);
    return static_cast<std::uint16_t>((m_data[off] << 8) | m_data[off + 1]);
  }
  std::uint32_t u32be(std::uint64_t off) const {
    check(off, 4);
    return (std::uint32_t{m_data[off]} << 24) | (std::uint32_t{m_data[off + 1]} << 16) |
           (std::uint32_t{m_data[off + 2]} << 8) | std::uint32_t{m_data[off + 3]};
  }
  /// The four address bytes at off, in wire order.
  TIPv4 ipv4(std::uint64_t off) const {
    check(off, 4);
    return {m_data[off], m_data[off + 1], m_data[off + 2], m_data[off + 3]};
  }

 private:
  void check(std::uint64_t off, std::uint64_t width) const {
    if (off > m_size || width > m_size - off) [[unlikely]]
      throwOutOfRange(off, width);
  }
  [[noreturn]] void throwOutOfRange(std::uint64_t off, std::uint64_t width) const;

  const std::uint8_t* m_data;
  std::uint64_t m_size;
};

}  // namespace dravik
