#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "collect/OutputFiles.h"
#include "collect/SenderList.h"
#include "collect/Tally.h"
#include "collect/Timeline.h"
#include "report/ReportCharts.h"

namespace dravik {

/// How the verdict banner looks.
enum class THtmlVerdictLevel { Compatible, UsableWithLosses, NotUsable, NoData };
enum class TVerdictLevel;
/// The banner of a verdict level: "compatible for flows" green as "compatible", "incomplete" grey
/// as "no data".
THtmlVerdictLevel HtmlVerdictLevelOf(TVerdictLevel level);

/// One finding as the report shows it; every text may come from the network and is escaped.
struct THtmlFinding {
  int Rule = 0;  // 1..8, or 0 for datagrams that could not be decoded
  std::string Title;
  std::vector<std::string> Details;  // what was seen, what it means, where it was first seen
  std::string Advice;
  std::vector<std::string> Evidence;  // first debug lines, shown in the appendix when given
  bool CostsFlows = true;             // false: harmless, drawn with a neutral border
};

/// Everything one HTML report shows, taken from the report model by its front end.
struct THtmlReport {
  THtmlVerdictLevel Level = THtmlVerdictLevel::NotUsable;
  std::string VerdictTitle;  // e.g. "usable, with losses"
  std::string VerdictText;   // e.g. "181 of 496 flow records (36%) would be used"
  std::vector<std::pair<std::string, std::string>> Exporter;  // sender, agent address, sub-agents
  std::vector<std::pair<std::string, std::string>> Checked;   // capture and packets, or live address
  std::string Version;                                        // e.g. "V1.1.2"
  TRuleCounters Counters;
  std::array<TFunnelCause, 8> LossCauses;  // the main cause of each rule's failures
  TTimeline Timeline;
  bool CaptureTime = true;  // timeline in capture time, else wall time
  std::vector<TTimelineMarker> Markers;
  std::vector<TSenderCount> Senders;
  std::uint64_t OtherSenders = 0;  // datagrams of senders beyond the listed ones (TSenderList)
  std::vector<THtmlFinding> Findings;
  std::vector<std::string> Health;
  std::vector<std::string> FlowLines;          // the first lines of the flow list
  std::size_t FlowLinesTotal = 0;              // lines in the whole flow list
  std::size_t FlowLinesBound = kMaxFlowLines;  // the newest flows the list keeps
  bool DebugAppendix = false;                  // show each finding's evidence in an appendix
};

struct TReportModel;

/// What the front end adds to the model for its report.
struct THtmlReportOptions {
  std::string Version;  // Dravik's version text, e.g. "V1.1.2"
  bool Debug = false;   // add the appendix of each finding's first debug lines
};

/// Flow lines a report shows.
inline constexpr std::size_t kHtmlReportFlowLines = 50;
/// Debug lines of evidence a report shows per finding.
inline constexpr std::size_t kHtmlReportEvidenceLines = 5;
/// Findings marked on the timeline where they were first seen, at most.
inline constexpr std::size_t kHtmlReportMarkers = 6;

/// One self-contained HTML page: no script, no external asset, printable on A4.
std::string RenderHtmlReport(const THtmlReport& report);

/// Renders the report and writes it to path through the text file writer (lines ended by CR LF,
/// replaced whole or not at all). Throws FileCreateError when it cannot be written; its message names
/// the file as shownAs when given.
void SaveHtmlReport(const std::string& path, const THtmlReport& report, const std::string& shownAs = {});

/// What the HTML report of a report model shows: every value taken from the model.
THtmlReport HtmlReportOf(const TReportModel& model, const THtmlReportOptions& options);
/// The report of a model, rendered; and saved as SaveHtmlReport does.
std::string RenderHtmlReport(const TReportModel& model, const THtmlReportOptions& options);
void SaveHtmlReport(const std::string& path, const TReportModel& model, const THtmlReportOptions& options,
                    const std::string& shownAs = {});

}  // namespace dravik
