#pragma once

#include <cstddef>
#include <cstdint>

namespace dravik {

/// Asks the processor to bring the cache lines of [p, p + bytes) into its caches. Only a hint: it
/// never faults, whatever p is, so it may name memory not yet written or past a buffer's end.
inline void PrefetchBytes(const void* p, std::size_t bytes) {
  constexpr std::uintptr_t kLine = 64;
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(p) & ~(kLine - 1);
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(p) + bytes;
  for (std::uintptr_t at = first; at < end; at += kLine)
    __builtin_prefetch(reinterpret_cast<const void*>(at));
}

/// The same for [first, end): the leading members of an object, up to the first one not wanted.
inline void PrefetchBetween(const void* first, const void* end) {
  PrefetchBytes(first,
                static_cast<std::size_t>(static_cast<const char*>(end) - static_cast<const char*>(first)));
}

/// The same for one object.
template <class T>
void PrefetchObject(const T* object) {
  PrefetchBytes(object, sizeof(T));
}

}  // namespace dravik
