// ProcessPacket in the steady state, with the lists drained as the window's tally drains them.
//
// Debug-list growth is included: the checker appends every debug line to its bounded list, which,
// once it holds its cap of lines, drops the oldest line for each new one.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "checker/sfdecode.h"
#include "collect/Tally.h"
#include "sflowgen/SFlowBuilder.h"

namespace {

using namespace dravik;
using namespace dravik::sflowgen;

constexpr int kTallyEvery = 4096;  // datagrams between two drains of Infos

/// Drains the checker's results every kTallyEvery datagrams, as the window's tally does.
struct PeriodicTally {
  TRuleCounters counters;
  std::vector<TSFlowInfo> pending;
  int sinceTally = 0;
  void After(TSFlowThread& checker) {
    if (++sinceTally == kTallyEvery) Fold(checker);
  }
  void Fold(TSFlowThread& checker) {
    checker.TakeInfos(pending);
    counters.FoldAll(pending);
    sinceTally = 0;
  }
};

/// n distinct dotted sender addresses a.(b+i/65536).x.y.
std::vector<std::string> DistinctSenders(int n, int a, int b) {
  std::vector<std::string> senders;
  for (int i = 0; i < n; ++i)
    senders.push_back(std::to_string(a) + "." + std::to_string(b + i / 65536) + "." +
                      std::to_string((i / 256) % 256) + "." + std::to_string(i % 256));
  return senders;
}

/// A realistic datagram whose seven sequence numbers and pools are patched before every check,
/// so that every sample is sequenced and every record walked.
struct AscendingDatagram {
  Bytes bytes;
  std::vector<std::size_t> sequenceOffsets;
  std::vector<std::size_t> poolOffsets;
  std::uint32_t sequence = 1;

  AscendingDatagram() {
    bytes = EncodeDatagram(RealisticDatagram(1));
    std::size_t off = 28;
    for (int i = 0; i < 7; ++i) {
      sequenceOffsets.push_back(off + 8);
      poolOffsets.push_back(off + 20);
      std::uint32_t len = (std::uint32_t{bytes[off + 4]} << 24) | (bytes[off + 5] << 16) |
                          (bytes[off + 6] << 8) | bytes[off + 7];
      off += len + 8;
    }
  }
  void Next() {
    ++sequence;
    for (auto o : sequenceOffsets) SetU32(bytes, o, sequence);
    for (auto o : poolOffsets) SetU32(bytes, o, sequence * 1000);
  }
};

void BM_RealisticDatagram(benchmark::State& state) {
  TSFlowThread checker;
  PeriodicTally tally;
  TRuleCounters& counters = tally.counters;
  AscendingDatagram d;
  for (auto _ : state) {
    d.Next();
    checker.ProcessPacket(d.bytes.data(), d.bytes.size(), "192.0.2.1");
    tally.After(checker);
  }
  tally.Fold(checker);
  if (counters.ok8 == 0 || counters.fail5 != 0) state.SkipWithError("datagrams were not fully checked");
  state.counters["flows_per_datagram"] =
      benchmark::Counter(static_cast<double>(counters.ok8) / static_cast<double>(state.iterations()));
  state.counters["datagram_bytes"] = static_cast<double>(d.bytes.size());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(d.bytes.size()));
}
BENCHMARK(BM_RealisticDatagram);

/// Datagrams that end early: version 4, an IPv6 agent, and a second sender while the first one
/// is remembered.
void BM_EarlyFailure(benchmark::State& state) {
  TSFlowThread checker;
  PeriodicTally tally;
  DatagramSpec spec = RealisticDatagram(1);
  const char* sender = "192.0.2.1";
  switch (state.range(0)) {
    case 0:
      spec.version = 4;
      state.SetLabel("version 4");
      break;
    case 1:
      spec.agentType = 2;
      state.SetLabel("IPv6 agent");
      break;
    default: {
      Bytes first = EncodeDatagram(spec);
      checker.ProcessPacket(first.data(), first.size(), "192.0.2.1");
      sender = "192.0.2.99";
      state.SetLabel("second sender");
    }
  }
  Bytes bytes = EncodeDatagram(spec);
  for (auto _ : state) {
    checker.ProcessPacket(bytes.data(), bytes.size(), sender);
    tally.After(checker);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EarlyFailure)->Arg(0)->Arg(1)->Arg(2);

/// The cost of counting senders: version-4 datagrams (only the sender count and one debug line)
/// from 1, 100 or 100,000 distinct senders in turn.
void BM_DistinctSenders(benchmark::State& state) {
  TSFlowThread checker;
  PeriodicTally tally;
  DatagramSpec spec;
  spec.version = 4;
  Bytes bytes = EncodeDatagram(spec);
  const std::vector<std::string> senders = DistinctSenders(static_cast<int>(state.range(0)), 10, 0);
  std::size_t next = 0;
  for (auto _ : state) {
    checker.ProcessPacket(bytes.data(), bytes.size(), senders[next]);
    if (++next == senders.size()) next = 0;
    tally.After(checker);
  }
  state.counters["senders"] = static_cast<double>(checker.IPs().Size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DistinctSenders)->Arg(1)->Arg(100)->Arg(100000);

/// A flood of spoofed senders beside the real exporter: realistic datagrams from the exporter
/// alternate with copies from n other senders in turn (those fail the source rule). The cost per
/// datagram must not grow with n.
void BM_SpoofedSenderFlood(benchmark::State& state) {
  TSFlowThread checker;
  PeriodicTally tally;
  TRuleCounters& counters = tally.counters;
  AscendingDatagram d;
  const std::vector<std::string> senders = DistinctSenders(static_cast<int>(state.range(0)), 172, 16);
  std::size_t next = 0;
  bool fromExporter = true;
  for (auto _ : state) {
    if (fromExporter) {
      d.Next();
      checker.ProcessPacket(d.bytes.data(), d.bytes.size(), "192.0.2.1");
    } else {
      checker.ProcessPacket(d.bytes.data(), d.bytes.size(), senders[next]);
      if (++next == senders.size()) next = 0;
    }
    fromExporter = !fromExporter;
    tally.After(checker);
  }
  tally.Fold(checker);
  if (counters.fail5 != 0) state.SkipWithError("exporter datagrams were not all sequenced");
  state.counters["senders"] = static_cast<double>(checker.IPs().Size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpoofedSenderFlood)->Arg(1)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
