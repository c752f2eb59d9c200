#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "report/ReportModel.h"

namespace dravik {

/// The "format" member of a check document (one exporter, or one check).
inline constexpr const char* kCheckReportFormat = "dravik-check-report";
/// The "format_version" it is written in; a reader refuses documents of another version.
inline constexpr int kReportFormatVersion = 1;
/// The program version written as "dravik_version", e.g. "1.1.2".
const char* ReportProgramVersion();

/// The whole report as one JSON document (UTF-8, indented, ending in a newline): format and version,
/// source, times, the 18 counters, senders, findings, exporter health, verdict and timeline, with
/// every figure a merge of reports needs to judge them again (ReadReportDocument reads it back). Texts that
/// are not valid UTF-8 have their bad bytes replaced by U+FFFD.
void WriteJsonReport(std::ostream& out, const TReportModel& model);
std::string JsonReportText(const TReportModel& model);
/// Where a live run stands, for the "live" member of a JSON Lines interval.
struct TJsonLiveProgress {
  double ElapsedSeconds = 0;
  double DatagramsPerSecond = 0;
  std::uint64_t Lost = 0;  // datagrams lost before checking
  bool Final = false;
  std::string EndedBy;  // the final line only
};
/// The same document on one line (no indentation), with the live progress as its "live" member: one
/// line of a JSON Lines stream, built once.
std::string JsonReportLine(const TReportModel& model, const TJsonLiveProgress& live);

/// The stable identifier of a cause in the JSON report, e.g. "source_id_type".
const char* CauseId(TFindingCause cause);

}  // namespace dravik
