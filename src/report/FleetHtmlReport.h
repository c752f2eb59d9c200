#pragma once

#include <cstddef>
#include <string>

#include "report/FleetReport.h"

namespace dravik {

/// Exporters a fleet page shows with their whole report (funnel, timeline, findings, ...), worst
/// first; the others are collapsed to a short summary each, so a page of thousands stays readable
/// and of a sane size.
inline constexpr std::size_t kFleetHtmlFullSections = 50;

struct TFleetHtmlOptions {
  std::string Version;  // Dravik's version text, e.g. "V1.1.2"
  bool Debug = false;   // each whole report with its appendix of evidence
  std::size_t FullSections = kFleetHtmlFullSections;
};

/// The fleet report as one self-contained HTML page (no script, nothing loaded): an overview (the
/// fleet's verdict levels as a bar, the summary, the table of exporters worst first, each linking to
/// its section), then each exporter's section, worst first: the whole report for the first
/// FullSections, a collapsed summary (verdict, rule table, findings with their advice) for the rest.
std::string RenderFleetHtmlReport(const TFleetReport& fleet, const TFleetHtmlOptions& options);
/// Renders the page and writes it as SaveHtmlReport does (CR LF lines, replaced whole or not at all).
/// Throws FileCreateError when it cannot be written.
void SaveFleetHtmlReport(const std::string& path, const TFleetReport& fleet, const TFleetHtmlOptions& options,
                         const std::string& shownAs = {});

}  // namespace dravik
