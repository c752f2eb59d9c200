#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace dravik::relay {

/// Copies of datagrams handed from one thread to another through a fixed ring of bytes, so that a
/// slow reader never holds up the writer: one writer, one reader, no allocation after construction.
/// An entry is two byte strings and a short text (a datagram as it came, as it went out, and its
/// sender). When the ring has no room the writer's copy is refused at once: the writer never waits.
class CopyRing {
 public:
  /// Texts longer than this are cut (a sender address is at most 45 characters).
  static constexpr std::size_t kMaxText = 63;

  /// bytes: the ring's room; an entry larger than half of it is always refused.
  explicit CopyRing(std::size_t bytes);
  CopyRing(const CopyRing&) = delete;
  CopyRing& operator=(const CopyRing&) = delete;

  /// Writer: copies first, second and text as one entry; false, copying nothing, when there is no
  /// room for it.
  bool Push(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second, std::string_view text);
  /// Writer: wakes a reader sleeping in Wait. Cheap unless the reader sleeps; call it after a batch.
  void Ring();
  /// Writer: wakes the reader for good; Wait returns at once from now on.
  void Close();

  /// Reader: hands the waiting entries, oldest first, at most max, to take(first, second, text);
  /// the spans are valid only during the call. Returns how many it handed.
  template <typename Take>
  std::size_t Pop(std::size_t max, Take&& take);
  /// Reader: sleeps until an entry waits or the ring is closed. False when it is closed and empty.
  bool Wait();

 private:
  struct Header {
    std::uint32_t length;  // of the whole entry, header and padding included; 0: skip to the ring's end
    std::uint32_t first;
    std::uint32_t second;
    std::uint32_t text;
  };
  static constexpr std::size_t kAlign = 8;

  std::vector<std::uint8_t> m_bytes;
  std::atomic<std::uint64_t> m_head{0};  // written up to here (counted from the start, never wraps)
  std::atomic<std::uint64_t> m_tail{0};  // read up to here
  std::atomic<std::uint32_t> m_bell{0};
  std::atomic<bool> m_sleeping{false};
  std::atomic<bool> m_closed{false};
};

template <typename Take>
std::size_t CopyRing::Pop(std::size_t max, Take&& take) {
  const std::uint64_t head = m_head.load(std::memory_order_acquire);
  std::uint64_t tail = m_tail.load(std::memory_order_relaxed);
  std::size_t handed = 0;
  while (tail < head && handed < max) {
    const std::size_t at = static_cast<std::size_t>(tail % m_bytes.size());
    std::uint32_t length = 0;
    std::memcpy(&length, m_bytes.data() + at, sizeof length);
    if (length == 0) {  // the rest of the ring is unused: the entry starts over at 0
      tail += m_bytes.size() - at;
      continue;
    }
    Header h;
    std::memcpy(&h, m_bytes.data() + at, sizeof h);
    const std::uint8_t* p = m_bytes.data() + at + sizeof h;
    take(std::span<const std::uint8_t>(p, h.first), std::span<const std::uint8_t>(p + h.first, h.second),
         std::string_view(reinterpret_cast<const char*>(p + h.first + h.second), h.text));
    tail += h.length;
    ++handed;
    m_tail.store(tail, std::memory_order_release);  // the room is the writer's again at once
  }
  m_tail.store(tail, std::memory_order_release);
  return handed;
}

}  // namespace dravik::relay
