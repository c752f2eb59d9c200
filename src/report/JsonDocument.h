#pragma once

// The JSON documents' parts, shared by the report library's own JSON renderers (one check, a
// fleet); not for other libraries, which do not link the JSON library.

#include <nlohmann/json.hpp>

#include "report/FleetReport.h"
#include "report/JsonReport.h"
#include "report/ReportModel.h"

namespace dravik {

/// What was checked, as the "source" member of a report.
nlohmann::ordered_json SourceJson(const TCheckSource& source);
/// A time as "2026-12-14 14:22:05 UTC", or null for 0.
nlohmann::ordered_json TimeJson(TDateTime t);
/// The same time exactly, in milliseconds since the Unix epoch (what a reader takes), or null for 0.
nlohmann::ordered_json UnixMsJson(TDateTime t);
/// Where a live run stands, as the "live" member of a JSON Lines line.
nlohmann::ordered_json LiveProgressJson(const TJsonLiveProgress& live);
/// The whole document of one check.
nlohmann::ordered_json ReportJson(const TReportModel& model);
/// The "summary" member of a fleet document: exporters per verdict level and other exporters.
nlohmann::ordered_json FleetSummaryJson(const TFleetReport& fleet);

}  // namespace dravik
