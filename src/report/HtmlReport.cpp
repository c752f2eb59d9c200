/*
 * Builds a report page by appending markup to one string, then writes that string out line by
 * line. RenderHtmlReport sets the order: head, verdict banner, sections, footer. The head leaves
 * the body open and the footer closes it, so the two belong together and everything else goes
 * between them. The id prefix and heading level come from THtmlLayout, which lets the same section
 * code run more than once on a page. Texts of the report are escaped as they are appended, while
 * class names, id prefixes, styles and finished charts go in as they are.
 */
#include "report/HtmlReport.h"

#include "report/HtmlPage.h"
#include "report/HtmlText.h"
#include "report/TextFile.h"

namespace dravik {

namespace {

// Inline styles only: the page loads nothing, and its policy forbids loading anything.
constexpr const char* kStyle = R"CSS(
:root { color-scheme: light; }
body { font: 14px/1.45 "DejaVu Sans", Arial, Helvetica, sans-serif; color: #1b1f24; margin: 0 auto;
       max-width: 190mm; padding: 8mm; background: #fff; }
h1 { font-size: 22px; margin: 0 0 6px; }
h2 { font-size: 17px; margin: 22px 0 8px; border-bottom: 1px solid #c9d1d9; padding-bottom: 3px;
     break-after: avoid; page-break-after: avoid; }
h3 { font-size: 14px; margin: 12px 0 4px; break-after: avoid; }
.verdict { border-radius: 6px; padding: 10px 14px; margin: 10px 0 14px; border: 2px solid; }
.verdict .title { font-size: 20px; font-weight: bold; }
.verdict.compatible { background: #e6f4ea; border-color: #1e7e34; color: #0f5323; }
.verdict.usable-with-losses { background: #fff4e0; border-color: #b26a00; color: #6b3f00; }
.verdict.not-usable { background: #fde8e8; border-color: #b42318; color: #7a1a12; }
.verdict.no-data { background: #eef0f3; border-color: #57606a; color: #24292f; }
table { border-collapse: collapse; margin: 4px 0; }
th, td { text-align: left; padding: 2px 10px 2px 0; vertical-align: top; }
tr { break-inside: avoid; page-break-inside: avoid; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
table.counters td.total { text-align: center; }
table.counters tr.indent td:first-child { padding-left: 22px; }
table.facts th { font-weight: normal; color: #57606a; padding-right: 16px; }
.failed { color: #b42318; font-weight: bold; }
figure { margin: 8px 0; break-inside: avoid; page-break-inside: avoid; }
figcaption { color: #57606a; font-size: 12px; }
svg { width: 100%; height: auto; font: 11px "DejaVu Sans", Arial, sans-serif; }
svg .track, svg .plot { fill: #f3f4f6; stroke: #d0d7de; stroke-width: 0.5; }
svg .kept { fill: #2f6fb2; }
svg .lost { fill: #e5484d; }
svg .lost.harmless { fill: #c4c9d0; }
svg .funnel-loss.harmless { fill: #57606a; }
svg .funnel-loss { fill: #b42318; }
svg .step-count { font-weight: bold; }
svg .unit, svg .axis { fill: #57606a; }
svg .series { fill: none; stroke-width: 1.4; stroke-linejoin: round; }
svg .series.datagrams { stroke: #2f6fb2; }
svg .series.flows { stroke: #2da44e; }
svg .series.failures { stroke: #e5484d; }
svg .series.failures.harmless { stroke: #8c959f; }
svg .legend.datagrams { fill: #2f6fb2; }
svg .legend.flows { fill: #2da44e; }
svg .legend.failures { fill: #b42318; }
svg .legend.failures.harmless { fill: #57606a; }
svg .tick { stroke: #8c959f; stroke-width: 0.8; }
svg .marker line { stroke: #8250df; stroke-dasharray: 3 3; stroke-width: 1; }
svg .marker text { fill: #8250df; font-weight: bold; }
ol.marker-legend { margin: 2px 0; padding-left: 22px; font-size: 12px; color: #8250df; }
.finding { border-left: 4px solid #e5484d; padding: 2px 0 2px 10px; margin: 10px 0;
           break-inside: avoid; page-break-inside: avoid; }
.finding.harmless { border-left-color: #8c959f; }
.finding p { margin: 2px 0; }
.advice { background: #f6f8fa; padding: 4px 8px; }
pre { font: 11.5px/1.35 "DejaVu Sans Mono", monospace; background: #f6f8fa; padding: 6px 8px;
      white-space: pre-wrap; overflow-wrap: anywhere; margin: 4px 0; }
.muted { color: #57606a; }
.appendix { break-before: page; page-break-before: always; }
footer { margin-top: 24px; color: #57606a; font-size: 12px; }
@page { size: A4; margin: 14mm 12mm; }
@media print { body { padding: 0; max-width: none; font-size: 12px; } .verdict { print-color-adjust: exact;
  -webkit-print-color-adjust: exact; } svg { print-color-adjust: exact; -webkit-print-color-adjust: exact; } }
)CSS";

// The names must match the ".verdict" rules in kStyle, or the banner loses its colours. NotUsable
// leaves the switch and shares the last return with any value outside the enum, so an unknown
// level is never shown as compatible. With no default label, a compiler that checks switches can
// point out a newly added level.
const char* LevelClass(THtmlVerdictLevel level) {
  switch (level) {
    case THtmlVerdictLevel::Compatible:
      return "compatible";
    case THtmlVerdictLevel::UsableWithLosses:
      return "usable-with-losses";
    case THtmlVerdictLevel::NoData:
      return "no-data";
    case THtmlVerdictLevel::NotUsable:
      break;
  }
  return "not-usable";
}

}  // namespace

// cssClass goes into the attribute unescaped, so it has to be a plain class name from the code,
// such as "exporter", which gives class="facts exporter". Empty rows still produce a table, just
// one without lines.
void FactsTable(std::string& out, const char* cssClass,
                const std::vector<std::pair<std::string, std::string>>& rows) {
  out += "<table class=\"facts ";
  out += cssClass;
  out += "\">";
  for (const auto& [label, value] : rows) {
    out += "<tr><th>";
    AppendHtmlEscaped(out, label);
    out += "</th><td>";
    AppendHtmlEscaped(out, value);
    out += "</td></tr>";
  }
  out += "</table>";
}

/// The rule table as the window shows it: ok and failed per rule, the two totals between.
void CountersTable(std::string& out, const TRuleCounters& c) {
  out +=
      "<table class=\"counters\"><tr><th>Veltrix Compatibility</th><th class=\"num\">ok</th>"
      "<th class=\"num\">failed</th></tr>";
  // A total has no ok and failed halves, so its one cell spans both number columns. The caption is
  // not escaped, which suits the two literals passed here.
  auto total = [&](const char* caption, std::int32_t value) {
    out += "<tr class=\"indent\"><td>";
    out += caption;
    out += "</td><td class=\"num total\" colspan=\"2\">" + std::to_string(CountOf(value)) + "</td></tr>";
  };
  // The totals are placed before rules 4 and 6, so the rows run: rules 1 to 3, Samples, rules 4
  // and 5, Flows, rules 6 to 8. kRuleCaptions counts from 0, hence rule - 1.
  for (int rule = 1; rule <= 8; ++rule) {
    if (rule == 4) total("Samples:", c.allsamples);
    if (rule == 6) total("Flows:", c.allflows);
    out += "<tr data-rule=\"" + std::to_string(rule) + "\"><td>";
    AppendHtmlEscaped(out, kRuleCaptions[rule - 1]);
    out += "</td><td class=\"num ok\">" + std::to_string(CountOf(c.Ok(rule))) + "</td><td class=\"num fail";
    // A count of 0 keeps the class "num fail", which has no style of its own; any other count adds
    // "failed", which kStyle draws red and bold.
    out += c.Failed(rule) != 0 ? " failed" : "";
    out += "\">" + std::to_string(CountOf(c.Failed(rule))) + "</td></tr>";
  }
  out += "</table>";
}

// A null cssClass gives a bare paragraph. The text is escaped here, so callers pass it raw;
// escaping it beforehand would show the entities to the reader.
void Paragraph(std::string& out, const std::string& text, const char* cssClass) {
  out += cssClass ? std::string("<p class=\"") + cssClass + "\">" : std::string("<p>");
  AppendHtmlEscaped(out, text);
  out += "</p>";
}

// Leaves the body element open for the caller's content. Title and version are escaped, but
// extraStyle is copied as it is and must be plain CSS that does not close the style element.
void AppendHtmlHead(std::string& out, std::string_view title, std::string_view version,
                    std::string_view extraStyle) {
  out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
  // Scripts, images and fonts all fall back to default-src 'none' and are refused. The exception
  // for inline styles is needed because the style element below would be blocked too.
  out +=
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
      "'unsafe-inline'\">";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  out += "<meta name=\"generator\" content=\"Dravik ";
  AppendHtmlEscaped(out, version);
  out += "\"><title>";
  AppendHtmlEscaped(out, title);
  out += "</title><style>";
  out += kStyle;
  // Comes after kStyle so that, between selectors of equal weight, the extra rules win.
  out += extraStyle;
  out += "</style></head><body>\n";
}

// Closes the body and html elements that AppendHtmlHead opened, so nothing may be appended after
// it.
void AppendHtmlFooter(std::string& out, std::string_view version) {
  out += "<footer>Made by Dravik ";
  AppendHtmlEscaped(out, version);
  out += ". This file is self-contained: it loads nothing and runs no script.</footer>\n</body></html>\n";
}

// The id is the prefix followed by "verdict": with the prefix "a-" it becomes "a-verdict". Two
// banners on a page therefore need different prefixes, as ids must be unique.
void AppendVerdictBanner(std::string& out, const THtmlReport& r, const THtmlLayout& layout) {
  out += "<div class=\"verdict ";
  out += LevelClass(r.Level);
  out += "\" id=\"" + layout.IdPrefix + "verdict\"><div class=\"title\">";
  AppendHtmlEscaped(out, r.VerdictTitle);
  out += "</div><div class=\"text\">";
  AppendHtmlEscaped(out, r.VerdictText);
  out += "</div></div>";
}

// Sections appear on the page in the order of the code. Each one is opened by the lambda below and
// closed by hand, so a return in between would leave the element open and nest the rest of the
// page in it.
void AppendReportSections(std::string& out, const THtmlReport& r, const THtmlLayout& layout) {
  // Findings use the level below the section headings: Heading 2 gives h2 for sections and h3 for
  // findings. HTML ends at h6, so Heading has to stay within 1 to 5.
  const std::string h = std::to_string(layout.Heading), sub = std::to_string(layout.Heading + 1);
  // "<section id="funnel"><h2>Caption</h2>", the id and heading level as the layout says.
  auto open = [&](const char* id, const char* caption, const char* cssClass = nullptr) {
    // Id, caption and class are appended unescaped; the calls below pass literals only.
    out += "<section id=\"" + layout.IdPrefix + id + "\"";
    if (cssClass) out += std::string(" class=\"") + cssClass + "\"";
    out += "><h" + h + ">";
    out += caption;
    out += "</h" + h + ">";
  };
  open("exporter", "Exporter");
  FactsTable(out, "exporter", r.Exporter);
  out += "</section>\n";
  open("checked", "What was checked");
  // Works on a copy, since the report is const and the extra row belongs to the page alone.
  auto checked = r.Checked;
  checked.emplace_back("Checked by", "Dravik " + r.Version);
  FactsTable(out, "checked", checked);
  out += "</section>\n";

  open("funnel", "Where the exporter's data is lost");
  out += "<figure>";
  // The SVG is markup and is appended unescaped, so texts inside it, such as the loss causes, must
  // already be escaped when it arrives here.
  out += FunnelSvg(FunnelSteps(r.Counters, r.LossCauses), layout.IdPrefix);
  out +=
      "<figcaption>Each bar is what is left after the rules above it; red is what a rule removed, with its "
      "main cause.</figcaption></figure></section>\n";

  open("timeline", "Over time");
  // Without a timeline the markers and their legend are left out too, as they only make sense
  // beside the chart.
  if (r.Timeline.Empty()) {
    Paragraph(out, "No datagram was checked, so there is nothing to draw.", "muted");
  } else {
    out += "<figure>";
    out += TimelineSvg(r.Timeline, r.Markers, r.LossCauses, r.CaptureTime, layout.IdPrefix);
    out +=
        "<figcaption>Datagrams and TCP/UDP flows per second, and failures of each rule that failed; the "
        "numbered marks show when a finding was first seen (UTC):</figcaption>";
    // Gets the same markers, in the same order, as the chart above, because the list explains the
    // chart's numbered marks.
    out += MarkerLegend(r.Markers, r.Timeline);
    out += "</figure>";
  }
  out += "</section>\n";

  open("counters", "Rule table");
  CountersTable(out, r.Counters);
  out += "</section>\n";
  open("senders", "UDP Packets received (SrcIP:#)");
  if (r.Senders.empty()) {
    Paragraph(out, "No datagram was received.", "muted");
  } else {
    out += "<table class=\"senders\"><tr><th>Sender</th><th class=\"num\">Datagrams</th></tr>";
    for (const TSenderCount& s : r.Senders) {
      out += "<tr><td>";
      AppendHtmlEscaped(out, s.Address);
      out += "</td><td class=\"num\">" + std::to_string(s.Count) + "</td></tr>";
    }
    // OtherSenders counts datagrams, not senders, so it fits the same number column as the rows
    // above.
    if (r.OtherSenders > 0) {
      out += "<tr class=\"other\"><td>";
      out += kOtherSendersCaption;
      out += "</td><td class=\"num\">" + std::to_string(r.OtherSenders) + "</td></tr>";
    }
    out += "</table>";
  }
  out += "</section>\n";

  open("findings", "Findings");
  if (r.Findings.empty())
    Paragraph(out, "Nothing to report: every datagram, sample and record passed.", "muted");
  // Does nothing for an empty list, so the paragraph above then stands alone. A harmless finding
  // gets an extra class that turns its red border grey.
  for (const THtmlFinding& f : r.Findings) {
    out += std::string("<div class=\"finding") + (f.CostsFlows ? "" : " harmless") + "\" data-rule=\"" +
           std::to_string(f.Rule) + "\"><h" + sub + ">";
    AppendHtmlEscaped(out, f.Title);
    out += "</h" + sub + ">";
    for (const std::string& d : f.Details) Paragraph(out, d);
    if (!f.Advice.empty()) Paragraph(out, "What to change: " + f.Advice, "advice");
    out += "</div>";
  }
  out += "</section>\n";

  open("health", "Exporter health");
  if (r.Health.empty()) Paragraph(out, "Nothing unusual.", "muted");
  if (!r.Health.empty()) {
    out += "<ul>";
    for (const std::string& line : r.Health) {
      out += "<li>";
      AppendHtmlEscaped(out, line);
      out += "</li>";
    }
    out += "</ul>";
  }
  out += "</section>\n";

  open("flows", "Decoded Flows");
  if (r.FlowLines.empty()) {
    Paragraph(out, "No TCP/UDP flow was decoded.", "muted");
  } else {
    // FlowLinesBound is the list's limit, not a count of what it holds. With 50 lines shown, 4000
    // kept and a limit of 5000 this reads "The first 50 of the 4000 flow lines kept (the newest
    // 5000 flows, oldest first):".
    Paragraph(out,
              "The first " + std::to_string(r.FlowLines.size()) + " of the " +
                  std::to_string(r.FlowLinesTotal) + " flow lines kept (the newest " +
                  std::to_string(r.FlowLinesBound) + " flows, oldest first):",
              "muted");
    out += "<pre class=\"flows\">";
    for (const std::string& line : r.FlowLines) {
      AppendHtmlEscaped(out, line);
      // The pre element shows line breaks as they stand, so this ends the flow line on screen as
      // well as in the file.
      out += '\n';
    }
    out += "</pre>";
  }
  out += "</section>\n";

  // The appendix depends on the option alone: when it is set but no finding has evidence, the
  // section still appears and says so.
  if (r.DebugAppendix) {
    open("evidence", "Appendix: evidence from the debug lines", "appendix");
    Paragraph(out, "The first debug lines of each finding, columns " + std::string(kDebugHeaderLine) + ".",
              "muted");
    bool any = false;
    for (const THtmlFinding& f : r.Findings) {
      // Skipped before the heading is written, so no title stands above an empty block.
      if (f.Evidence.empty()) continue;
      any = true;
      out += "<h" + sub + ">";
      AppendHtmlEscaped(out, f.Title);
      out += "</h" + sub + "><pre class=\"evidence\" data-rule=\"" + std::to_string(f.Rule) + "\">";
      for (const std::string& line : f.Evidence) {
        AppendHtmlEscaped(out, line);
        out += '\n';
      }
      out += "</pre>";
    }
    if (!any) Paragraph(out, "No finding has debug lines.", "muted");
    out += "</section>\n";
  }
}

// The empty layout arguments mean no id prefix and h2 sections, which fit under the single h1
// written here.
std::string RenderHtmlReport(const THtmlReport& r) {
  std::string out;
  // Room for 64 KiB up front saves repeated regrowth while appending; a longer page still grows as
  // needed.
  out.reserve(64 * 1024);
  AppendHtmlHead(out, "Dravik report: " + r.VerdictTitle, r.Version, {});
  out += "<header><h1>Dravik report: sFlow exporter check for Veltrix</h1>";
  AppendVerdictBanner(out, r, {});
  out += "</header>\n";
  AppendReportSections(out, r, {});
  AppendHtmlFooter(out, r.Version);
  return out;
}

// The page is rendered completely before SaveHtmlPage creates the writer, so a failure while
// rendering never touches the file.
void SaveHtmlReport(const std::string& path, const THtmlReport& report, const std::string& shownAs) {
  SaveHtmlPage(path, RenderHtmlReport(report), shownAs);
}

// Hands the writer lines without their '\n', as it adds the line ends itself. "a\n\nb" becomes
// "a", an empty line and "b", and a final '\n' adds no extra line. An empty page writes no line
// but is still committed.
void SaveHtmlPage(const std::string& path, const std::string& html, const std::string& shownAs) {
  TTextFileWriter file(path, shownAs);
  std::string_view rest = html;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    file.WriteLine(rest.substr(0, end));
    // The last line may have no '\n'. npos has to be tested first, because npos + 1 wraps to 0:
    // nothing would be removed and the loop would never end.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  // Reached only once every line was written; an exception earlier leaves the writer uncommitted.
  file.Commit();
}

}  // namespace dravik
