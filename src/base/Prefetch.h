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

/// The same for one object.
template <class T>
void PrefetchObject(const T* object) {
  PrefetchBytes(object, sizeof(T));
}

}  // namespace dravik
