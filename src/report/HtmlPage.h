#pragma once

// The parts of an HTML report page, shared by the report of one check and the fleet report (which
// shows each exporter's report as a section of its own page).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "report/HtmlReport.h"

namespace dravik {

/// Where a report's sections go on their page: the prefix of their ids (unique per exporter on a
/// fleet page) and the level of their headings (h2 on its own page).
struct THtmlLayout {
  std::string IdPrefix;
  int Heading = 2;
};

/// The page's head (no script, nothing loaded, the report's style plus extraStyle) and the opening
/// of its body.
void AppendHtmlHead(std::string& out, std::string_view title, std::string_view version,
                    std::string_view extraStyle);
/// The footer and the end of the page.
void AppendHtmlFooter(std::string& out, std::string_view version);
/// The coloured verdict box.
void AppendVerdictBanner(std::string& out, const THtmlReport& r, const THtmlLayout& layout);
/// Every section of one report: exporter, what was checked, funnel, timeline, rule table, senders,
/// findings, health, flow lines and, when asked, the evidence appendix.
void AppendReportSections(std::string& out, const THtmlReport& r, const THtmlLayout& layout);

/// Writes a page through the text file writer (CR LF lines, replaced whole or not at all).
void SaveHtmlPage(const std::string& path, const std::string& html, const std::string& shownAs);

/// A table of label and value rows (both escaped).
void FactsTable(std::string& out, const char* cssClass,
                const std::vector<std::pair<std::string, std::string>>& rows);
/// The rule table as the window shows it.
void CountersTable(std::string& out, const TRuleCounters& counters);
/// One escaped paragraph.
void Paragraph(std::string& out, const std::string& text, const char* cssClass = nullptr);

}  // namespace dravik
