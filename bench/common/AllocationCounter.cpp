/*
 * Replaces the global operator new and delete so that each successful allocation passes through
 * Counted and each release through Free. The totals are process-wide atomics; only the mark is
 * kept per thread. Readers take a total before and after a piece of work and subtract, since
 * nothing resets them.
 */
#include "AllocationCounter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

// The replaced operator new takes its memory from malloc, so its operator delete frees it there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Constant-initialised, so allocations made by static constructors before main are counted too.
std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_markedAllocations{0};
std::atomic<std::int64_t> g_live{0};
thread_local bool t_marked = false;

void* Counted(void* p) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (t_marked) g_markedAllocations.fetch_add(1, std::memory_order_relaxed);
  g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}

void Free(void* p) noexcept {
  // The size must be read before the free; it is the same measure Counted added, so the two cancel
  // exactly.
  if (p) g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

namespace dravik::bench {

std::uint64_t Allocations() { return g_allocations.load(); }
std::int64_t LiveBytes() { return g_live.load(); }
// The mark is never cleared, and allocations the thread made earlier stay out of the marked total.
void MarkThisThread() { t_marked = true; }
std::uint64_t MarkedThreadAllocations() { return g_markedAllocations.load(); }

}  // namespace dravik::bench

void* operator new(std::size_t n) {
  // malloc(0) may return null, which would be mistaken for exhaustion here.
  if (void* p = std::malloc(n ? n : 1)) return Counted(p);
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  const auto align = static_cast<std::size_t>(a);
  // Rounds the size up to a multiple of the alignment: 100 bytes at 64 become 163 / 64 * 64 = 128.
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return Counted(p);
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }
void operator delete(void* p, std::align_val_t) noexcept { Free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Free(p); }
