#pragma once

#include <iosfwd>
#include <string>

#include "environment/DateTime.h"
#include "report/ReportModel.h"

namespace dravik {

/// The rule table as text: a header line, then one line per rule with its ok and failed counts,
/// and the two totals ("Samples:", "Flows:") before rules 4 and 6.
void WriteRuleTable(std::ostream& out, const TRuleCounters& counters);
/// The findings section: a heading and, per finding, its rule, count, value, meaning, advice and
/// where it was first seen; "none" when there is no finding.
void WriteFindings(std::ostream& out, const TReportModel& model);
/// The exporter health section: a heading and one line per fact.
void WriteHealth(std::ostream& out, const TReportModel& model);
/// What was checked: the capture (or where a live run listened), the datagrams checked and the
/// notes on the input, one line each.
void WriteSourceLines(std::ostream& out, const TCheckSource& source);
/// The whole text report of a capture check: what was checked, the rule table, the findings,
/// the exporter health, the senders and the verdict.
void WriteTextReport(std::ostream& out, const TReportModel& model);

/// "2026-12-14 14:22:05 UTC".
std::string UtcDateTimeText(TDateTime utc);
/// "rule 5 (Source ID / Sequence): 274 samples, costs flows" (or "... no flows lost").
std::string FindingHeadline(const TFinding& f);
/// Where a finding was first seen: "2026-12-14 14:22:05 UTC from 192.0.2.1, packet 3".
std::string FirstSeenText(const TFinding& f);

}  // namespace dravik
