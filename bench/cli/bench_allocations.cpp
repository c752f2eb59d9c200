// Allocations per datagram in the steady state of `dravik-cli check` and of listen's socket path,
// counted by a global operator new that counts.
//
// check: dravik::cli::RunCheck over captures of N and 2N realistic datagrams; what the second run
// allocates beyond the first, divided by N, is what one more datagram costs (start-up and the
// report at the end cancel out). listen: datagrams sent over loopback, read in batches with
// UdpSocket::ReceiveBatch and checked with listen's fold every 4096 datagrams, counted after a
// warm-up. Goal for both: 0 allocations per datagram, with and without --debug. send: the profile
// generator's datagrams made into reused buffers after its first cycle, per profile (NetFlow
// included: kept datagrams renumbered), and a fleet of 1,000 exporters of every profile but
// two-agents in turn, with what making the fleet allocates per exporter.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <pcap/dlt.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <sstream>
#include <vector>

#include "checker/sfdecode.h"
#include "cli/CheckCommand.h"
#include "collect/Tally.h"
#include "collect/Timeline.h"
#include "reception/UdpSocket.h"
#include "sflowgen/Profiles.h"
#include "testsupport/CaptureBuilder.h"

// The replaced operator new takes its memory from malloc, so its operator delete frees it there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::int64_t> g_live{0};  // bytes allocated and not yet freed
void* Counted(void* p) {
  g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void Free(void* p) noexcept {
  if (p) g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return Counted(p);
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const auto align = static_cast<std::size_t>(a);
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

namespace {

using namespace dravik;
using namespace dravik::test;
namespace fs = std::filesystem;

Bytes RealisticFrame(std::uint32_t seq) {
  return WithEthernet(
      0x0800,
      UdpOverIPv4({192, 0, 2, 10}, {192, 0, 2, 1}, 50000, 6343, EncodeDatagram(RealisticDatagram(seq))),
      {0x8100});
}

std::string WriteCapture(int datagrams) {
  std::string path = (fs::temp_directory_path() / ("dravik-bench-alloc-" + std::to_string(::getpid()) + "-" +
                                                   std::to_string(datagrams) + ".pcap"))
                         .string();
  PcapFileWriter w(path, DLT_EN10MB);
  for (int i = 1; i <= datagrams; ++i) w.Write(1768471200LL * 1000000 + i * 100, RealisticFrame(i));
  w.Close();
  return path;
}

std::uint64_t AllocationsOfCheck(const std::string& capture, bool debug, const fs::path& out) {
  cli::CheckOptions options;
  options.capturePath = capture;
  options.outputDir = out.string();
  options.debug = debug;
  options.timeFormatter = FixedTimeFormatter();
  std::ostringstream report, err;
  const std::uint64_t before = g_allocations.load();
  if (cli::RunCheck(options, report, err) != cli::kAllPassed) std::abort();
  return g_allocations.load() - before;
}

void BM_CheckAllocationsPerDatagram(benchmark::State& state) {
  constexpr int kDatagrams = 40000;
  const bool debug = state.range(0) != 0;
  const std::string small = WriteCapture(kDatagrams);
  const std::string large = WriteCapture(2 * kDatagrams);
  const fs::path out = fs::temp_directory_path() / ("dravik-bench-alloc-out-" + std::to_string(::getpid()));
  fs::create_directories(out);
  double perDatagram = 0;
  for (auto _ : state) {
    const std::uint64_t a = AllocationsOfCheck(small, debug, out);
    const std::uint64_t b = AllocationsOfCheck(large, debug, out);
    perDatagram = (static_cast<double>(b) - static_cast<double>(a)) / kDatagrams;
  }
  state.counters["allocations_per_datagram"] = perDatagram;
  fs::remove(small);
  fs::remove(large);
  fs::remove_all(out);
}
BENCHMARK(BM_CheckAllocationsPerDatagram)
    ->ArgName("debug")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

/// listen's socket path: receive a batch, check each datagram, fold every 4096 datagrams.
void BM_ListenAllocationsPerDatagram(benchmark::State& state) {
  reception::UdpSocket socket;
  socket.Open("127.0.0.1", 0);
  const int out = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(socket.LocalPort());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(out, reinterpret_cast<sockaddr*>(&to), sizeof to);

  TSFlowThread checker([] { return UnixMsToDateTime(1768471200000); }, FixedTimeFormatter());
  checker.SetBuildDebugLines(state.range(0) != 0);
  TRuleCounters counters;
  TTimeline timeline;
  std::vector<TSFlowInfo> pending;
  std::uint64_t checked = 0;
  // One realistic datagram whose seven sequence numbers and pools are patched before each send, so
  // that every sample is sequenced and every record walked, with nothing allocated on the way.
  Bytes datagram = EncodeDatagram(RealisticDatagram(1));
  std::vector<std::size_t> sampleOffsets;
  for (std::size_t off = 28; sampleOffsets.size() < 7;) {
    sampleOffsets.push_back(off);
    off += ((std::size_t{datagram[off + 4]} << 24) | (std::size_t{datagram[off + 5]} << 16) |
            (std::size_t{datagram[off + 6]} << 8) | datagram[off + 7]) +
           8;
  }
  std::uint32_t sequence = 1;
  auto round = [&] {
    for (int i = 0; i < 4096; i += 256) {
      for (int k = 0; k < 256; ++k) {
        ++sequence;
        for (std::size_t o : sampleOffsets) {
          SetU32(datagram, o + 8, sequence);
          SetU32(datagram, o + 20, sequence * 1000);
        }
        ::send(out, datagram.data(), datagram.size(), 0);
      }
      while (socket.ReceiveBatch() > 0)
        for (const reception::ReceivedDatagram& d : socket.Delivered()) {
          checker.ProcessPacket(d.data, d.size, d.sender);
          ++checked;
        }
    }
    checker.TakeInfos(pending);
    timeline.AddAll(pending);
    counters.FoldAll(pending);
    if (state.range(0) == 0) checker.ClearDebugList();
  };
  for (int i = 0; i < 3; ++i) round();  // warm-up
  std::uint64_t allocations = 0;
  std::uint64_t counted = 0;
  for (auto _ : state) {
    const std::uint64_t checkedBefore = checked;
    const std::uint64_t before = g_allocations.load();
    round();
    allocations += g_allocations.load() - before;
    counted += checked - checkedBefore;
  }
  ::close(out);
  state.counters["allocations_per_datagram"] =
      counted ? static_cast<double>(allocations) / static_cast<double>(counted) : 0.0;
  state.counters["datagrams"] = static_cast<double>(counted);
  if (counters.fail5 != 0) state.SkipWithError("datagrams were not all sequenced");
}
BENCHMARK(BM_ListenAllocationsPerDatagram)->ArgName("debug")->Arg(0)->Arg(1)->Iterations(20);

void BM_SendAllocationsPerDatagram(benchmark::State& state) {
  const auto profiles = dravik::sflowgen::Profiles();
  const dravik::sflowgen::Profile& profile = profiles[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(std::string(profile.name));
  dravik::sflowgen::ProfileGenerator generator(profile, 0);
  dravik::sflowgen::Outgoing out;
  for (std::uint64_t i = 0; i < dravik::sflowgen::ProfileGenerator::kRingDatagrams; ++i) generator.Next(out);
  constexpr std::uint64_t kDatagrams = 100000;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = g_allocations.load();
    for (std::uint64_t i = 0; i < kDatagrams; ++i) generator.Next(out);
    allocations += g_allocations.load() - before;
  }
  state.counters["allocations_per_datagram"] =
      static_cast<double>(allocations) / static_cast<double>(kDatagrams * state.iterations());
  state.counters["ns_per_datagram"] =
      benchmark::Counter(static_cast<double>(kDatagrams * state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SendAllocationsPerDatagram)->DenseRange(0, 12)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SendFleetAllocationsPerDatagram(benchmark::State& state) {
  constexpr std::size_t kExporters = 1000;
  std::vector<dravik::sflowgen::FleetGenerator::Member> members;
  std::vector<const dravik::sflowgen::Profile*> profiles;
  for (const auto& p : dravik::sflowgen::Profiles())
    if (!p.twoAgents) profiles.push_back(&p);
  for (std::size_t k = 0; k < kExporters; ++k) {
    const auto n = static_cast<std::uint8_t>(k % 250 + 1);
    members.push_back(
        {profiles[k % profiles.size()],
         profiles[k % profiles.size()]->ipv6Agent
             ? std::vector<std::uint8_t>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, n}
             : std::vector<std::uint8_t>{127, 0, static_cast<std::uint8_t>(k / 250), n}});
  }
  const std::int64_t liveBefore = g_live.load();
  dravik::sflowgen::FleetGenerator fleet(members, 0, 10);
  const std::int64_t made = g_live.load() - liveBefore;
  dravik::sflowgen::Outgoing out;
  for (std::uint64_t i = 0; i < 100 * kExporters; ++i) fleet.Next(out);  // every buffer at its largest
  constexpr std::uint64_t kDatagrams = 1'000'000;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = g_allocations.load();
    for (std::uint64_t i = 0; i < kDatagrams; ++i) fleet.Next(out);
    allocations += g_allocations.load() - before;
  }
  state.counters["allocations_per_datagram"] =
      static_cast<double>(allocations) / static_cast<double>(kDatagrams * state.iterations());
  state.counters["ns_per_datagram"] =
      benchmark::Counter(static_cast<double>(kDatagrams * state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // What the fleet holds: the kept cycles (one per profile) and each exporter's numbers.
  state.counters["fleet_MB"] = static_cast<double>(made) / 1e6;
  // Per exporter: what a fleet twice as large holds more, divided by the exporters added.
  std::vector<dravik::sflowgen::FleetGenerator::Member> twice = members;
  twice.insert(twice.end(), members.begin(), members.end());
  const std::int64_t twiceBefore = g_live.load();
  std::int64_t twiceMade = 0;
  {
    dravik::sflowgen::FleetGenerator larger(twice, 0, 10);
    twiceMade = g_live.load() - twiceBefore;
  }
  state.counters["bytes_per_exporter"] =
      static_cast<double>(twiceMade - made) / static_cast<double>(kExporters);
  state.counters["kept_cycles"] = static_cast<double>(profiles.size());
}
BENCHMARK(BM_SendFleetAllocationsPerDatagram)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
