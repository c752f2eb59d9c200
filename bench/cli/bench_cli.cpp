// Replay throughput of dravik-cli check's parts: decapsulation, capture reading, and the whole
// check on a capture of realistic datagrams (7 flow samples of one raw packet header each,
// TCP/UDP, some VLAN-tagged, about 1,400 bytes). The whole-process figure over a 400 MB capture is
// measured by replay-throughput.sh beside this file.

#include <benchmark/benchmark.h>
#include <pcap/dlt.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "cli/CheckCommand.h"
#include "reception/CaptureReader.h"
#include "reception/Decapsulate.h"
#include "testsupport/CaptureBuilder.h"

namespace {

using namespace dravik;
using namespace dravik::test;
namespace fs = std::filesystem;

constexpr int kDatagrams = 20000;  // about 30 MB

Bytes RealisticFrame(std::uint32_t seq) {
  return WithEthernet(
      0x0800,
      UdpOverIPv4({192, 0, 2, 10}, {192, 0, 2, 1}, 50000, 6343, EncodeDatagram(RealisticDatagram(seq))),
      {0x8100});
}

/// A capture of kDatagrams realistic datagrams in the temporary folder, written once.
const std::string& BenchCapture() {
  static const std::string path = [] {
    std::string p =
        (fs::temp_directory_path() / ("dravik-bench-cli-" + std::to_string(::getpid()) + ".pcap")).string();
    PcapFileWriter w(p, DLT_EN10MB);
    for (int i = 1; i <= kDatagrams; ++i) w.Write(1768471200LL * 1000000 + i * 100, RealisticFrame(i));
    w.Close();
    std::atexit([] { fs::remove(BenchCapture()); });
    return p;
  }();
  return path;
}

void BM_Decapsulate(benchmark::State& state) {
  Bytes frame = RealisticFrame(1);
  for (auto _ : state) {
    auto r =
        reception::Decapsulate(reception::LinkType::Ethernet, frame.data(), frame.size(), frame.size(), 6343);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Decapsulate);

void BM_ReadCapture(benchmark::State& state) {
  const std::string& path = BenchCapture();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    reception::CaptureReader reader(path);
    reception::CapturedPacket packet;
    while (reader.Next(packet)) {
      auto r = reception::Decapsulate(reader.Link(), packet.data, packet.captured, packet.wireLength, 6343);
      benchmark::DoNotOptimize(r);
      bytes += packet.captured;
    }
  }
  state.SetItemsProcessed(state.iterations() * kDatagrams);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ReadCapture)->Unit(benchmark::kMillisecond);

void BM_CheckCapture(benchmark::State& state) {
  const std::string& path = BenchCapture();
  fs::path out = fs::temp_directory_path() / ("dravik-bench-cli-out-" + std::to_string(::getpid()));
  fs::create_directories(out);
  cli::CheckOptions options;
  options.capturePath = path;
  options.outputDir = out.string();
  options.debug = state.range(0) != 0;
  options.timeFormatter = FixedTimeFormatter();
  for (auto _ : state) {
    std::ostringstream report, err;
    if (cli::RunCheck(options, report, err) != cli::kAllPassed) state.SkipWithError(err.str().c_str());
  }
  state.counters["datagrams/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kDatagrams, benchmark::Counter::kIsRate);
  fs::remove_all(out);
}
BENCHMARK(BM_CheckCapture)->ArgName("debug")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
