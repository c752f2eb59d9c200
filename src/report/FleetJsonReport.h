#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "report/FleetReport.h"
#include "report/JsonReport.h"

namespace dravik {

/// The "format" and "format_version" of the fleet document.
inline constexpr const char* kFleetReportFormat = "dravik-fleet-report";
inline constexpr int kFleetReportFormatVersion = 1;

/// The fleet report as one JSON document (UTF-8, indented, ending in a newline): format, version,
/// source, times, a summary (exporters per verdict level, other exporters) and, worst first, each
/// exporter's address with its whole single-check document as "report". dravikVersion is the
/// program's version, e.g. "1.1.2".
std::string FleetJsonReportText(const TFleetReport& fleet, std::string_view dravikVersion);
void WriteFleetJsonReport(std::ostream& out, const TFleetReport& fleet, std::string_view dravikVersion);
/// The same document on one line, with the live progress as its "live" member: one line of a JSON
/// Lines stream.
std::string FleetJsonReportLine(const TFleetReport& fleet, std::string_view dravikVersion,
                                const TJsonLiveProgress& live);

}  // namespace dravik
