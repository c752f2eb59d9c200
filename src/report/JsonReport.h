#pragma once

#include <iosfwd>
#include <string>

#include "report/ReportModel.h"

namespace dravik {

/// The whole report as one JSON document (UTF-8, indented, ending in a newline): source, times,
/// the 18 counters, senders, findings, exporter health and verdict. Texts that are not valid UTF-8
/// have their bad bytes replaced by U+FFFD.
void WriteJsonReport(std::ostream& out, const TReportModel& model);
std::string JsonReportText(const TReportModel& model);
/// The same document on one line (no indentation), with the members of extraJsonObject (a JSON
/// object's text, e.g. live progress) appended: one line of a JSON Lines stream.
std::string JsonReportLine(const TReportModel& model, const std::string& extraJsonObject = "{}");

/// The stable identifier of a cause in the JSON report, e.g. "source_id_type".
const char* CauseId(TFindingCause cause);

}  // namespace dravik
