#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

namespace dravik {

/// A fixed array of n zero-filled elements whose memory comes from calloc: a large one is fresh
/// pages the system zeroes on first touch, so a table of 65,536 slots costs no page fault until a
/// slot is used (a value-initialised std::vector writes every page at construction). For element
/// types whose all-zero bytes are their initial state (integers and aggregates of them).
template <typename T>
class ZeroedArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  explicit ZeroedArray(std::size_t n) : m_data(static_cast<T*>(std::calloc(n, sizeof(T)))), m_size(n) {
    if (!m_data && n != 0) throw std::bad_alloc();
  }
  T& operator[](std::size_t i) { return m_data.get()[i]; }
  const T& operator[](std::size_t i) const { return m_data.get()[i]; }
  std::size_t size() const { return m_size; }
  T* data() { return m_data.get(); }
  const T* data() const { return m_data.get(); }
  /// Every element back to zero, with fresh pages (untouched until used again).
  void Reset() { *this = ZeroedArray(m_size); }

 private:
  struct Free {
    void operator()(T* p) const { std::free(p); }
  };
  std::unique_ptr<T, Free> m_data;
  std::size_t m_size;
};

}  // namespace dravik
