#pragma once

#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <thread>

#include "fleet/FleetRun.h"
#include "reception/Decapsulate.h"

namespace dravik::cli {

/// The key by which a fleet finds a received datagram's exporter without the text of its address.
inline TSenderKey SenderKeyOf(const reception::SenderAddress& sender) {
  TSenderKey key;
  static_assert(sizeof key.bytes == sizeof sender.bytes);
  std::memcpy(key.bytes, sender.bytes, sizeof key.bytes);
  key.isV6 = sender.isV6;
  return key;
}

/// The sender a key was made of (SenderKeyOf).
inline reception::SenderAddress SenderAddressOf(const TSenderKey& key) {
  reception::SenderAddress sender;
  std::memcpy(sender.bytes, key.bytes, sizeof sender.bytes);
  sender.isV6 = key.isV6;
  return sender;
}

/// The threads check --by-exporter checks its batches with while it reads on: one per core it may
/// run on (taskset and cgroup cpusets count), up to kMaxFleetCheckWorkers, none on a single core.
/// Past four the reading is what takes the time.
inline constexpr std::size_t kMaxFleetCheckWorkers = 4;
inline std::size_t FleetCheckWorkers() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const std::size_t cores = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0
                                ? static_cast<std::size_t>(CPU_COUNT(&cpus))
                                : std::thread::hardware_concurrency();
  return cores <= 1 ? 0 : std::min(cores, kMaxFleetCheckWorkers);
}

}  // namespace dravik::cli
