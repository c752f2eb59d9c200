// The sender list under hostile addresses: 150,000 sender texts chosen so that an unkeyed FNV-1a
// puts them all into one narrow run of its table (the attack on a fixed hash), against as many
// ordinary addresses. A list whose index an outsider cannot aim at takes the same time for both.
//   build/bench/report/bench_sender_list

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "collect/SenderList.h"

namespace {

constexpr std::size_t kSenders = 150000;

std::uint32_t Fnv1a(const std::string& text) {
  std::uint32_t h = 2166136261u;
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

std::string V6Text(std::uint64_t n) {
  char text[48];
  std::snprintf(text, sizeof text, "2001:db8::%x:%x", static_cast<unsigned>(n >> 16),
                static_cast<unsigned>(n & 0xFFFF));
  return text;
}

/// Addresses whose FNV-1a hash has its low 19 bits below 1024: for every table size up to 2^19
/// slots they land in the first 1024 slots, one run that every insertion has to walk.
const std::vector<std::string>& CollidingAddresses() {
  static const std::vector<std::string> addresses = [] {
    std::vector<std::string> out;
    for (std::uint64_t n = 0; out.size() < kSenders; ++n) {
      std::string text = V6Text(n);
      if ((Fnv1a(text) & 0x7FFFF) < 1024) out.push_back(std::move(text));
    }
    return out;
  }();
  return addresses;
}

const std::vector<std::string>& OrdinaryAddresses() {
  static const std::vector<std::string> addresses = [] {
    std::vector<std::string> out;
    for (std::uint64_t n = 0; n < kSenders; ++n) out.push_back(V6Text(n));
    return out;
  }();
  return addresses;
}

void Fill(benchmark::State& state, const std::vector<std::string>& addresses) {
  for (auto _ : state) {
    dravik::TSenderList list;
    for (const std::string& address : addresses) list.Count(address);
    benchmark::DoNotOptimize(list.Size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * addresses.size()));
}

void BM_SenderList_150000_Ordinary(benchmark::State& state) { Fill(state, OrdinaryAddresses()); }
void BM_SenderList_150000_CraftedToCollide(benchmark::State& state) { Fill(state, CollidingAddresses()); }

}  // namespace

BENCHMARK(BM_SenderList_150000_Ordinary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SenderList_150000_CraftedToCollide)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
