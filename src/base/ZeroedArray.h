#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

#include "base/Prefetch.h"

namespace dravik {

/// A fixed table of n elements that all start at zero, stored in chunks of kChunk that are
/// allocated on the first write into them, and the record of the chunks grown only as far as the
/// highest chunk written: a table of 65,536 slots whose low slots are used (an exporter's ifIndexes)
/// costs a few bytes and one chunk, and Reset frees only what was used. A checker made afresh (for
/// every input of a fuzz target, every restart of a check, every exporter of a fleet) so stays as
/// cheap as the datagrams it sees. For element types whose value-initialised state is their
/// initial state (integers and aggregates of them).
template <typename T, std::size_t kChunk = 256>
class ZeroedArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  static_assert(kChunk > 0);

 public:
  explicit ZeroedArray(std::size_t n) : m_size(n) {}
  /// Element i (below size()), for reading or writing; its chunk is allocated (zeroed) on first access.
  T& operator[](std::size_t i) {
    const std::size_t c = i / kChunk;
    if (c >= m_chunks.size()) [[unlikely]]
      m_chunks.resize(c + 1);
    std::unique_ptr<T[]>& chunk = m_chunks[c];
    if (!chunk) [[unlikely]]
      chunk = std::make_unique<T[]>(kChunk);
    return chunk[i % kChunk];
  }
  /// Element i for reading: zero where nothing was written, without allocating.
  const T& operator[](std::size_t i) const {
    static constexpr T kZero{};
    const std::size_t c = i / kChunk;
    if (c >= m_chunks.size()) return kZero;
    const std::unique_ptr<T[]>& chunk = m_chunks[c];
    return chunk ? chunk[i % kChunk] : kZero;
  }
  std::size_t size() const { return m_size; }
  /// Every element back to zero; the chunks written are freed.
  void Reset() { m_chunks.clear(); }
  /// Fetches where element i's chunk is recorded into the cache, then (once that is there) the
  /// elements [i, i + count) of that chunk: a caller about to use them does the first a while
  /// before the second.
  void PrefetchChunkOf(std::size_t i) const {
    if (i / kChunk < m_chunks.size()) PrefetchObject(&m_chunks[i / kChunk]);
  }
  void PrefetchElements(std::size_t i, std::size_t count) const {
    if (i / kChunk >= m_chunks.size() || count == 0) return;
    if (const T* chunk = m_chunks[i / kChunk].get())
      PrefetchBytes(chunk + i % kChunk, std::min(count, kChunk - i % kChunk) * sizeof(T));
  }

 private:
  std::vector<std::unique_ptr<T[]>> m_chunks;  // up to the highest chunk written
  std::size_t m_size;
};

}  // namespace dravik
