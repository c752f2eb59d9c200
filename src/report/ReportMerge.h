#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "report/FleetReport.h"
#include "report/ReportModel.h"
#include "report/ReportReader.h"

// Merging reports of the same exporters written on several collector hosts or over several days.
// Figures are added, never averaged: counters, sampled packets, datagrams, senders, findings (by
// cause and value) and health (per agent and per source); what is judged from them (the findings'
// estimated losses, the health lines, the verdict) is judged again from the sums by the same code
// that judges a single run.

namespace dravik {

/// Adds the input facts of another report to into: datagrams, packets and listening time added,
/// file names and interfaces listed, the first unread packet and the notes kept.
void MergeCheckSource(TCheckSource& into, const TCheckSource& from);

/// Adds the figures of from (a report of the same exporter, from a later input) to into: source,
/// times, counters, sampled packets, undecodable datagrams, senders, findings (by cause and value;
/// counts added, the earliest first sighting kept), health (agents by address and sub-agent,
/// sources by ifIndex: counts added, sampling rates united, the first drop counter from into and
/// the last from from) and timeline, within the bounds a single run keeps. Call
/// into.DeriveFromFigures() after the last one.
void MergeReportFigures(TReportModel& into, const TReportModel& from);

/// Merges documents into one fleet report: each exporter (by address, ignoring letter case) merged
/// over every document that holds it, in the order of their start times; up to kMaxFleetExporters
/// exporters one by one, in order of their first datagram (whatever the order of the documents),
/// the rest counted as other exporters.
class TFleetMerge {
 public:
  /// Adds a document read from the input called name.
  void Add(TReportDocument document, const std::string& name);
  /// The merged fleet, worst first. Points into this object: valid until the next Add or Report.
  const TFleetReport& Report();

 private:
  struct Exporter {
    std::string Address;
    std::vector<TReportModel> Parts;     // one per document that holds it
    std::vector<std::size_t> Documents;  // the document of each part
    TReportModel Merged;
  };
  std::vector<TReportDocument> m_documents;  // their exporters moved into m_exporters
  std::vector<std::string> m_names;
  std::deque<Exporter> m_exporters;                      // stable addresses: the report points into them
  std::unordered_map<std::string, std::size_t> m_index;  // lower-cased address to position
  TFleetReport m_report;
};

}  // namespace dravik
