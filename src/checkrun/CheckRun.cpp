#include "checkrun/CheckRun.h"

#include <utility>

#include "base/Plural.h"
#include "base/Prefetch.h"
#include "environment/NoxTimezone.h"

namespace dravik {

TCheckRun::TCheckRun(Clock clock, TimeFormatter timeFormatter, bool keepDebugLines)
    : m_clock(clock ? std::move(clock) : Clock(NowUTC)),
      m_keepDebugLines(keepDebugLines),
      m_checker([this] { return m_now; }, std::move(timeFormatter)) {
  // The text of a debug line costs more than the check itself: a run that never saves them builds none.
  m_checker.SetBuildDebugLines(keepDebugLines);
}

void TCheckRun::Check(const std::uint8_t* data, std::size_t size, std::string_view sender) {
  m_now = m_clock();
  checkNow(0, data, size, sender);
}

void TCheckRun::CheckAt(TDateTime time, std::uint64_t packet, const std::uint8_t* data, std::size_t size,
                        std::string_view sender) {
  m_now = time;
  checkNow(packet, data, size, sender);
}

void TCheckRun::checkNow(std::uint64_t packet, const std::uint8_t* data, std::size_t size,
                         std::string_view sender) {
  if (m_datagrams == 0) {
    m_firstTime = m_now;
    m_model.Source.FirstPacket = packet;
  }
  m_lastTime = m_now;
  m_model.Source.LastPacket = packet;
  m_checker.SetPacketNumber(packet);
  m_checker.ProcessPacket(data, size, sender);
  // Folded this often so that memory stays flat however long the run.
  if (++m_datagrams % m_foldEvery == 0) Fold();
}

void TCheckRun::PrefetchState(int step) const {
  if (step == 0) {
    PrefetchBetween(this, &m_checker);
    m_checker.PrefetchSelf();
    // Of the model, what each datagram writes (the packet numbers) and the timeline a fold adds to.
    PrefetchBytes(&m_model.Source.FirstPacket, 2 * sizeof(std::uint64_t));
    PrefetchObject(&m_model.Timeline);
    return;
  }
  m_checker.PrefetchState(step);
  if (step == 1) {
    // Where the fold writes: the pending results it swaps in and the newest bucket of the timeline.
    PrefetchBytes(m_pending.data(), 64);
    const auto& buckets = m_model.Timeline.Buckets();
    if (!buckets.empty()) PrefetchObject(&buckets.back());
  }
}

void TCheckRun::Fold() {
  m_checker.TakeInfos(m_pending);
  m_checked += m_pending.size();
  m_model.Timeline.AddAll(m_pending);
  for (const TSFlowInfo& info : m_pending) m_packets.Fold(info);
  m_counters.FoldAll(m_pending);
  // A run that never saves its debug lines drops them rather than hold up to the bound.
  if (!m_keepDebugLines) m_checker.ClearDebugList();
}

const TReportModel& TCheckRun::Report() {
  Fold();
  TCheckSource& source = m_model.Source;
  source.Datagrams = m_datagrams;
  source.Notes = m_sourceNotes;
  if (Undecodable() > 0) {
    source.Notes.push_back("Not decodable: " + Plural(Undecodable(), "datagram", "datagrams") +
                           (m_keepDebugLines
                                ? " (their debug lines begin with \"Exception: \")"
                                : " (--debug lists them as lines beginning with \"Exception: \")"));
  }
  m_model.Start = m_firstTime;
  m_model.End = m_lastTime;
  m_model.Packets = m_packets;
  m_model.SetResults(m_counters, m_checker.IPs(), m_checker.SourceIP(), m_checker.Findings(),
                     m_checker.Health());
  m_model.FlowLines = &m_checker.Flows();
  m_model.DebugLines = m_keepDebugLines ? &m_checker.DebugList() : nullptr;
  return m_model;
}

}  // namespace dravik
