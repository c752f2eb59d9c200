#include "report/FleetLive.h"

#include <nlohmann/json.hpp>

#include "report/JsonDocument.h"

namespace dravik {

using nlohmann::ordered_json;

std::string FleetLiveJsonLine(const TFleetReport& report, const TJsonLiveProgress& live) {
  ordered_json j;
  j["live"] = LiveProgressJson(live);
  j["datagrams"] = report.Source.Datagrams;
  j["summary"] = FleetSummaryJson(report);
  ordered_json rows = ordered_json::array();
  for (const TFleetExporter& e : report.Exporters) {
    const TReportModel& m = *e.Model;
    rows.push_back({{"exporter", e.Address},
                    {"datagrams", m.Source.Datagrams},
                    {"level", VerdictLevelId(m.Verdict.Level)},
                    {"shown_packets", m.Packets.Showable()},
                    {"packets_to_flows", m.Packets.ToFlows},
                    {"top_finding", m.Findings.empty() ? ordered_json(nullptr)
                                                       : ordered_json(CauseId(m.Findings.front().Cause))}});
  }
  j["exporters"] = std::move(rows);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string FleetCountsText(const TFleetReport& report) {
  std::string text = "exporters " + std::to_string(report.Exporters.size());
  for (TVerdictLevel level :
       {TVerdictLevel::Compatible, TVerdictLevel::CompatibleForFlows, TVerdictLevel::UsableWithLosses,
        TVerdictLevel::NotUsable, TVerdictLevel::NoData, TVerdictLevel::Incomplete})
    text += std::string(" ") + VerdictLevelId(level) + " " + std::to_string(report.Count(level));
  text +=
      " other_exporters " + std::to_string(report.OtherExporters) + (report.OtherExportersAtLeast ? "+" : "");
  return text;
}

}  // namespace dravik
