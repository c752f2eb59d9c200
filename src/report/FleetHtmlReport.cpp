#include "report/FleetHtmlReport.h"

#include <algorithm>

#include "base/Plural.h"
#include "report/FleetTextReport.h"
#include "report/HtmlPage.h"
#include "report/HtmlText.h"
#include "report/TextReport.h"

namespace dravik {

namespace {

// What the fleet page adds to the report's style: the level bar, the table of exporters and the
// exporters' sections.
constexpr const char* kFleetStyle = R"CSS(
.fleet-summary { font-size: 16px; font-weight: bold; margin: 6px 0 10px; }
svg.levels { height: 28px; }
svg.levels rect.compatible, .swatch.compatible { fill: #1e7e34; background: #1e7e34; }
svg.levels rect.compatible-for-flows, .swatch.compatible-for-flows { fill: #56b870; background: #56b870; }
svg.levels rect.usable-with-losses, .swatch.usable-with-losses { fill: #d98e04; background: #d98e04; }
svg.levels rect.not-usable, .swatch.not-usable { fill: #b42318; background: #b42318; }
svg.levels rect.no-data, .swatch.no-data { fill: #8c959f; background: #8c959f; }
svg.levels rect.incomplete, .swatch.incomplete { fill: #57606a; background: #57606a; }
ul.level-legend { list-style: none; padding: 0; margin: 4px 0 10px; display: flex; flex-wrap: wrap; gap: 4px 16px; }
.swatch { display: inline-block; width: 11px; height: 11px; margin-right: 5px; vertical-align: -1px;
          print-color-adjust: exact; -webkit-print-color-adjust: exact; }
table.fleet { width: 100%; font-size: 12.5px; }
table.fleet th { border-bottom: 1px solid #c9d1d9; }
table.fleet td { border-bottom: 1px solid #eef0f3; overflow-wrap: anywhere; }
table.fleet td.level { white-space: nowrap; font-weight: bold; }
table.fleet td.address { white-space: nowrap; overflow-wrap: normal; }
td.level.not-usable { color: #b42318; } td.level.usable-with-losses { color: #6b3f00; }
td.level.compatible, td.level.compatible-for-flows { color: #0f5323; }
td.level.no-data, td.level.incomplete { color: #57606a; }
section.fleet-exporter { break-before: page; page-break-before: always; }
section.fleet-exporter > h2 { font-size: 19px; }
details.fleet-exporter { border: 1px solid #d0d7de; border-radius: 4px; padding: 4px 10px; margin: 6px 0; }
details.fleet-exporter > summary { cursor: pointer; }
details.fleet-exporter > summary .level { font-weight: bold; }
)CSS";

constexpr TVerdictLevel kLevelsWorstFirst[] = {
    TVerdictLevel::NotUsable, TVerdictLevel::UsableWithLosses,   TVerdictLevel::Incomplete,
    TVerdictLevel::NoData,    TVerdictLevel::CompatibleForFlows, TVerdictLevel::Compatible};

/// "not-usable", "compatible-for-flows", ...: the level's class on the page.
std::string LevelClass(TVerdictLevel level) {
  std::string id = VerdictLevelId(level);
  std::replace(id.begin(), id.end(), '_', '-');
  return id;
}

/// The anchor of the exporter at position i (0-based, worst first): addresses may hold any byte,
/// so they never make an id.
std::string ExporterId(std::size_t i) { return "exporter-" + std::to_string(i + 1); }

std::vector<std::pair<std::string, std::string>> FleetFacts(const TFleetReport& fleet) {
  const TCheckSource& s = fleet.Source;
  std::vector<std::pair<std::string, std::string>> rows;
  if (s.SourceKind == TCheckSource::Kind::Capture) {
    rows.emplace_back("Capture", CaptureRead(s));
    rows.emplace_back("Packets read", std::to_string(s.Packets));
  } else {
    rows.emplace_back("Listened on", ListenedOn(s));
  }
  rows.emplace_back("Datagrams checked", std::to_string(s.Datagrams));
  if (fleet.Start != 0)
    rows.emplace_back("Time", UtcDateTimeText(fleet.Start) + " to " + UtcDateTimeText(fleet.End));
  rows.emplace_back("Exporters judged", std::to_string(fleet.Exporters.size()));
  if (fleet.OtherExporters > 0 || fleet.OtherExportersDatagrams > 0) {
    rows.emplace_back(kOtherExportersCaption,
                      (fleet.OtherExportersAtLeast ? "at least " : "") +
                          Plural(fleet.OtherExporters, "sender", "senders") + " beyond the bound, " +
                          Plural(fleet.OtherExportersDatagrams, "datagram", "datagrams") +
                          " counted but not judged");
  }
  for (const std::string& note : s.Notes) rows.emplace_back("Note", note);
  return rows;
}

/// The fleet's levels as one bar, each level's share of the exporters, worst on the left.
void LevelBar(std::string& out, const TFleetReport& fleet) {
  const std::size_t total = fleet.Exporters.size();
  constexpr int kWidth = 1000, kHeight = 28;
  out += "<svg class=\"levels\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
         std::to_string(kWidth) + " " + std::to_string(kHeight) +
         "\" preserveAspectRatio=\"none\" role=\"img\" aria-label=\"" + HtmlEscaped(FleetSummaryText(fleet)) +
         "\">";
  double x = 0;
  for (TVerdictLevel level : kLevelsWorstFirst) {
    const std::size_t n = fleet.Count(level);
    if (n == 0 || total == 0) continue;
    const double w = static_cast<double>(kWidth) * static_cast<double>(n) / static_cast<double>(total);
    const std::string geometry = "x=\"" + FixedDecimal(x, 2) + "\" y=\"0\" width=\"" + FixedDecimal(w, 2) +
                                 "\" height=\"" + std::to_string(kHeight) + "\"";
    out += "<rect class=\"" + LevelClass(level) + "\" data-count=\"" + std::to_string(n) + "\" " + geometry +
           "><title>" + std::to_string(n) + " " + VerdictLevelName(level) + "</title></rect>";
    x += w;
  }
  if (total == 0) out += "<rect class=\"no-data\" x=\"0\" y=\"0\" width=\"1000\" height=\"28\"></rect>";
  out += "</svg><ul class=\"level-legend\">";
  for (TVerdictLevel level : kLevelsWorstFirst) {
    const std::size_t n = fleet.Count(level);
    if (n == 0) continue;
    out += "<li><span class=\"swatch " + LevelClass(level) + "\"></span>" + std::to_string(n) + " " +
           VerdictLevelName(level) + "</li>";
  }
  out += "</ul>";
}

void ExporterTable(std::string& out, const TFleetReport& fleet) {
  out +=
      "<table class=\"fleet\"><tr><th>Exporter</th><th class=\"num\">Datagrams</th><th>Verdict</th>"
      "<th class=\"num\">Veltrix gets</th><th>Top finding</th><th>What to change</th></tr>";
  for (std::size_t i = 0; i < fleet.Exporters.size(); ++i) {
    const TFleetExporter& e = fleet.Exporters[i];
    const TReportModel& m = *e.Model;
    out += "<tr data-level=\"" + LevelClass(m.Verdict.Level) + "\"><td class=\"address\"><a href=\"#" +
           ExporterId(i) + "\">";
    AppendHtmlEscaped(out, e.Address);
    out += "</a></td><td class=\"num\">" + std::to_string(m.Source.Datagrams) + "</td><td class=\"level " +
           LevelClass(m.Verdict.Level) + "\">";
    AppendHtmlEscaped(out, m.Verdict.LevelName);
    out += "</td><td class=\"num\">";
    AppendHtmlEscaped(out, VeltrixShareText(m.Packets));
    out += "</td><td>";
    AppendHtmlEscaped(out, TopFindingText(m));
    out += "</td><td>";
    if (!m.Findings.empty()) AppendHtmlEscaped(out, m.Findings.front().Advice);
    out += "</td></tr>";
  }
  if (fleet.OtherExporters > 0 || fleet.OtherExportersDatagrams > 0) {
    out += "<tr class=\"other\"><td>";
    out += kOtherExportersCaption;
    out += "</td><td class=\"num\">" + std::to_string(fleet.OtherExportersDatagrams) +
           "</td><td colspan=\"4\" class=\"muted\">";
    AppendHtmlEscaped(out, (fleet.OtherExportersAtLeast ? "at least " : "") +
                               Plural(fleet.OtherExporters, "sender", "senders") +
                               " beyond the bound, counted but not judged");
    out += "</td></tr>";
  }
  out += "</table>";
}

/// An exporter's whole report as a section of the page.
void FullSection(std::string& out, std::size_t i, const TFleetExporter& e, const THtmlReport& r) {
  const std::string id = ExporterId(i);
  out += "<section class=\"fleet-exporter\" id=\"" + id + "\" data-level=\"" +
         LevelClass(e.Model->Verdict.Level) + "\"><h2>";
  AppendHtmlEscaped(out, "Exporter " + e.Address);
  out += "</h2>";
  const THtmlLayout layout{id + "-", 3};
  AppendVerdictBanner(out, r, layout);
  AppendReportSections(out, r, layout);
  out += "</section>\n";
}

/// An exporter collapsed: its verdict in the summary; inside, the verdict, exporter facts, rule
/// table and findings with their advice.
void CollapsedSection(std::string& out, std::size_t i, const TFleetExporter& e, const THtmlReport& r) {
  const TReportModel& m = *e.Model;
  const std::string id = ExporterId(i);
  out += "<details class=\"fleet-exporter\" id=\"" + id + "\" data-level=\"" + LevelClass(m.Verdict.Level) +
         "\"><summary>";
  AppendHtmlEscaped(out, e.Address);
  out += ": <span class=\"level\">";
  AppendHtmlEscaped(out, m.Verdict.LevelName);
  out += "</span>, Veltrix gets ";
  AppendHtmlEscaped(out, VeltrixShareText(m.Packets));
  out += ", " + Plural(m.Source.Datagrams, "datagram", "datagrams") + "</summary>";
  AppendVerdictBanner(out, r, {id + "-", 3});
  FactsTable(out, "exporter", r.Exporter);
  CountersTable(out, r.Counters);
  for (const THtmlFinding& f : r.Findings) {
    out += std::string("<div class=\"finding") + (f.CostsFlows ? "" : " harmless") + "\" data-rule=\"" +
           std::to_string(f.Rule) + "\"><h4>";
    AppendHtmlEscaped(out, f.Title);
    out += "</h4>";
    if (!f.Advice.empty()) Paragraph(out, "What to change: " + f.Advice, "advice");
    out += "</div>";
  }
  out += "</details>\n";
}

}  // namespace

std::string RenderFleetHtmlReport(const TFleetReport& fleet, const TFleetHtmlOptions& options) {
  std::string out;
  out.reserve(64 * 1024 + fleet.Exporters.size() * 2048);
  AppendHtmlHead(out, "Dravik fleet report: " + FleetSummaryText(fleet), options.Version, kFleetStyle);
  out +=
      "<header><h1>Dravik fleet report: sFlow exporters checked for Veltrix</h1><div "
      "class=\"fleet-summary\">";
  AppendHtmlEscaped(out,
                    Plural(fleet.Exporters.size(), "exporter", "exporters") + ": " + FleetSummaryText(fleet));
  out += "</div></header>\n<section id=\"fleet\"><h2>Fleet</h2>";
  LevelBar(out, fleet);
  auto facts = FleetFacts(fleet);
  facts.emplace_back("Checked by", "Dravik " + options.Version);
  FactsTable(out, "checked", facts);
  out += "</section>\n<section id=\"exporters\"><h2>Exporters, worst first</h2>";
  if (fleet.Exporters.empty())
    Paragraph(out, "No exporter was judged: no sFlow datagram was checked.", "muted");
  ExporterTable(out, fleet);
  out += "</section>\n";

  const THtmlReportOptions reportOptions{options.Version, options.Debug};
  const std::size_t full = std::min(options.FullSections, fleet.Exporters.size());
  for (std::size_t i = 0; i < full; ++i)
    FullSection(out, i, fleet.Exporters[i], HtmlReportOf(*fleet.Exporters[i].Model, reportOptions));
  if (full < fleet.Exporters.size()) {
    out += "<section id=\"more-exporters\" class=\"fleet-exporter\"><h2>";
    out += "The other " + Plural(fleet.Exporters.size() - full, "exporter", "exporters") + ", collapsed";
    out += "</h2>";
    Paragraph(out,
              "The " + std::to_string(full) +
                  " worst exporters above are shown whole; open an exporter "
                  "below for its verdict, rule table and findings.",
              "muted");
    for (std::size_t i = full; i < fleet.Exporters.size(); ++i)
      CollapsedSection(out, i, fleet.Exporters[i],
                       HtmlReportOf(*fleet.Exporters[i].Model, {options.Version, false}));
    out += "</section>\n";
  }
  AppendHtmlFooter(out, options.Version);
  return out;
}

void SaveFleetHtmlReport(const std::string& path, const TFleetReport& fleet, const TFleetHtmlOptions& options,
                         const std::string& shownAs) {
  SaveHtmlPage(path, RenderFleetHtmlReport(fleet, options), shownAs);
}

}  // namespace dravik
