#pragma once

#include <cstddef>
#include <iosfwd>
#include <limits>
#include <string>
#include <vector>

#include "report/FleetReport.h"

// The fleet report as text: a summary line and a table of the exporters, worst first. The same
// table, cut to as many rows as fit, is the live display of listening to a fleet.

namespace dravik {

/// The width the fleet table keeps to.
inline constexpr std::size_t kFleetTableWidth = 100;

/// How much of the fleet table to draw.
struct TFleetTableLayout {
  /// Exporters shown, worst first; the rest are summed up in one "and N more exporters" line.
  std::size_t MaxRows = std::numeric_limits<std::size_t>::max();
  /// Columns each line keeps to (at least 60); longer texts are cut with "…".
  std::size_t Width = kFleetTableWidth;
  /// A second line under each exporter with a finding: what to change, from its top finding.
  bool Advice = true;
};

/// "2 compatible, 1 compatible for flows, 3 usable with losses, 1 not usable", with ", N no data"
/// and ", N incomplete" added when there are such exporters.
std::string FleetSummaryText(const TFleetReport& fleet);

/// The share of the sampled packets Veltrix would show that became flows: "95%" (rounded down, so
/// that a loss never shows as 100%), "<1%" when some but under one in a hundred, "-" when none was
/// sampled.
std::string VeltrixShareText(const TSampledPackets& packets);

/// The top finding of an exporter as one line: "rule 5: ifIndex 3: sequence number went back";
/// empty when it has none.
std::string TopFindingText(const TReportModel& model);

/// The fleet table, one string per line (no line ends): a header line, one line per exporter
/// (two with Advice), an "and N more exporters" line when MaxRows cut the table, and a line for the
/// other exporters beyond the bound when there were any.
std::vector<std::string> FleetTableLines(const TFleetReport& fleet, const TFleetTableLayout& layout = {});
void WriteFleetTable(std::ostream& out, const TFleetReport& fleet, const TFleetTableLayout& layout = {});

/// The whole fleet report as text: what was checked, the number of exporters, the table of every
/// exporter and the fleet summary line.
void WriteFleetTextReport(std::ostream& out, const TFleetReport& fleet);

}  // namespace dravik
