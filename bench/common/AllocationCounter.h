#pragma once

// Counts what the whole process allocates: a benchmark that links the allocation counter has its
// global operator new and delete replaced by counting ones over malloc.

#include <cstdint>

namespace dravik::bench {

/// Allocations made with operator new so far.
std::uint64_t Allocations();
/// Bytes allocated with operator new and not yet freed (as malloc rounds them).
std::int64_t LiveBytes();
/// Counts the calling thread's allocations apart as well, in MarkedThreadAllocations.
void MarkThisThread();
/// Allocations made so far on the threads that called MarkThisThread.
std::uint64_t MarkedThreadAllocations();

}  // namespace dravik::bench
