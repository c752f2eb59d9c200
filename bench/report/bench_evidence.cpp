// The HTML report of a check with --debug at the size where looking evidence up once went
// quadratic: 200,000 datagrams whose failures take 600 distinct values per cause (sample formats,
// record formats, Ethernet types and further senders), so that every cause has 64 findings of its
// own and an "other values" finding, and the debug list holds over half a million lines. The checker
// tags each debug line with its finding; the report must take time linear in the lines kept.
// The counter shows the lines the report looked through.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "checker/sfdecode.h"
#include "collect/Tally.h"
#include "report/HtmlReport.h"
#include "report/ReportModel.h"
#include "sflowgen/SFlowBuilder.h"

namespace {

using namespace dravik;
using namespace dravik::sflowgen;

constexpr int kDatagrams = 200000;
constexpr std::uint32_t kValuesPerCause = 600;

struct CheckedRun {
  TSFlowThread checker{[] { return UnixMsToDateTime(1768471200000); }, FixedTimeFormatter()};
  TRuleCounters counters;
  TReportModel model;

  CheckedRun() {
    checker.AddDebugHeader();
    std::vector<TSFlowInfo> pending;
    for (int i = 0; i < kDatagrams; ++i) {
      const std::uint32_t value = static_cast<std::uint32_t>(i) % kValuesPerCause;
      const auto sequence = static_cast<std::uint32_t>(i + 1);
      DatagramSpec d;
      SampleSpec other;  // an unknown sample format
      other.format = 1000 + value;
      other.body = Bytes(8, 0);
      SampleSpec record;  // a flow sample with an unknown record format and no raw header
      record.sourceId = 1;
      record.sequence = sequence;
      record.pool = sequence * 10;
      record.records.push_back({1000 + value, Bytes(8, 0), std::nullopt, 1});
      PacketSpec packet;  // a raw header whose Ethernet type is not IPv4
      packet.etherType = static_cast<std::uint16_t>(0x9000 + value);
      SampleSpec ether;
      ether.sourceId = 2;
      ether.sequence = sequence;
      ether.pool = sequence * 10;
      ether.records.push_back(RawHeaderRecord(packet));
      d.samples = {other, record, ether};
      const Bytes bytes = EncodeDatagram(d);
      // Every fifth datagram comes from one of 600 further senders.
      const std::string sender =
          i % 5 == 4 ? "10.9." + std::to_string(value / 256) + "." + std::to_string(value % 256)
                     : "192.0.2.1";
      checker.ProcessPacket(bytes.data(), bytes.size(), sender);
      if (i % 4096 == 0) {
        checker.TakeInfos(pending);
        counters.FoldAll(pending);
      }
    }
    checker.TakeInfos(pending);
    counters.FoldAll(pending);
    model.SetResults(counters, checker.IPs(), checker.SourceIP(), checker.Findings(), checker.Health());
    model.DebugLines = &checker.DebugList();
  }
};

void BM_HtmlReportWithEvidence(benchmark::State& state) {
  static CheckedRun run;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string page = RenderHtmlReport(run.model, {"bench", true});
    bytes = page.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["findings"] = static_cast<double>(run.model.Findings.size());
  state.counters["debug_lines"] = static_cast<double>(run.checker.DebugList().Count());
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HtmlReportWithEvidence)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
