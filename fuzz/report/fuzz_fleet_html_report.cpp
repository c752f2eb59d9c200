// Fuzz entry: the fleet HTML page. The input gives a few exporters (verdict level, counts) and every
// text their models carry (split at NUL bytes: addresses, capture name, notes, verdict, findings,
// health, senders), as a merge of documents from other hosts may hand them over. The invariant is
// that no text can add markup: the page has exactly as many '<' and '>' as the same fleet with every
// text that is not empty replaced by "x".

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "common/HtmlPageInput.h"
#include "report/FleetHtmlReport.h"

namespace {

struct Built {
  std::deque<dravik::TReportModel> models;
  dravik::TFleetReport fleet;
};

void Build(const std::uint8_t* data, std::size_t size, bool plain, Built& b) {
  std::size_t at = 0;
  auto byte = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
  const std::size_t exporters = byte() % 6;
  std::vector<std::uint8_t> levels, counts;
  for (std::size_t i = 0; i < exporters; ++i) {
    levels.push_back(byte() % 6);
    counts.push_back(byte());
  }
  dravik::fuzz::PageTexts texts(data, size, at, plain);
  auto text = [&] { return texts.Next(); };
  b.fleet.Source.CaptureFile = text();
  b.fleet.Source.Notes = {text()};
  b.fleet.OtherExporters = counts.empty() ? 0 : counts[0];
  b.fleet.OtherExportersDatagrams = b.fleet.OtherExporters * 3;
  for (std::size_t i = 0; i < exporters; ++i) {
    dravik::TReportModel& m = b.models.emplace_back();
    m.Source.CaptureFile = text();
    m.Source.Datagrams = counts[i];
    m.Source.Notes = {text()};
    m.Verdict.Level = static_cast<dravik::TVerdictLevel>(levels[i]);
    m.Verdict.LevelName = text();
    m.Verdict.Text = text();
    m.Packets.Sampled = m.Packets.Shown = counts[i];
    m.Packets.ToFlows = counts[i] / 2;
    m.RememberedSource = text();
    m.Senders.push_back({m.RememberedSource, counts[i]});  // the sender rule 2 remembered
    m.Health.Lines = {text()};
    for (std::size_t f = 0; f < counts[i] % 3; ++f) {
      dravik::TFinding finding;
      finding.Rule = static_cast<int>(counts[i] % 9);
      finding.Count = counts[i];
      finding.Value = text();
      finding.Meaning = text();
      finding.Advice = text();
      finding.FirstSender = text();
      finding.FirstSeen = 46000;
      m.Findings.push_back(std::move(finding));
    }
    b.fleet.Exporters.push_back({text(), &m});
  }
  // Counted, not ordered: ordering ties by address would set the real and plain fleets apart.
  for (const dravik::TFleetExporter& e : b.fleet.Exporters)
    ++b.fleet.LevelCounts[static_cast<std::size_t>(e.Model->Verdict.Level)];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return -1;
  Built real, plain;
  Build(data, size, false, real);
  Build(data, size, true, plain);
  const dravik::TFleetHtmlOptions options{"V1.1.2", false, 2};
  const std::string page = dravik::RenderFleetHtmlReport(real.fleet, options);
  const std::string plainPage = dravik::RenderFleetHtmlReport(plain.fleet, options);
  dravik::fuzz::RequireNoAddedMarkup(page, plainPage);
  return 0;
}
