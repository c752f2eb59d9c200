// Fuzz entry: the fleet HTML page. The input gives the page's switches (live or capture sources,
// times, how many exporters are shown whole), a few exporters (verdict level, counts) and every text
// their models carry (split at NUL bytes: addresses, capture name, interface, notes, verdict,
// findings, agents, health, senders), as a merge of documents from other hosts may hand them over.
// The invariant is that no text can add markup: the page has exactly as many '<' and '>' as the same
// fleet with every text that is not empty replaced by "x".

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
  const std::uint8_t switches = byte();
  const std::size_t exporters = byte() % 6;
  std::vector<std::uint8_t> levels, counts;
  for (std::size_t i = 0; i < exporters; ++i) {
    levels.push_back(byte() % 6);
    counts.push_back(byte());
  }
  dravik::fuzz::PageTexts texts(data, size, at, plain);
  auto text = [&] { return texts.Next(); };
  // A live source (an interface and address as a merged document names them) or a capture.
  auto source = [&](dravik::TCheckSource& s, bool live) {
    if (live) {
      s.SourceKind = dravik::TCheckSource::Kind::Live;
      s.Interface = text();
      s.Address = text();
      s.DurationSeconds = 60;
    } else {
      s.CaptureFile = text();
      s.LinkName = text();
      s.FirstPacket = 1;
      s.LastPacket = 9;
    }
    s.Notes = {text()};
  };
  source(b.fleet.Source, switches & 1);
  if (switches & 2) {
    b.fleet.Start = 46000.5;
    b.fleet.End = 46000.75;
  }
  b.fleet.OtherExporters = counts.empty() ? 0 : counts[0];
  b.fleet.OtherExportersAtLeast = (switches & 4) != 0;
  b.fleet.OtherExportersDatagrams = b.fleet.OtherExporters * 3;
  for (std::size_t i = 0; i < exporters; ++i) {
    dravik::TReportModel& m = b.models.emplace_back();
    source(m.Source, (counts[i] & 1) != 0);
    m.Source.Datagrams = counts[i];
    if (switches & 2) {
      m.Start = 46000.5;
      m.End = 46000.75;
    }
    m.Verdict.Level = static_cast<dravik::TVerdictLevel>(levels[i]);
    m.Verdict.LevelName = text();
    m.Verdict.Text = text();
    m.Packets.Sampled = m.Packets.Shown = counts[i];
    m.Packets.ToFlows = counts[i] / 2;
    m.RememberedSource = text();
    m.Senders.push_back({m.RememberedSource, counts[i]});  // the sender rule 2 remembered
    m.Health.Lines = {text()};
    for (std::size_t a = 0; a < counts[i] % 4; ++a) {
      dravik::TAgentHealth agent;
      agent.Agent = text();
      agent.SubAgent = static_cast<std::uint32_t>(a % 2);
      m.Health.Agents.push_back(std::move(agent));
    }
    m.Health.OtherAgentDatagrams = counts[i] % 5;
    m.Senders.push_back({text(), counts[i] / 3u});  // another sender than the one remembered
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
  // How many exporters are shown whole: none, some or all.
  const dravik::TFleetHtmlOptions options{"V1.1.2", false, size > 0 ? data[0] >> 4 : 2u};
  const std::string page = dravik::RenderFleetHtmlReport(real.fleet, options);
  const std::string plainPage = dravik::RenderFleetHtmlReport(plain.fleet, options);
  dravik::fuzz::RequireNoAddedMarkup(page, plainPage);
  return 0;
}
