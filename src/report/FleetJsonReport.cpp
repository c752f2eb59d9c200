#include "report/FleetJsonReport.h"

#include <nlohmann/json.hpp>
#include <ostream>

#include "report/JsonDocument.h"

namespace dravik {

using nlohmann::ordered_json;

ordered_json FleetSummaryJson(const TFleetReport& fleet) {
  ordered_json summary;
  summary["exporters"] = fleet.Exporters.size();
  for (TVerdictLevel level :
       {TVerdictLevel::Compatible, TVerdictLevel::CompatibleForFlows, TVerdictLevel::UsableWithLosses,
        TVerdictLevel::NotUsable, TVerdictLevel::NoData, TVerdictLevel::Incomplete})
    summary[VerdictLevelId(level)] = fleet.Count(level);
  summary["other_exporters"] = fleet.OtherExporters;
  summary["other_exporters_at_least"] = fleet.OtherExportersAtLeast;
  summary["other_exporters_datagrams"] = fleet.OtherExportersDatagrams;
  return summary;
}

namespace {

ordered_json FleetJson(const TFleetReport& fleet, std::string_view dravikVersion) {
  ordered_json j;
  j["format"] = kFleetReportFormat;
  j["format_version"] = kFleetReportFormatVersion;
  j["dravik_version"] = std::string(dravikVersion);
  j["source"] = SourceJson(fleet.Source);
  j["start"] = TimeJson(fleet.Start);
  j["end"] = TimeJson(fleet.End);
  j["start_unix_ms"] = UnixMsJson(fleet.Start);
  j["end_unix_ms"] = UnixMsJson(fleet.End);
  j["summary"] = FleetSummaryJson(fleet);
  ordered_json exporters = ordered_json::array();
  for (const TFleetExporter& e : fleet.Exporters)
    exporters.push_back({{"exporter", e.Address}, {"report", ReportJson(*e.Model)}});
  j["exporters"] = std::move(exporters);
  return j;
}

}  // namespace

std::string FleetJsonReportText(const TFleetReport& fleet, std::string_view dravikVersion) {
  return FleetJson(fleet, dravikVersion).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void WriteFleetJsonReport(std::ostream& out, const TFleetReport& fleet, std::string_view dravikVersion) {
  out << FleetJsonReportText(fleet, dravikVersion);
}

std::string FleetJsonReportLine(const TFleetReport& fleet, std::string_view dravikVersion,
                                const TJsonLiveProgress& live) {
  ordered_json j = FleetJson(fleet, dravikVersion);
  j["live"] = LiveProgressJson(live);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace dravik
