#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "checkrun/CheckRun.h"
#include "report/FleetReport.h"

namespace dravik {

/// Datagrams after which each exporter's run folds its results: the results waiting take memory in
/// every one of thousands of runs.
inline constexpr std::uint64_t kFleetFoldEvery = 128;
/// Buckets of each exporter's timeline: enough for its chart, a few KiB beside a single check's 900.
inline constexpr std::size_t kFleetTimelineBuckets = 120;

/// A check of a whole fleet: one check run per exporter (the UDP sender address), each seeing only
/// that sender's datagrams, so that its counters, findings, health, flow lines and verdict are the
/// ones a check of that exporter alone would give. Up to maxExporters senders get a run of their
/// own, in order of first arrival; the datagrams of further senders are only counted, and so are
/// their distinct addresses up to a bound, so that a flood of spoofed senders cannot grow memory.
/// Not thread-safe.
class TFleetRun {
 public:
  struct Options {
    TCheckRun::Clock Clock;           // the time of each datagram checked with Check (NowUTC when empty)
    dravik::TimeFormatter Formatter;  // the time column of the flow lines
    bool KeepDebugLines = false;      // each exporter keeps its debug lines (for files per exporter)
    std::size_t MaxExporters = kMaxFleetExporters;
    std::size_t FlowLinesPerExporter = kFleetFlowLinesPerExporter;
    /// Each exporter's run folds its results this often (see TCheckRun::SetFoldEvery).
    std::uint64_t FoldEvery = kFleetFoldEvery;
    std::size_t TimelineBuckets = kFleetTimelineBuckets;
    /// When not empty: judge only these sender addresses (as SenderAddress text gives them); the
    /// datagrams of others are counted as filtered out, not as other exporters.
    std::vector<std::string> Only;
  };

  explicit TFleetRun(Options options);
  TFleetRun(const TFleetRun&) = delete;
  TFleetRun& operator=(const TFleetRun&) = delete;

  /// Checks one UDP payload from sender in that sender's run, at the time of the clock.
  void Check(const std::uint8_t* data, std::size_t size, std::string_view sender);
  /// The same at the given time and capture packet number (see TCheckRun::CheckAt).
  void CheckAt(TDateTime time, std::uint64_t packet, const std::uint8_t* data, std::size_t size,
               std::string_view sender);

  /// The run of a sender, made on its first datagram; null for a sender beyond the bound or not
  /// among Options::Only.
  TCheckRun* RunOf(std::string_view sender);
  /// Every exporter's run, in order of first arrival, with its sender address.
  std::size_t ExporterCount() const { return m_runs.size(); }
  const std::string& AddressOf(std::size_t i) const { return m_addresses[i]; }
  TCheckRun& RunAt(std::size_t i) { return *m_runs[i]; }
  const TCheckRun& RunAt(std::size_t i) const { return *m_runs[i]; }

  /// What was checked as a whole: the front end fills in kind, file or address and port; each
  /// exporter's source is this one with its own datagram counts and packet numbers.
  TCheckSource& Source() { return m_source; }
  /// The front end's notes on its input, shown in the fleet report.
  void SetNotes(std::vector<std::string> notes) { m_notes = std::move(notes); }

  /// Datagrams handed to the fleet, to no exporter's run (senders beyond the bound), and left out by
  /// Options::Only.
  std::uint64_t Datagrams() const { return m_datagrams; }
  std::uint64_t OtherExportersDatagrams() const { return m_otherDatagrams; }
  std::uint64_t FilteredOutDatagrams() const { return m_filteredOut; }

  /// Fills every exporter's model (TCheckRun::Report) and the fleet report over them, worst first.
  /// The report points into the runs: valid until the next Report or the run's end.
  const TFleetReport& Report();

 private:
  TCheckRun* runOf(std::string_view sender, bool& filteredOut);

  Options m_options;
  TCheckSource m_source;
  std::vector<std::string> m_notes;
  std::vector<std::unique_ptr<TCheckRun>> m_runs;
  std::vector<std::string> m_addresses;
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> m_index;
  std::unordered_set<std::string, StringHash, std::equal_to<>> m_only;
  std::unordered_set<std::string, StringHash, std::equal_to<>> m_others;  // bounded
  bool m_othersAtLeast = false;
  // The last sender looked up, so a burst from one exporter costs one comparison per datagram.
  std::string m_lastSender;
  TCheckRun* m_lastRun = nullptr;
  bool m_lastFilteredOut = false;
  bool m_haveLast = false;
  std::uint64_t m_datagrams = 0;
  std::uint64_t m_otherDatagrams = 0;
  std::uint64_t m_filteredOut = 0;
  TFleetReport m_report;
};

/// Distinct addresses of senders beyond the bound that are counted one by one.
inline constexpr std::size_t kMaxCountedOtherExporters = 65536;

}  // namespace dravik
