#include "fleet/FleetRun.h"

#include <utility>

#include "environment/NoxTimezone.h"

namespace dravik {

TFleetRun::TFleetRun(Options options) : m_options(std::move(options)) {
  if (!m_options.Clock) m_options.Clock = NowUTC;
  m_only.insert(m_options.Only.begin(), m_options.Only.end());
}

TCheckRun* TFleetRun::runOf(std::string_view sender, bool& filteredOut) {
  if (m_haveLast && sender == m_lastSender) {
    filteredOut = m_lastFilteredOut;
    return m_lastRun;
  }
  TCheckRun* run = nullptr;
  filteredOut = false;
  if (auto it = m_index.find(sender); it != m_index.end()) {
    run = m_runs[it->second].get();
  } else if (!m_only.empty() && m_only.find(sender) == m_only.end()) {
    filteredOut = true;
  } else if (m_runs.size() < m_options.MaxExporters) {
    // Each run reads the fleet's clock through the time of the datagram being checked (CheckAt), so
    // all exporters share one time base.
    auto made = std::make_unique<TCheckRun>(m_options.Clock, m_options.Formatter, m_options.KeepDebugLines);
    made->SetFlowLineBound(m_options.FlowLinesPerExporter);
    made->SetFoldEvery(m_options.FoldEvery);
    made->SetTimelineBuckets(m_options.TimelineBuckets);
    // Without debug lines kept, the header would be each exporter's only debug line, and its block.
    if (m_options.KeepDebugLines) made->Checker().AddDebugHeader();
    run = made.get();
    m_index.emplace(std::string(sender), m_runs.size());
    m_addresses.emplace_back(sender);
    m_runs.push_back(std::move(made));
  } else if (!m_othersAtLeast && m_others.find(sender) == m_others.end()) {
    if (m_others.size() < kMaxCountedOtherExporters) {
      m_others.emplace(sender);
    } else {
      m_othersAtLeast = true;
    }
  }
  m_lastSender.assign(sender);
  m_lastRun = run;
  m_lastFilteredOut = filteredOut;
  m_haveLast = true;
  return run;
}

TCheckRun* TFleetRun::RunOf(std::string_view sender) {
  bool filteredOut = false;
  return runOf(sender, filteredOut);
}

void TFleetRun::Check(const std::uint8_t* data, std::size_t size, std::string_view sender) {
  CheckAt(m_options.Clock(), 0, data, size, sender);
}

void TFleetRun::CheckAt(TDateTime time, std::uint64_t packet, const std::uint8_t* data, std::size_t size,
                        std::string_view sender) {
  bool filteredOut = false;
  TCheckRun* run = runOf(sender, filteredOut);
  if (filteredOut) {
    ++m_filteredOut;
    return;
  }
  ++m_datagrams;
  if (run == nullptr) {
    ++m_otherDatagrams;
    return;
  }
  if (m_report.Start == 0 || time < m_report.Start) m_report.Start = time;
  if (time > m_report.End) m_report.End = time;
  run->CheckAt(time, packet, data, size, sender);
}

const TFleetReport& TFleetRun::Report() {
  m_report.Source = m_source;
  m_report.Source.Datagrams = m_datagrams;
  m_report.Source.Notes = m_notes;
  m_report.Exporters.clear();
  for (std::size_t i = 0; i < m_runs.size(); ++i) {
    TCheckRun& run = *m_runs[i];
    // Each exporter was checked from the same input: its source is the fleet's with its own counts.
    TCheckSource& own = run.Source();
    const std::uint64_t first = own.FirstPacket, last = own.LastPacket;
    own = m_source;
    own.FirstPacket = first;
    own.LastPacket = last;
    m_report.Exporters.push_back({m_addresses[i], &run.Report()});
  }
  m_report.OtherExporters = m_others.size();
  m_report.OtherExportersAtLeast = m_othersAtLeast;
  m_report.OtherExportersDatagrams = m_otherDatagrams;
  m_report.Order();
  return m_report;
}

}  // namespace dravik
