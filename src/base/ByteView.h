#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace dravik {

enum class ByteOrder { BigEndian, LittleEndian };

/// A bounds-checked, read-only view of bytes that it does not own. Offsets and widths are 64-bit
/// and are compared against the bytes that remain (never summed first), so no offset a reader
/// computes from hostile lengths can wrap around into the view. Every read gives nullopt when it
/// would leave the view; callers put their own error style on top (an exception, a status, false).
class ByteView {
 public:
  ByteView() = default;
  ByteView(const std::uint8_t* data, std::uint64_t size) : m_data(data), m_size(size) {}
  explicit ByteView(std::string_view bytes)
      : m_data(reinterpret_cast<const std::uint8_t*>(bytes.data())), m_size(bytes.size()) {}

  std::uint64_t size() const { return m_size; }
  /// The bytes that remain: the view's size (the view itself moves on with skip).
  std::uint64_t remaining() const { return m_size; }
  const std::uint8_t* data() const { return m_data; }

  /// True when the width bytes at off lie inside the view.
  bool has(std::uint64_t off, std::uint64_t width) const { return off <= m_size && width <= m_size - off; }

  std::optional<std::uint8_t> u8(std::uint64_t off) const {
    if (!has(off, 1)) [[unlikely]]
      return std::nullopt;
    return m_data[off];
  }
  std::optional<std::uint16_t> u16be(std::uint64_t off) const {
    return read<std::uint16_t, ByteOrder::BigEndian>(off);
  }
  std::optional<std::uint32_t> u32be(std::uint64_t off) const {
    return read<std::uint32_t, ByteOrder::BigEndian>(off);
  }
  std::optional<std::uint64_t> u64be(std::uint64_t off) const {
    return read<std::uint64_t, ByteOrder::BigEndian>(off);
  }
  std::optional<std::uint16_t> u16le(std::uint64_t off) const {
    return read<std::uint16_t, ByteOrder::LittleEndian>(off);
  }
  std::optional<std::uint32_t> u32le(std::uint64_t off) const {
    return read<std::uint32_t, ByteOrder::LittleEndian>(off);
  }
  std::optional<std::uint64_t> u64le(std::uint64_t off) const {
    return read<std::uint64_t, ByteOrder::LittleEndian>(off);
  }
  /// An unsigned number of width bytes (1 to 8) in the given order, e.g. an ELF field whose width
  /// and order the file's header decides.
  std::optional<std::uint64_t> uint(std::uint64_t off, unsigned width, ByteOrder order) const {
    if (width == 0 || width > 8 || !has(off, width)) [[unlikely]]
      return std::nullopt;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i)
      value = value << 8 | m_data[off + (order == ByteOrder::BigEndian ? i : width - 1 - i)];
    return value;
  }

  /// The length bytes at off as a view of their own.
  std::optional<ByteView> sub(std::uint64_t off, std::uint64_t length) const {
    if (!has(off, length)) return std::nullopt;
    return ByteView(m_data + off, length);
  }
  /// Everything from off on; nullopt when off lies past the end.
  std::optional<ByteView> from(std::uint64_t off) const {
    if (off > m_size) return std::nullopt;
    return ByteView(m_data + off, m_size - off);
  }
  /// The length bytes at off as text.
  std::optional<std::string_view> text(std::uint64_t off, std::uint64_t length) const {
    if (!has(off, length)) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(m_data + off), static_cast<std::size_t>(length));
  }
  /// Drops the first n bytes; false, and nothing dropped, when fewer remain.
  bool skip(std::uint64_t n) {
    if (n > m_size) return false;
    m_data += n;
    m_size -= n;
    return true;
  }

 private:
  // One load and at most one byte swap: the checker reads every field of every datagram this way.
  template <typename T, ByteOrder order>
  std::optional<T> read(std::uint64_t off) const {
    if (!has(off, sizeof(T))) [[unlikely]]
      return std::nullopt;
    T value;
    std::memcpy(&value, m_data + off, sizeof(T));
    if constexpr ((order == ByteOrder::BigEndian) != (std::endian::native == std::endian::big)) {
      if constexpr (sizeof(T) == 2) value = __builtin_bswap16(value);
      if constexpr (sizeof(T) == 4) value = __builtin_bswap32(value);
      if constexpr (sizeof(T) == 8) value = __builtin_bswap64(value);
    }
    return value;
  }

  const std::uint8_t* m_data = nullptr;
  std::uint64_t m_size = 0;
};

}  // namespace dravik
