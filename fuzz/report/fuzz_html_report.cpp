// Fuzz entry: the HTML report renderer. The input gives the 18 counters (any values, wrapped and
// negative ones included), the timeline's check results and every text of the report (split at NUL
// bytes: verdict, exporter and capture facts, senders, findings, health, markers, flow lines). Every
// text may come from the network, so the invariant is that none of them can add markup: the page
// has exactly as many '<' as the same report with every text that is not empty replaced by "x".

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/HtmlPageInput.h"
#include "report/HtmlReport.h"
#include "report/ReportModel.h"

namespace {

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;

  std::int32_t Int() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | (at < size ? data[at++] : 0);
    return static_cast<std::int32_t>(v);
  }
};

/// Builds the report; with plain set, every text is "x" instead of the input's.
dravik::THtmlReport Build(const std::uint8_t* data, std::size_t size, bool plain) {
  Input in{data, size};
  dravik::THtmlReport r;
  // Any of the six verdict levels, with the banner the report gives it.
  r.Level = dravik::HtmlVerdictLevelOf(
      static_cast<dravik::TVerdictLevel>(static_cast<std::uint32_t>(in.Int()) % 6));
  std::int32_t* counters[] = {
      &r.Counters.ok1,   &r.Counters.ok2,        &r.Counters.ok3,     &r.Counters.ok4,   &r.Counters.ok5,
      &r.Counters.ok6,   &r.Counters.ok7,        &r.Counters.ok8,     &r.Counters.fail1, &r.Counters.fail2,
      &r.Counters.fail3, &r.Counters.fail4,      &r.Counters.fail5,   &r.Counters.fail6, &r.Counters.fail7,
      &r.Counters.fail8, &r.Counters.allsamples, &r.Counters.allflows};
  for (std::int32_t* c : counters) *c = in.Int();
  // A few check results for the timeline, seconds apart as the input says.
  const std::int32_t results = std::min<std::int32_t>(static_cast<std::int32_t>(in.Int() & 0xFF), 64);
  std::int64_t unixMs = 1768471200000;
  for (std::int32_t i = 0; i < results; ++i) {
    dravik::TSFlowInfo info;
    const std::uint32_t bits = static_cast<std::uint32_t>(in.Int());
    info.VersionOk = bits & 1;
    info.SourceChanged = bits & 2;
    info.AgentIsIPv4 = bits & 4;
    info.Samples = bits >> 24;
    info.SupportedSamples = info.Samples / 2;
    info.SequencedSamples = info.SupportedSamples / 2;
    info.FlowRecords = bits >> 16 & 0xFF;
    info.RawHeaderFlows = info.FlowRecords / 2;
    info.IPFlows = info.RawHeaderFlows / 2;
    info.TcpUdpFlows = info.IPFlows / 2;
    unixMs += (bits >> 3 & 0x1FFF) * 1000;
    info.Timestamp = dravik::UnixMsToDateTime(unixMs);
    r.Timeline.Add(info);
  }
  r.CaptureTime = (in.Int() & 1) != 0;
  r.DebugAppendix = (in.Int() & 1) != 0;
  r.FlowLinesTotal = static_cast<std::uint32_t>(in.Int()) % 100000;

  dravik::fuzz::PageTexts texts(data, size, in.at, plain);
  auto text = [&] { return texts.Next(); };
  r.VerdictTitle = text();
  r.VerdictText = text();
  r.Version = text();
  for (std::size_t i = 0; i < r.LossCauses.size(); ++i) r.LossCauses[i] = {text(), (i & 1) != 0, text()};
  for (std::size_t i = 0; i < std::min<std::size_t>(texts.Count(), 40); ++i) {
    switch (i % 8) {
      case 0:
        r.Exporter.emplace_back(text(), text());
        break;
      case 1:
        r.Checked.emplace_back(text(), text());
        break;
      case 2:
        r.Senders.push_back({text(), i});
        break;
      case 3: {
        dravik::THtmlFinding f;
        f.Rule = static_cast<int>(i % 9);
        f.Title = text();
        f.Details = {text(), text()};
        f.Advice = text();
        f.Evidence = {text()};
        r.Findings.push_back(std::move(f));
        break;
      }
      case 4:
        r.Health.push_back(text());
        break;
      case 5:
        r.Markers.push_back({unixMs - static_cast<std::int64_t>(i) * 1000, text()});
        break;
      default:
        r.FlowLines.push_back(text());
        break;
    }
  }
  r.OtherSenders = texts.Count() % 3 == 0 ? 0 : texts.Count();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return -1;
  const std::string page = dravik::RenderHtmlReport(Build(data, size, false));
  const std::string plain = dravik::RenderHtmlReport(Build(data, size, true));
  dravik::fuzz::RequireNoAddedMarkup(page, plain);
  return 0;
}
