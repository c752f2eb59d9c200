/*
 * Finds or adds the entry for a sender address and raises its datagram count. The previous hit is
 * tried first, then a power-of-two slot table is probed linearly. Slots refer to list entries by
 * position, so growing the table leaves the list untouched.
 */
#include "report/SenderList.h"

namespace dravik {

namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::uint32_t CaseInsensitiveHash(std::string_view text) {
  std::uint32_t h = 2166136261u;  // FNV-1a over the lower-cased bytes
  for (char c : text) {
    h ^= static_cast<unsigned char>(AsciiLower(c));
    h *= 16777619u;
  }
  return h;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

}  // namespace

void TSenderList::Count(std::string_view address) {
  // A steady stream comes from one sender: try the last hit before hashing.
  if (m_last < m_items.size() && m_items[m_last].Address == address) {
    ++m_items[m_last].Count;
    return;
  }
  // Keeps at least half the slots empty so the probe below always ends, and creates the first 64
  // slots. With 32 entries, 33 * 2 exceeds 64 and the table doubles, even for a repeated address.
  if ((m_items.size() + 1) * 2 > m_slots.size()) grow();
  const std::uint32_t hash = CaseInsensitiveHash(address);
  const std::size_t mask = m_slots.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint64_t slot = m_slots[i];
    if (slot == 0) {
      m_items.push_back(TSenderCount{std::string(address), 1});
      m_last = m_items.size() - 1;
      // The 1 added to the position keeps a used slot from being zero, even with hash 0.
      m_slots[i] = (std::uint64_t{hash} << 32) | (m_last + 1);
      return;
    }
    const std::size_t position = static_cast<std::uint32_t>(slot) - 1;
    if ((slot >> 32) == hash && EqualsIgnoringCase(m_items[position].Address, address)) {
      m_last = position;
      ++m_items[position].Count;
      return;
    }
  }
}

void TSenderList::grow() {
  std::vector<std::uint64_t> slots(m_slots.empty() ? 64 : m_slots.size() * 2, 0);
  const std::size_t mask = slots.size() - 1;
  for (std::uint64_t slot : m_slots) {
    if (slot == 0) continue;
    // The stored hash places the slot without reading its address.
    std::size_t i = (slot >> 32) & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = slot;
  }
  m_slots.swap(slots);
}

}  // namespace dravik
