#include "report/FleetTextReport.h"

#include <algorithm>
#include <array>
#include <ostream>

#include "base/Plural.h"
#include "base/Utf8.h"
#include "environment/DisplayText.h"
#include "report/TextReport.h"

namespace dravik {

namespace {

constexpr std::size_t kMinTableWidth = 60;
constexpr const char* kEllipsis = "\xE2\x80\xA6";
// The levels in the order the summary line names them.
constexpr TVerdictLevel kSummaryLevels[] = {
    TVerdictLevel::Compatible,       TVerdictLevel::CompatibleForFlows,
    TVerdictLevel::UsableWithLosses, TVerdictLevel::NotUsable,
    TVerdictLevel::NoData,           TVerdictLevel::Incomplete};

/// Characters (code points) of UTF-8 text: the columns it takes on a terminal.
std::size_t Columns(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size(); at += DecodeUtf8(text, at).length) ++n;
  return n;
}

/// text cut to at most width columns, ending in "…" when cut.
std::string Fit(std::string_view text, std::size_t width) {
  if (Columns(text) <= width) return std::string(text);
  if (width == 0) return {};
  std::size_t at = 0;
  for (std::size_t n = 0; n + 1 < width && at < text.size(); ++n) at += DecodeUtf8(text, at).length;
  return std::string(text.substr(0, at)) + kEllipsis;
}

/// text padded with spaces to width columns (cut first when longer), left or right aligned.
std::string Pad(std::string_view text, std::size_t width, bool right = false) {
  std::string cell = Fit(text, width);
  const std::string fill(width - Columns(cell), ' ');
  return right ? fill + cell : cell + fill;
}

std::string RightTrimmed(std::string line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

/// "3 not usable, 1 usable with losses" of exporters [from, end) of the table.
std::string LevelsOf(const TFleetReport& fleet, std::size_t from) {
  std::array<std::size_t, 6> counts{};
  for (std::size_t i = from; i < fleet.Exporters.size(); ++i)
    ++counts[static_cast<std::size_t>(fleet.Exporters[i].Model->Verdict.Level)];
  std::string text;
  // Worst first, as the table is ordered.
  std::vector<TVerdictLevel> levels(std::begin(kSummaryLevels), std::end(kSummaryLevels));
  std::sort(levels.begin(), levels.end(),
            [](TVerdictLevel a, TVerdictLevel b) { return FleetSeverity(a) < FleetSeverity(b); });
  for (TVerdictLevel level : levels) {
    const std::size_t n = counts[static_cast<std::size_t>(level)];
    if (n != 0) text += (text.empty() ? "" : ", ") + std::to_string(n) + " " + VerdictLevelName(level);
  }
  return text;
}

}  // namespace

std::string FleetSummaryText(const TFleetReport& fleet) {
  std::string text;
  for (TVerdictLevel level : kSummaryLevels) {
    const std::size_t n = fleet.Count(level);
    // The four levels of a judged exporter are always named; no data and incomplete only when seen.
    if (n == 0 && (level == TVerdictLevel::NoData || level == TVerdictLevel::Incomplete)) continue;
    text += (text.empty() ? "" : ", ") + std::to_string(n) + " " + VerdictLevelName(level);
  }
  return text;
}

std::string VeltrixShareText(const TSampledPackets& p) {
  if (p.Showable() == 0) return "-";
  const std::uint64_t percent = p.ToFlowsPercent();
  if (percent == 0 && p.ShownToFlows() > 0) return "<1%";
  return std::to_string(percent) + "%";
}

std::string TopFindingText(const TReportModel& model) {
  if (model.Findings.empty()) return {};
  const TFinding& f = model.Findings.front();
  return (f.Rule == 0 ? std::string("not decodable") : "rule " + std::to_string(f.Rule)) + ": " + f.Value;
}

std::vector<std::string> FleetTableLines(const TFleetReport& fleet, const TFleetTableLayout& layout) {
  const std::size_t width = std::max(layout.Width, kMinTableWidth);
  const std::size_t rows = std::min(layout.MaxRows, fleet.Exporters.size());
  // The exporter column is as wide as its longest address shown, within bounds, so IPv4 fleets keep
  // room for the finding and an IPv6 address (up to 39 characters, more with a scope) stays whole.
  std::size_t addressWidth = 8;
  std::size_t datagramsWidth = 9;
  for (std::size_t i = 0; i < rows; ++i) {
    const TFleetExporter& e = fleet.Exporters[i];
    addressWidth = std::max(addressWidth, Columns(EscapeControlBytes(e.Address)));
    datagramsWidth = std::max(datagramsWidth, std::to_string(e.Model->Source.Datagrams).size());
  }
  addressWidth = std::min<std::size_t>(addressWidth, 39);
  constexpr std::size_t kVerdictWidth = 20, kShareWidth = 12, kGap = 2;
  const std::size_t fixed = addressWidth + datagramsWidth + kVerdictWidth + kShareWidth + 4 * kGap;
  const std::size_t findingWidth = width > fixed + 10 ? width - fixed : 10;
  const std::string gap(kGap, ' ');

  auto row = [&](std::string_view address, std::string_view datagrams, std::string_view verdict,
                 std::string_view share, std::string_view finding) {
    return RightTrimmed(Pad(address, addressWidth) + gap + Pad(datagrams, datagramsWidth, true) + gap +
                        Pad(verdict, kVerdictWidth) + gap + Pad(share, kShareWidth, true) + gap +
                        Fit(finding, findingWidth));
  };

  std::vector<std::string> lines;
  lines.push_back(row("Exporter", "Datagrams", "Verdict", "Veltrix gets", "Top finding"));
  for (std::size_t i = 0; i < rows; ++i) {
    const TFleetExporter& e = fleet.Exporters[i];
    const TReportModel& m = *e.Model;
    lines.push_back(row(EscapeControlBytes(e.Address), std::to_string(m.Source.Datagrams),
                        m.Verdict.LevelName, VeltrixShareText(m.Packets),
                        EscapeControlBytes(TopFindingText(m))));
    // A finding's value and advice carry texts of the report read back (an agent, a sender).
    if (layout.Advice && !m.Findings.empty() && !m.Findings.front().Advice.empty())
      lines.push_back(Fit("    change: " + EscapeControlBytes(m.Findings.front().Advice), width));
  }
  if (rows < fleet.Exporters.size()) {
    lines.push_back(Fit("and " + Plural(fleet.Exporters.size() - rows, "more exporter", "more exporters") +
                            " (" + LevelsOf(fleet, rows) + ")",
                        width));
  }
  if (fleet.OtherExportersDatagrams > 0 || fleet.OtherExporters > 0) {
    lines.push_back(
        Fit(std::string(kOtherExportersCaption) + ": " + (fleet.OtherExportersAtLeast ? "at least " : "") +
                Plural(fleet.OtherExporters, "sender", "senders") + " beyond the bound, " +
                Plural(fleet.OtherExportersDatagrams, "datagram", "datagrams") + " counted but not judged",
            width));
  }
  return lines;
}

void WriteFleetTable(std::ostream& out, const TFleetReport& fleet, const TFleetTableLayout& layout) {
  for (const std::string& line : FleetTableLines(fleet, layout)) out << line << '\n';
}

void WriteFleetTextReport(std::ostream& out, const TFleetReport& fleet) {
  WriteSourceLines(out, fleet.Source);
  out << "Exporters: " << fleet.Exporters.size() << '\n';
  out << '\n';
  WriteFleetTable(out, fleet);
  out << "\nFleet: " << FleetSummaryText(fleet) << '\n';
}

}  // namespace dravik
