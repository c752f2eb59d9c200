// The HTML report of a report model: what the page shows, taken from the model and nothing else.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <string_view>

#include "base/Plural.h"
#include "collect/OutputFiles.h"
#include "report/HtmlReport.h"
#include "report/HtmlText.h"
#include "report/ReportModel.h"

namespace dravik {

namespace {

// Date and time of day are both taken from the same millisecond value, so they cannot disagree
// around midnight.
std::string UtcDateTime(TDateTime t) {
  const std::int64_t ms = DateTimeToUnixMs(t);
  return UtcDate(ms) + " " + UtcTimeOfDay(ms) + " UTC";
}

// The two largest units in use decide the form: 3725 seconds give "1 h 02 min 05 s" and 125 give
// "2 min 05 s". Below a minute the original value is used, not the truncated one, to keep one
// decimal.
std::string Duration(double seconds) {
  // A merged document may claim any duration: a value beyond 64 bits (or NaN) has no defined
  // conversion, so it is held at the nearest end first.
  if (!(seconds > 0)) seconds = 0;
  // This power of two is exact as a double, while the largest 64-bit integer is not, so comparing
  // with >= catches every value the cast could not hold.
  constexpr double kTwoTo64 = 18446744073709551616.0;
  const std::uint64_t s =
      seconds >= kTwoTo64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(seconds);
  char text[64];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%llu h %02llu min %02llu s", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
  } else if (s >= 60) {
    std::snprintf(text, sizeof text, "%llu min %02llu s", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  } else {
    return FixedDecimal(seconds, 1) + " s";
  }
  return text;
}

// The remembered sender gets its own row and the rest share one, as in "A (3 datagrams), B (1
// datagram)". With no remembered sender, all named senders land in the shared row.
std::vector<std::pair<std::string, std::string>> ExporterFacts(const TReportModel& m) {
  std::vector<std::pair<std::string, std::string>> rows;
  if (!m.RememberedSource.empty()) rows.emplace_back("Sender", m.RememberedSource);
  std::string others;
  for (const TSenderCount& s : m.Senders) {
    if (s.Address == m.RememberedSource) continue;
    others +=
        (others.empty() ? "" : ", ") + s.Address + " (" + Plural(s.Count, "datagram", "datagrams") + ")";
  }
  if (!others.empty()) rows.emplace_back("Other senders", others);
  // Agent addresses in order of first appearance, each with its sub-agents.
  std::vector<std::pair<std::string, std::string>> agents;
  for (const TAgentHealth& a : m.Health.Agents) {
    // The same address can occur in several entries, one for each sub-agent. Entries (A, 0), (B,
    // 0), (A, 1) become A with "0, 1" and B with "0". Searching a vector keeps the order of first
    // appearance, which a sorted map would lose.
    auto it = std::find_if(agents.begin(), agents.end(), [&](const auto& p) { return p.first == a.Agent; });
    if (it == agents.end()) {
      agents.emplace_back(a.Agent, std::to_string(a.SubAgent));
    } else {
      it->second += ", " + std::to_string(a.SubAgent);
    }
  }
  for (const auto& [agent, subAgents] : agents) {
    rows.emplace_back("Agent address", agent);
    rows.emplace_back("Sub-agents", subAgents);
  }
  if (m.Health.OtherAgentDatagrams > 0) {
    rows.emplace_back("Further agents", Plural(m.Health.OtherAgentDatagrams, "datagram", "datagrams"));
  }
  return rows;
}

// A zero in FirstPacket, UnreadFrom or Start means there is no such value, and its row is left out
// instead of naming packet 0 or a meaningless date.
std::vector<std::pair<std::string, std::string>> CheckedFacts(const TReportModel& m) {
  const TCheckSource& s = m.Source;
  std::vector<std::pair<std::string, std::string>> rows;
  if (s.SourceKind == TCheckSource::Kind::Capture) {
    rows.emplace_back("Capture", CaptureRead(s));
    rows.emplace_back("Packets read", std::to_string(s.Packets));
    if (s.FirstPacket != 0) {
      rows.emplace_back("Datagrams checked", std::to_string(s.Datagrams) + " in packets " +
                                                 std::to_string(s.FirstPacket) + " to " +
                                                 std::to_string(s.LastPacket));
    }
    if (s.UnreadFrom != 0) {
      rows.emplace_back("Not read", "packet " + std::to_string(s.UnreadFrom) +
                                        " and everything after it (the capture is damaged there)");
    }
  } else {
    rows.emplace_back("Listened on", ListenedOn(s));
    rows.emplace_back("Duration", Duration(s.DurationSeconds));
    rows.emplace_back("Datagrams checked", std::to_string(s.Datagrams));
  }
  if (m.Start != 0) {
    rows.emplace_back(s.SourceKind == TCheckSource::Kind::Capture ? "Capture time" : "Time",
                      UtcDateTime(m.Start) + " to " + UtcDateTime(m.End));
  }
  if (m.Undecodable > 0) rows.emplace_back("Not decodable", Plural(m.Undecodable, "datagram", "datagrams"));
  for (const std::string& note : s.Notes) rows.emplace_back("Note", note);
  return rows;
}

// Rule 0 is no real rule, so it gets a fixed text and RuleName is not asked. For the others the
// title runs: rule and name, value, count with unit, and the kind in brackets.
std::string FindingTitle(const TFinding& f) {
  std::string title = f.Rule == 0 ? std::string("Not decodable")
                                  : "Rule " + std::to_string(f.Rule) + " (" + RuleName(f.Rule) + ")";
  title += ": " + f.Value + ", " + std::to_string(f.Count) + " " + UnitName(f.Unit, f.Count);
  title += std::string(" (") + FindingKindName(f.Kind) + ")";
  return title;
}

/// For each finding, its first debug lines: the checker tagged every line with the finding it
/// shows, so one pass over the lines finds them, ending once every finding has enough.
void CollectEvidence(const TLineList& debug, const std::vector<TFinding>& findings,
                     std::vector<THtmlFinding>& out) {
  // Both this table and the line tags are shifted by one so that 0 can mean "none". If finding 0
  // has Entry 4, slot 4 holds 1; a line tagged 5 reads slot 4 and reaches finding 0.
  std::vector<std::size_t> findingOfEntry;  // entry position -> finding position + 1
  for (std::size_t i = 0; i < findings.size(); ++i) {
    if (findings[i].Entry >= findingOfEntry.size()) findingOfEntry.resize(findings[i].Entry + 1, 0);
    findingOfEntry[findings[i].Entry] = i + 1;
  }
  // Three findings need 15 lines in total. If one of them has fewer than five, this never reaches
  // 0 and the whole list is read.
  std::size_t missing = findings.size() * kHtmlReportEvidenceLines;
  for (std::size_t n = 0; n < debug.Count() && missing > 0; ++n) {
    const std::uint32_t tag = debug.Tag(n);
    // Skips untagged lines, tags past the largest known entry and entries without a finding. The
    // order matters: the first two tests keep the index in range for the third.
    if (tag == 0 || tag > findingOfEntry.size() || findingOfEntry[tag - 1] == 0) continue;
    std::vector<std::string>& evidence = out[findingOfEntry[tag - 1] - 1].Evidence;
    // A full finding must not lower missing, or the pass would end before the others have their
    // lines.
    if (evidence.size() >= kHtmlReportEvidenceLines) continue;
    evidence.emplace_back(debug[n]);
    --missing;
  }
}

}  // namespace

THtmlVerdictLevel HtmlVerdictLevelOf(TVerdictLevel level) {
  switch (level) {
    case TVerdictLevel::Compatible:
    case TVerdictLevel::CompatibleForFlows:
      return THtmlVerdictLevel::Compatible;
    case TVerdictLevel::UsableWithLosses:
      return THtmlVerdictLevel::UsableWithLosses;
    case TVerdictLevel::NoData:
    case TVerdictLevel::Incomplete:
      return THtmlVerdictLevel::NoData;
    case TVerdictLevel::NotUsable:
      break;
  }
  return THtmlVerdictLevel::NotUsable;
}

// The lists and texts are copied into the result, so the page can be rendered without going back
// to the model.
THtmlReport HtmlReportOf(const TReportModel& m, const THtmlReportOptions& options) {
  THtmlReport r;
  r.Level = HtmlVerdictLevelOf(m.Verdict.Level);
  r.VerdictTitle = m.Verdict.LevelName;
  // An empty name has no first character to change. The cast is needed because toupper is
  // undefined for negative char values.
  if (!r.VerdictTitle.empty())
    r.VerdictTitle[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(r.VerdictTitle[0])));
  r.VerdictText = m.Verdict.Text;
  r.Exporter = ExporterFacts(m);
  r.Checked = CheckedFacts(m);
  r.Version = options.Version;
  r.Counters = m.Counters;
  r.Timeline = m.Timeline;
  r.CaptureTime = m.Source.SourceKind == TCheckSource::Kind::Capture;
  r.Senders = m.Senders;
  r.OtherSenders = m.OtherSenders;
  r.Health = m.Health.Lines;

  // Each rule's loss is labelled with its largest cause (findings come largest loss first, harmless
  // ones last); a rule whose every cause is harmless is labelled harmless.
  for (int rule = 1; rule <= 8; ++rule) {
    std::vector<const TFinding*> causes;
    for (const TFinding& f : m.Findings)
      if (f.Rule == rule) causes.push_back(&f);
    // A rule without findings keeps its default label. Findings of rule 0 are not reached by this
    // loop, as LossCauses has slots for rules 1 to 8 only.
    if (causes.empty()) continue;
    TFunnelCause& label = r.LossCauses[rule - 1];
    label.Text = causes.front()->Value;
    label.Harmless =
        std::none_of(causes.begin(), causes.end(), [](const TFinding* f) { return f->CostsFlows; });
    // Harmless items and traffic Veltrix does not show both cost no flow, for different reasons.
    const TFindingKind kind = causes.front()->Kind;
    // Why is filled for harmless labels only. Causes of one kind use that kind's own text; a
    // mixture gets the general wording.
    if (label.Harmless)
      label.Why =
          std::all_of(causes.begin(), causes.end(), [kind](const TFinding* f) { return f->Kind == kind; })
              ? FindingKindText(kind)
              : "harmless or traffic Veltrix does not show: costs no flows";
    // With three causes the label is the first one's value followed by "and 2 other causes".
    if (causes.size() > 1) label.Text += " and " + Plural(causes.size() - 1, "other cause", "other causes");
  }

  for (const TFinding& f : m.Findings) {
    THtmlFinding h;
    h.Rule = f.Rule;
    h.Title = FindingTitle(f);
    if (!f.Meaning.empty()) h.Details.push_back(f.Meaning);
    // Without a first-seen time a finding gets neither this line nor a marker, as there is no
    // place for it on the timeline.
    if (f.FirstSeen != 0) {
      std::string where = "First seen " + UtcDateTime(f.FirstSeen);
      if (!f.FirstSender.empty()) where += " from " + f.FirstSender;
      if (f.FirstPacket != 0) where += ", packet " + std::to_string(f.FirstPacket);
      h.Details.push_back(where);
      // Findings come largest loss first, so the limit keeps the markers of the costliest ones.
      if (f.CostsFlows && r.Markers.size() < kHtmlReportMarkers) {
        std::string label = f.Rule == 0 ? std::string("not decodable") : "rule " + std::to_string(f.Rule);
        r.Markers.push_back({DateTimeToUnixMs(f.FirstSeen), label + ": " + f.Value});
      }
    }
    h.Advice = f.Advice;
    h.CostsFlows = f.CostsFlows;
    // Exactly one entry is added per finding, in the same order; CollectEvidence relies on equal
    // positions in both lists.
    r.Findings.push_back(std::move(h));
  }
  // Sorted only after the limit was applied: loss decides which findings are marked, time decides
  // their order along the chart.
  std::sort(r.Markers.begin(), r.Markers.end(),
            [](const TTimelineMarker& a, const TTimelineMarker& b) { return a.UnixMs < b.UnixMs; });

  // The list may be absent; the total then stays 0 and the bound keeps its default.
  if (m.FlowLines) {
    r.FlowLinesTotal = m.FlowLines->Count();
    r.FlowLinesBound = m.FlowLines->MaxLines();
    for (std::size_t i = 0; i < r.FlowLinesTotal && i < kHtmlReportFlowLines; ++i)
      r.FlowLines.emplace_back((*m.FlowLines)[i]);
  }
  r.DebugAppendix = options.Debug;
  // Has to follow the loop above, since it writes into entries of r.Findings by position.
  if (options.Debug && m.DebugLines) CollectEvidence(*m.DebugLines, m.Findings, r.Findings);
  return r;
}

// The argument is a THtmlReport, so this calls the other overload and not itself.
std::string RenderHtmlReport(const TReportModel& model, const THtmlReportOptions& options) {
  return RenderHtmlReport(HtmlReportOf(model, options));
}

void SaveHtmlReport(const std::string& path, const TReportModel& model, const THtmlReportOptions& options,
                    const std::string& shownAs) {
  SaveHtmlReport(path, HtmlReportOf(model, options), shownAs);
}

}  // namespace dravik
