#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dravik {

/// Appends big-endian fields to a byte buffer it does not own, and patches fields already written
/// (a length known only once what follows it is written). Clear keeps the buffer's capacity, so a
/// writer reused for every datagram allocates nothing once the buffer has grown to its largest.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<std::uint8_t>& buffer) : m_buffer(buffer) {}

  void Clear() { m_buffer.clear(); }
  std::uint64_t size() const { return m_buffer.size(); }

  void u32be(std::uint32_t value) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value >> 24),
                                   static_cast<std::uint8_t>(value >> 16),
                                   static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    m_buffer.insert(m_buffer.end(), bytes, bytes + 4);
  }
  void bytes(const std::uint8_t* data, std::uint64_t length) {
    m_buffer.insert(m_buffer.end(), data, data + length);
  }
  void zeros(std::uint64_t count) { m_buffer.resize(m_buffer.size() + count, 0); }
  /// Overwrites the 4 bytes at off, which must already have been written.
  void patchU32be(std::uint64_t off, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) m_buffer[off + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  }

 private:
  std::vector<std::uint8_t>& m_buffer;
};

}  // namespace dravik
