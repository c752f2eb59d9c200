#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checker/sfdecode.h"
#include "collect/Tally.h"
#include "environment/DateTime.h"
#include "report/ReportModel.h"

namespace dravik {

/// Datagrams a check run folds its results after, on its own: few enough that the results waiting
/// (64 bytes each, in two buffers taken in turn) stay in the cache and take a check of a large capture
/// a dozen pages, not a hundred and more.
inline constexpr std::uint64_t kFoldEvery = 512;

/// One check of one exporter, from the first datagram to the verdict: owns the checker, the rule
/// counters and timeline its results are folded into, the counts of datagrams and the times of the
/// first and last one, and the report model every renderer reads. Front ends hand it datagrams and
/// describe their input; they never fold, count or judge themselves. Several runs may live side by
/// side (one per direction of a relay, one per exporter); a run is not thread-safe.
class TCheckRun {
 public:
  using Clock = std::function<TDateTime()>;

  /// clock gives the time of each datagram checked with Check (NowUTC when empty); timeFormatter
  /// writes the time column of the flow lines. keepDebugLines false builds no debug lines, for a run
  /// that never saves them.
  TCheckRun(Clock clock, TimeFormatter timeFormatter, bool keepDebugLines);
  TCheckRun(const TCheckRun&) = delete;
  TCheckRun& operator=(const TCheckRun&) = delete;

  /// Checks one UDP payload from sender at the time of the run's clock.
  void Check(const std::uint8_t* data, std::size_t size, std::string_view sender);
  /// Checks one UDP payload at the given time (a packet's capture time); packet is its 1-based
  /// number in a capture (0 when live), for where findings were first seen.
  void CheckAt(TDateTime time, std::uint64_t packet, const std::uint8_t* data, std::size_t size,
               std::string_view sender);

  /// Folds the results pending in the checker into the counters and the timeline. Check folds on
  /// its own every few thousand datagrams, so memory stays flat; Report folds too.
  void Fold();

  /// What was checked: the front end fills in the kind, file or address and port; the run fills in
  /// the datagram counts, the packet numbers and the notes.
  TCheckSource& Source() { return m_model.Source; }
  /// The front end's notes on its input (skipped packets, ...), shown before the run's own.
  void SetNotes(std::vector<std::string> notes) { m_sourceNotes = std::move(notes); }

  /// Folds and fills the report model: counters, senders, findings, health, sampled packets,
  /// timeline, times and the verdict. Call it again to refresh.
  const TReportModel& Report();
  /// The model as last filled by Report.
  const TReportModel& Model() const { return m_model; }
  /// The exit status of the verdict as last judged (strict: only "compatible" is 0).
  int ExitStatus(bool strict = false) const { return ExitStatusOf(m_model.Verdict.Level, strict); }

  /// Keeps the newest maxLines flow lines (default kMaxFlowLines); before the first datagram.
  void SetFlowLineBound(std::size_t maxLines) { m_checker.SetFlowLineBound(maxLines); }
  /// Folds on its own every datagrams datagrams (default kFoldEvery): the results waiting to be
  /// folded take about 128 bytes a datagram, which a fleet of thousands of runs keeps low.
  void SetFoldEvery(std::uint64_t datagrams) { m_foldEvery = datagrams == 0 ? 1 : datagrams; }
  /// Keeps at most maxBuckets in the timeline (default kTimelineMaxBuckets); before the first datagram.
  /// Their storage is taken at once, so memory does not step up as the run goes on.
  void SetTimelineBuckets(std::size_t maxBuckets) {
    m_model.Timeline = TTimeline(maxBuckets);
    m_model.Timeline.ReserveAll();
  }

  /// Fetches the run's state into the cache a while before its next datagram is checked: step 0
  /// the run itself, then steps 1 and 2 what it points to (see TSFlowThread::PrefetchState), each a
  /// while after the one before.
  void PrefetchState(int step) const;

  TSFlowThread& Checker() { return m_checker; }
  const TSFlowThread& Checker() const { return m_checker; }
  const TRuleCounters& Counters() const { return m_counters; }
  /// Datagrams handed to the checker, and of those the ones with a check result (the others broke
  /// off while being decoded).
  std::uint64_t Datagrams() const { return m_datagrams; }
  std::uint64_t Checked() const { return m_checked; }
  std::uint64_t Undecodable() const { return m_datagrams - m_checked; }
  /// The check time of the first and the last datagram (0 before the first).
  TDateTime FirstTime() const { return m_firstTime; }
  TDateTime LastTime() const { return m_lastTime; }

 private:
  void checkNow(std::uint64_t packet, const std::uint8_t* data, std::size_t size, std::string_view sender);

  // What every datagram or fold uses first, then the checker, then what only a report reads
  // (PrefetchState fetches the first two).
  Clock m_clock;
  TDateTime m_now = 0;  // the time of the datagram being checked; the checker's clock reads it
  bool m_keepDebugLines;
  TRuleCounters m_counters;
  TSampledPackets m_packets;
  std::vector<TSFlowInfo> m_pending;  // taken from the checker at each fold
  std::uint64_t m_datagrams = 0;
  std::uint64_t m_checked = 0;
  std::uint64_t m_foldEvery = kFoldEvery;
  TDateTime m_firstTime = 0, m_lastTime = 0;
  TSFlowThread m_checker;
  TReportModel m_model;
  std::vector<std::string> m_sourceNotes;  // the front end's notes, before the run adds its own
};

}  // namespace dravik
