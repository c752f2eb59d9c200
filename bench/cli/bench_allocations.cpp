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
#include <pcap/dlt.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <vector>

#include "AllocationCounter.h"
#include "checker/sfdecode.h"
#include "cli/CheckCommand.h"
#include "collect/Tally.h"
#include "collect/Timeline.h"
#include "reception/UdpSocket.h"
#include "sflowgen/Profiles.h"
#include "testsupport/CaptureBuilder.h"
#include "testsupport/PacedSender.h"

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
  const std::uint64_t before = bench::Allocations();
  if (cli::RunCheck(options, report, err) != cli::kAllPassed) std::abort();
  return bench::Allocations() - before;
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
  const NumberedDatagram numbered;
  Bytes datagram = numbered.Model();
  std::uint32_t sequence = 1;
  auto round = [&] {
    for (int i = 0; i < 4096; i += 256) {
      for (int k = 0; k < 256; ++k) {
        numbered.Number(datagram, ++sequence);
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
    const std::uint64_t before = bench::Allocations();
    round();
    allocations += bench::Allocations() - before;
    counted += checked - checkedBefore;
  }
  ::close(out);
  state.counters["allocations_per_datagram"] =
      counted ? static_cast<double>(allocations) / static_cast<double>(counted) : 0.0;
  state.counters["datagrams"] = static_cast<double>(counted);
  if (counters.fail5 != 0) state.SkipWithError("datagrams were not all sequenced");
}
BENCHMARK(BM_ListenAllocationsPerDatagram)->ArgName("debug")->Arg(0)->Arg(1)->Iterations(20);

/// Makes `datagrams` datagrams with `next` per iteration, once warmed up: the allocations and the
/// time per datagram.
template <typename Next>
void MeasureSending(benchmark::State& state, std::uint64_t datagrams, Next next) {
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = bench::Allocations();
    for (std::uint64_t i = 0; i < datagrams; ++i) next();
    allocations += bench::Allocations() - before;
  }
  const auto made = static_cast<double>(datagrams * state.iterations());
  state.counters["allocations_per_datagram"] = static_cast<double>(allocations) / made;
  state.counters["ns_per_datagram"] =
      benchmark::Counter(made, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SendAllocationsPerDatagram(benchmark::State& state) {
  const auto profiles = dravik::sflowgen::Profiles();
  const dravik::sflowgen::Profile& profile = profiles[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(std::string(profile.name));
  dravik::sflowgen::ProfileGenerator generator(profile, 0);
  dravik::sflowgen::Outgoing out;
  for (std::uint64_t i = 0; i < dravik::sflowgen::ProfileGenerator::kRingDatagrams; ++i) generator.Next(out);
  MeasureSending(state, 100000, [&] { generator.Next(out); });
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
  const std::int64_t liveBefore = bench::LiveBytes();
  dravik::sflowgen::FleetGenerator fleet(members, 0, 10);
  const std::int64_t made = bench::LiveBytes() - liveBefore;
  dravik::sflowgen::Outgoing out;
  for (std::uint64_t i = 0; i < 100 * kExporters; ++i) fleet.Next(out);  // every buffer at its largest
  MeasureSending(state, 1'000'000, [&] { fleet.Next(out); });
  // What the fleet holds: the kept cycles (one per profile) and each exporter's numbers.
  state.counters["fleet_MB"] = static_cast<double>(made) / 1e6;
  // Per exporter: what a fleet twice as large holds more, divided by the exporters added.
  std::vector<dravik::sflowgen::FleetGenerator::Member> twice = members;
  twice.insert(twice.end(), members.begin(), members.end());
  const std::int64_t twiceBefore = bench::LiveBytes();
  std::int64_t twiceMade = 0;
  {
    dravik::sflowgen::FleetGenerator larger(twice, 0, 10);
    twiceMade = bench::LiveBytes() - twiceBefore;
  }
  state.counters["bytes_per_exporter"] =
      static_cast<double>(twiceMade - made) / static_cast<double>(kExporters);
  state.counters["kept_cycles"] = static_cast<double>(profiles.size());
}
BENCHMARK(BM_SendFleetAllocationsPerDatagram)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
