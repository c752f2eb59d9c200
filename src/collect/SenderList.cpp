#include "collect/SenderList.h"

#include <sys/random.h>

#include <chrono>
#include <cstring>
#include <random>

namespace dravik {

namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

struct HashKey {
  std::uint64_t k0, k1;
};

/// Drawn once per process from the kernel's random source.
const HashKey& ProcessKey() {
  static const HashKey key = [] {
    HashKey k{};
    if (getrandom(&k, sizeof k, 0) != static_cast<ssize_t>(sizeof k)) {
      std::random_device device;
      k.k0 = (std::uint64_t{device()} << 32) ^ device() ^
             static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      k.k1 = (std::uint64_t{device()} << 32) ^ device();
    }
    return k;
  }();
  return key;
}

constexpr std::uint64_t Rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

}  // namespace

std::uint64_t SenderAddressHash(std::string_view text) {
  const HashKey& key = ProcessKey();
  std::uint64_t v0 = 0x736f6d6570736575ull ^ key.k0;
  std::uint64_t v1 = 0x646f72616e646f6dull ^ key.k1;
  std::uint64_t v2 = 0x6c7967656e657261ull ^ key.k0;
  std::uint64_t v3 = 0x7465646279746573ull ^ key.k1;
  auto round = [&] {
    v0 += v1, v1 = Rotl(v1, 13), v1 ^= v0, v0 = Rotl(v0, 32);
    v2 += v3, v3 = Rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = Rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = Rotl(v1, 17), v1 ^= v2, v2 = Rotl(v2, 32);
  };
  auto absorb = [&](std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  };
  const std::size_t size = text.size();
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b)
      m |= std::uint64_t{static_cast<unsigned char>(AsciiLower(text[i + b]))} << (8 * b);
    absorb(m);
  }
  std::uint64_t last = std::uint64_t{size & 0xFF} << 56;
  for (int b = 0; i + b < size; ++b)
    last |= std::uint64_t{static_cast<unsigned char>(AsciiLower(text[i + b]))} << (8 * b);
  absorb(last);
  v2 ^= 0xFF;
  for (int r = 0; r < 4; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

namespace {

// A slot keeps the hash's upper 32 bits, which also choose the slot (tables stay below 2^32 slots).
constexpr std::uint64_t kTagMask = 0xFFFFFFFF00000000ull;

}  // namespace

void TSenderList::Count(std::string_view address) {
  // A steady stream comes from one sender: try the last hit before hashing.
  if (m_last < m_items.size() && m_items[m_last].Address == address) {
    ++m_items[m_last].Count;
    return;
  }
  if ((m_items.size() + 1) * 2 > m_slots.size() && m_items.size() < kMaxListedSenders) grow();
  const std::uint64_t hash = SenderAddressHash(address);
  const std::uint64_t tag = hash & kTagMask;
  const std::size_t mask = m_slots.size() - 1;
  for (std::size_t i = (tag >> 32) & mask;; i = (i + 1) & mask) {
    const std::uint64_t slot = m_slots[i];
    if (slot == 0) {
      if (m_items.size() >= kMaxListedSenders) {
        ++m_otherSenders;
        return;
      }
      m_items.push_back(TSenderCount{std::string(address), 1});
      m_last = m_items.size() - 1;
      m_slots[i] = tag | (m_last + 1);
      return;
    }
    const std::size_t position = static_cast<std::uint32_t>(slot) - 1;
    if ((slot & kTagMask) == tag && EqualsIgnoringCase(m_items[position].Address, address)) {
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
    std::size_t i = (slot >> 32) & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = slot;
  }
  m_slots.swap(slots);
}

}  // namespace dravik
