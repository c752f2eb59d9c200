#include "relay/CopyRing.h"

#include <algorithm>

namespace dravik::relay {

CopyRing::CopyRing(std::size_t bytes) : m_bytes(std::max<std::size_t>(bytes / kAlign * kAlign, 2 * kAlign)) {}

bool CopyRing::Push(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
                    std::string_view text) {
  text = text.substr(0, kMaxText);
  const std::size_t size = sizeof(Header) + first.size() + second.size() + text.size();
  const std::size_t length = (size + kAlign - 1) / kAlign * kAlign;
  if (length > m_bytes.size() / 2) return false;
  const std::uint64_t head = m_head.load(std::memory_order_relaxed);
  const std::uint64_t tail = m_tail.load(std::memory_order_acquire);
  const std::size_t at = static_cast<std::size_t>(head % m_bytes.size());
  // An entry is never split: when it does not fit before the ring's end, it starts over at 0.
  const std::size_t skip = m_bytes.size() - at < length ? m_bytes.size() - at : 0;
  if (head + skip + length - tail > m_bytes.size()) return false;
  if (skip) {
    const std::uint32_t end = 0;  // at least kAlign bytes remain: entries are multiples of it
    std::memcpy(m_bytes.data() + at, &end, sizeof end);
  }
  std::uint8_t* p = m_bytes.data() + (skip ? 0 : at);
  const Header h{static_cast<std::uint32_t>(length), static_cast<std::uint32_t>(first.size()),
                 static_cast<std::uint32_t>(second.size()), static_cast<std::uint32_t>(text.size())};
  std::memcpy(p, &h, sizeof h);
  p += sizeof h;
  if (!first.empty()) std::memcpy(p, first.data(), first.size());
  if (!second.empty()) std::memcpy(p + first.size(), second.data(), second.size());
  if (!text.empty()) std::memcpy(p + first.size() + second.size(), text.data(), text.size());
  // seq_cst, paired with Wait: either the reader sees this entry or Ring sees the reader asleep.
  m_head.store(head + skip + length);
  return true;
}

void CopyRing::Ring() {
  if (!m_sleeping.load()) return;
  m_bell.fetch_add(1);
  m_bell.notify_one();
}

void CopyRing::Close() {
  m_closed.store(true);
  m_bell.fetch_add(1);
  m_bell.notify_one();
}

bool CopyRing::Wait() {
  for (;;) {
    const std::uint32_t bell = m_bell.load();
    m_sleeping.store(true);
    const bool waiting = m_head.load() != m_tail.load(std::memory_order_relaxed);
    if (waiting || m_closed.load()) {
      m_sleeping.store(false);
      return waiting;
    }
    m_bell.wait(bell);
    m_sleeping.store(false);
  }
}

}  // namespace dravik::relay
