#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/Prefetch.h"

namespace dravik {

/// A map from 32-bit keys to 32-bit values held in one flat array (open addressing, at most half
/// full), for the few keys an exporter uses over and over: the keys of a datagram are found in a
/// cache line or two, where a node-based map costs a cache miss for each, and the first lines can
/// be fetched ahead (Prefetch). Keys are never removed. The hash is seeded once per process, so that
/// whoever chooses the keys cannot choose them to collide.
class SlotTable {
 public:
  static constexpr std::uint32_t kAbsent = 0xFFFFFFFFu;

  SlotTable() : m_seed(ProcessSeed()) {}

  /// The value of key, or kAbsent.
  std::uint32_t Find(std::uint32_t key) const {
    if (m_entries.empty()) return kAbsent;
    const std::size_t mask = m_entries.size() - 1;
    for (std::size_t i = bucketOf(key);; i = (i + 1) & mask) {
      const Entry& e = m_entries[i];
      if (e.valuePlusOne == 0) return kAbsent;
      if (e.key == key) return e.valuePlusOne - 1;
    }
  }
  /// Adds key with value (below kAbsent); key must not be there yet.
  void Insert(std::uint32_t key, std::uint32_t value) {
    if (2 * (m_count + 1) > m_entries.size()) grow();
    place(key, value + 1);
    ++m_count;
  }
  std::size_t size() const { return m_count; }
  /// Fetches the table into the cache while it is small (as an exporter's is): a larger one is
  /// spread too thinly for its first lines to be the ones needed.
  void Prefetch() const {
    constexpr std::size_t kSmallBytes = 256;
    const std::size_t bytes = m_entries.size() * sizeof(Entry);
    if (bytes > 0 && bytes <= kSmallBytes) PrefetchBytes(m_entries.data(), bytes);
  }

 private:
  struct Entry {
    std::uint32_t key = 0;
    std::uint32_t valuePlusOne = 0;  // 0: empty
  };
  std::size_t bucketOf(std::uint32_t key) const {
    // The high bits of a seeded multiplication: every key bit reaches them.
    return static_cast<std::size_t>(((key ^ m_seed) * 0x9E3779B97F4A7C15ull) >> m_shift);
  }
  void place(std::uint32_t key, std::uint32_t valuePlusOne) {
    const std::size_t mask = m_entries.size() - 1;
    std::size_t i = bucketOf(key);
    while (m_entries[i].valuePlusOne != 0) i = (i + 1) & mask;
    m_entries[i] = {key, valuePlusOne};
  }
  void grow() {
    std::vector<Entry> old = std::move(m_entries);
    const std::size_t size = std::max<std::size_t>(16, 2 * old.size());
    m_entries.assign(size, Entry{});
    m_shift = 64 - static_cast<unsigned>(__builtin_ctzll(size));
    for (const Entry& e : old)
      if (e.valuePlusOne != 0) place(e.key, e.valuePlusOne);
  }
  static std::uint64_t ProcessSeed();

  std::vector<Entry> m_entries;
  std::uint64_t m_seed;
  std::size_t m_count = 0;
  unsigned m_shift = 64;
};

}  // namespace dravik
