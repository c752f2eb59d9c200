#pragma once

#include <cstdint>
#include <string>

#include "report/FleetReport.h"
#include "report/JsonReport.h"

// What a live fleet run shows between its full reports: a compact form of the fleet report that
// stays small however many exporters there are.

namespace dravik {

/// One line of a JSON Lines stream for an interval of a live fleet run: the "live" progress, the
/// fleet "summary" (as in the fleet document) and one short row per exporter, worst first
/// ("exporter", "datagrams", "level", "shown_packets", "packets_to_flows", "top_finding" as a cause
/// id or null). About 150 bytes an exporter: with a thousand exporters a line stays near 150 KB.
std::string FleetLiveJsonLine(const TFleetReport& report, const TJsonLiveProgress& live);

/// The fleet's counts for a log line: "exporters 12 compatible 3 compatible_for_flows 2
/// usable_with_losses 4 not_usable 1 no_data 2 incomplete 0 other_exporters 0".
std::string FleetCountsText(const TFleetReport& report);

}  // namespace dravik
