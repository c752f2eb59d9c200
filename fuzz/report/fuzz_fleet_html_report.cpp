// Fuzz entry: the fleet HTML page. The input gives a few exporters (verdict level, counts) and every
// text their models carry (split at NUL bytes: addresses, capture name, notes, verdict, findings,
// health, senders), as a merge of documents from other hosts may hand them over. The invariant is
// that no text can add markup: the page has exactly as many '<' and '>' as the same fleet with every
// text that is not empty replaced by "x".

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "common/CheckerInvariants.h"
#include "report/FleetHtmlReport.h"

namespace {

using dravik::fuzz::Require;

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
  std::vector<std::string> texts;
  for (std::size_t start = at; start <= size;) {
    const void* nul = start < size ? std::memchr(data + start, 0, size - start) : nullptr;
    const std::size_t end =
        nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - data) : size;
    texts.emplace_back(reinterpret_cast<const char*>(data) + start, end - start);
    start = end + 1;
  }
  std::size_t next = 0;
  auto text = [&]() -> std::string {
    if (texts.empty()) return plain ? "x" : "";
    const std::string& t = texts[next++ % texts.size()];
    return plain && !t.empty() ? "x" : t;
  };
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

std::size_t Count(const std::string& page, char c) {
  return static_cast<std::size_t>(std::count(page.begin(), page.end(), c));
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
  Require(Count(page, '<') == Count(plainPage, '<'), "no text adds markup to the fleet page");
  Require(Count(page, '>') == Count(plainPage, '>'), "no text closes markup on the fleet page");
  Require(page.find("<script") == std::string::npos, "the fleet page has no script");
  return 0;
}
