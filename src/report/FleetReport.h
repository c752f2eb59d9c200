#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "report/ReportModel.h"

// The report of a whole fleet: one report model per exporter (the UDP sender address), each judged
// as if it had been checked alone, plus what the fleet adds: the whole input, the count of
// exporters per verdict level, and the traffic of senders beyond the bound. Filled by the fleet run
// (or by merging several hosts' reports) and read by the fleet renderers, which decide nothing of
// their own.

namespace dravik {

/// Exporters judged one by one at most; the datagrams of further senders are only counted.
inline constexpr std::size_t kMaxFleetExporters = 4096;
/// Flow lines each exporter keeps in fleet mode (a single check keeps kFlowListLines).
inline constexpr std::size_t kFleetFlowLinesPerExporter = 100;
/// How the traffic of senders beyond kMaxFleetExporters is shown.
inline constexpr const char* kOtherExportersCaption = "other exporters";

struct TFleetExporter {
  std::string Address;                  // the UDP sender address, as text
  const TReportModel* Model = nullptr;  // not owned: the run's (or the merge's) model
};

struct TFleetReport {
  /// What was checked as a whole (kind, file or address and port, datagrams of every sender).
  TCheckSource Source;
  TDateTime Start = 0, End = 0;
  /// Worst first (see FleetOrderBefore).
  std::vector<TFleetExporter> Exporters;
  /// Exporters per verdict level, indexed by TVerdictLevel.
  std::array<std::size_t, 6> LevelCounts{};
  /// Senders beyond the bound: how many distinct ones were seen (counted up to a bound of their own,
  /// so a spoofed flood cannot grow memory) and their datagrams.
  std::uint64_t OtherExporters = 0;
  bool OtherExportersAtLeast = false;  // OtherExporters stopped counting at its bound
  std::uint64_t OtherExportersDatagrams = 0;

  std::size_t Count(TVerdictLevel level) const { return LevelCounts[static_cast<std::size_t>(level)]; }
  /// Sorts Exporters worst first and recounts LevelCounts from their verdicts.
  void Order();
};

/// How bad a level is for the fleet's order: not usable first, then usable with losses, incomplete,
/// no data, compatible for flows, compatible.
int FleetSeverity(TVerdictLevel level);
/// The exit status of a fleet: its worst exporter's (the first of the table, losses before no data),
/// 2 when there is none.
int FleetExitStatus(const TFleetReport& fleet, bool strict);
/// a comes before b in a fleet table: the worse verdict first; then the larger share of sampled
/// packets lost; then more datagrams; then the address.
bool FleetOrderBefore(const TFleetExporter& a, const TFleetExporter& b);

}  // namespace dravik
