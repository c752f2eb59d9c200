// Rendering the HTML report of a long run: the report of a one-hour live run (wall-time timeline of
// 3600 s, 5-second buckets) and of a large capture with every rule failing (the most buckets and
// strips a timeline draws), each with a full flow list, many senders, findings and evidence.
// Counters show the page's size in bytes.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "environment/DateTime.h"
#include "report/HtmlReport.h"

namespace {

using namespace dravik;

constexpr std::int64_t kStartMs = 1797242400000;  // 2026-12-14 10:00:00 UTC

/// A run of `seconds` at `perSecond` datagrams, every `failEvery`-th failing one rule in turn.
THtmlReport LongRunReport(int seconds, int perSecond, int failEvery) {
  THtmlReport r;
  r.Level = THtmlVerdictLevel::UsableWithLosses;
  r.VerdictTitle = "usable, with losses";
  r.VerdictText = "181 of 496 flow records (36%) would be used";
  r.Version = "V1.1.2";
  r.CaptureTime = false;
  r.Exporter = {{"Sender", "192.0.2.7"}, {"Agent address", "192.0.2.1"}, {"Sub-agents", "0, 1"}};
  r.Checked = {{"Live", "0.0.0.0 port 6343, 3600 s"}};
  int n = 0;
  for (int s = 0; s < seconds; ++s) {
    for (int k = 0; k < perSecond; ++k, ++n) {
      TSFlowInfo info;
      info.Timestamp = UnixMsToDateTime(kStartMs + s * 1000 + k * (1000 / perSecond));
      info.VersionOk = true;
      info.AgentIsIPv4 = true;
      info.Samples = info.SupportedSamples = info.SequencedSamples = 7;
      info.FlowRecords = info.RawHeaderFlows = info.IPFlows = info.TcpUdpFlows = 7;
      if (n % failEvery == 0) {
        switch ((n / failEvery) % 6) {
          case 0:
            info.VersionOk = false;
            break;
          case 1:
            info.SourceChanged = true;
            break;
          case 2:
            info.SupportedSamples = info.SequencedSamples = 6;
            info.FlowRecords = info.RawHeaderFlows = 6;
            info.IPFlows = info.TcpUdpFlows = 6;
            break;
          case 3:
            info.SequencedSamples = 5;
            info.FlowRecords = info.RawHeaderFlows = info.IPFlows = 5;
            info.TcpUdpFlows = 5;
            break;
          case 4:
            info.RawHeaderFlows = 3;
            info.IPFlows = 2;
            info.TcpUdpFlows = 2;
            break;
          default:
            info.TcpUdpFlows = 4;
            break;
        }
      }
      r.Timeline.Add(info);
      r.Counters.Fold(info);
    }
  }
  for (int i = 0; i < 64; ++i) r.Senders.push_back({"198.51.100." + std::to_string(i), 1000u + i});
  for (int rule = 1; rule <= 8; ++rule) {
    r.LossCauses[rule - 1] = {"source id type 2 (VLAN data source) in every flow sample", rule == 4,
                              rule == 4 ? "harmless (costs no flows)" : ""};
    THtmlFinding f{rule, "rule " + std::to_string(rule) + ": something the exporter does", {}, "", {}};
    f.Details = {"seen: source id type 2 (VLAN data source)", "Veltrix skips these samples",
                 "first seen 10:00:01 from 192.0.2.7, packet 12"};
    f.Advice = "configure the sFlow agent to sample per interface (ifIndex data sources)";
    for (std::size_t i = 0; i < kHtmlReportEvidenceLines; ++i)
      f.Evidence.push_back("10:00:01,192.0.2.7,1,3,2,00000000/000003E8,17");
    r.Findings.push_back(f);
    r.Markers.push_back({kStartMs + rule * 300000, "first seen: rule " + std::to_string(rule)});
  }
  r.Health = {"datagrams lost on the way: 12 (gaps in the datagram sequence of agent 192.0.2.1/0)",
              "sampling rate 1 in 1000 on every source"};
  for (std::size_t i = 0; i < kHtmlReportFlowLines; ++i)
    r.FlowLines.push_back("10.1.2.3:51000->10.4.5.6:80 P:6 IF/OF:3/7 14:22:05 45000");
  r.FlowLinesTotal = 1000;
  r.DebugAppendix = true;
  return r;
}

void Render(benchmark::State& state, const THtmlReport& report) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string html = RenderHtmlReport(report);
    bytes = html.size();
    benchmark::DoNotOptimize(html.data());
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
  state.counters["buckets"] = static_cast<double>(report.Timeline.Buckets().size());
}

void BM_RenderOneHourLiveRun(benchmark::State& state) {
  static const THtmlReport report = LongRunReport(3600, 100, 997);
  Render(state, report);
}
BENCHMARK(BM_RenderOneHourLiveRun)->Unit(benchmark::kMillisecond);

// A 400 MB capture holds some 290,000 datagrams of 1,400 bytes; here spread over 15 minutes, so the
// timeline keeps one bucket a second, the most it ever keeps.
void BM_RenderLargeCapture(benchmark::State& state) {
  static const THtmlReport report = LongRunReport(900, 322, 7);
  Render(state, report);
}
BENCHMARK(BM_RenderLargeCapture)->Unit(benchmark::kMillisecond);

// Rendering and writing the file through the atomic text file writer, as --report does.
void BM_RenderAndWriteOneHourLiveRun(benchmark::State& state) {
  static const THtmlReport report = LongRunReport(3600, 100, 997);
  const std::string path = "/tmp/dravik_bench_report.html";
  for (auto _ : state) {
    SaveHtmlReport(path, report);
  }
  std::remove(path.c_str());
}
BENCHMARK(BM_RenderAndWriteOneHourLiveRun)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
