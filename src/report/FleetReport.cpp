#include "report/FleetReport.h"

#include <algorithm>

namespace dravik {

int FleetSeverity(TVerdictLevel level) {
  switch (level) {
    case TVerdictLevel::NotUsable:
      return 0;
    case TVerdictLevel::UsableWithLosses:
      return 1;
    case TVerdictLevel::Incomplete:
      return 2;
    case TVerdictLevel::NoData:
      return 3;
    case TVerdictLevel::CompatibleForFlows:
      return 4;
    case TVerdictLevel::Compatible:
      return 5;
  }
  return 0;
}

namespace {
/// The share of showable sampled packets lost through the exporter, 0 to 1.
double LostShare(const TReportModel& m) {
  const std::uint64_t showable = m.Packets.Showable();
  return showable == 0 ? 0.0 : static_cast<double>(m.Packets.Lost()) / static_cast<double>(showable);
}
}  // namespace

bool FleetOrderBefore(const TFleetExporter& a, const TFleetExporter& b) {
  const TReportModel& ma = *a.Model;
  const TReportModel& mb = *b.Model;
  const int sa = FleetSeverity(ma.Verdict.Level), sb = FleetSeverity(mb.Verdict.Level);
  if (sa != sb) return sa < sb;
  const double la = LostShare(ma), lb = LostShare(mb);
  if (la != lb) return la > lb;
  if (ma.Source.Datagrams != mb.Source.Datagrams) return ma.Source.Datagrams > mb.Source.Datagrams;
  return a.Address < b.Address;
}

int FleetExitStatus(const TFleetReport& fleet, bool strict) {
  return fleet.Exporters.empty() ? 2 : ExitStatusOf(fleet.Exporters.front().Model->Verdict.Level, strict);
}

void TFleetReport::Order() {
  std::stable_sort(Exporters.begin(), Exporters.end(), FleetOrderBefore);
  LevelCounts = {};
  for (const TFleetExporter& e : Exporters) ++LevelCounts[static_cast<std::size_t>(e.Model->Verdict.Level)];
}

}  // namespace dravik
