#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

#include "base/Prefetch.h"

namespace dravik {

/// A fixed table of n elements that all start at zero, stored in chunks of 256 that are allocated
/// on the first write into them: a table of 65,536 slots costs 2 KiB and no page fault until slots
/// are used, and Reset frees only what was used. A checker made afresh (for every input of a fuzz
/// target, every restart of a check) so stays as cheap as the datagrams it sees. For element types
/// whose value-initialised state is their initial state (integers and aggregates of them).
template <typename T>
class ZeroedArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  static constexpr std::size_t kChunk = 256;

 public:
  explicit ZeroedArray(std::size_t n) : m_chunks((n + kChunk - 1) / kChunk), m_size(n) {}
  /// Element i, for reading or writing; its chunk is allocated (zeroed) on first access.
  T& operator[](std::size_t i) {
    std::unique_ptr<T[]>& chunk = m_chunks[i / kChunk];
    if (!chunk) [[unlikely]]
      chunk = std::make_unique<T[]>(kChunk);
    return chunk[i % kChunk];
  }
  /// Element i for reading: zero where nothing was written, without allocating.
  const T& operator[](std::size_t i) const {
    static constexpr T kZero{};
    const std::unique_ptr<T[]>& chunk = m_chunks[i / kChunk];
    return chunk ? chunk[i % kChunk] : kZero;
  }
  std::size_t size() const { return m_size; }
  /// Fetches where element i's chunk is recorded into the cache, then (once that is there) the
  /// element itself: a caller about to use element i does the first a while before the second.
  void PrefetchChunkOf(std::size_t i) const { PrefetchObject(&m_chunks[i / kChunk]); }
  void PrefetchElement(std::size_t i) const {
    if (const T* chunk = m_chunks[i / kChunk].get()) PrefetchObject(chunk + i % kChunk);
  }
  /// Every element back to zero; the chunks written are freed.
  void Reset() {
    for (std::unique_ptr<T[]>& chunk : m_chunks) chunk.reset();
  }

 private:
  std::vector<std::unique_ptr<T[]>> m_chunks;
  std::size_t m_size;
};

}  // namespace dravik
