#include "report/JsonReport.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <ostream>

#include "report/JsonDocument.h"
#include "report/TextReport.h"

namespace dravik {

using nlohmann::ordered_json;

const char* ReportProgramVersion() { return DRAVIK_VERSION; }

const char* CauseId(TFindingCause cause) {
  switch (cause) {
    case TFindingCause::NotSFlowVersion5:
      return "not_sflow_version_5";
    case TFindingCause::OtherSender:
      return "other_sender";
    case TFindingCause::AgentIPv6:
      return "agent_ipv6";
    case TFindingCause::AgentUnknownType:
      return "agent_unknown_type";
    case TFindingCause::CounterSample:
      return "counter_sample";
    case TFindingCause::OtherSampleFormat:
      return "other_sample_format";
    case TFindingCause::SourceIdType:
      return "source_id_type";
    case TFindingCause::SourceIdAboveSlots:
      return "source_id_above_0xffff";
    case TFindingCause::ExpandedIndexBeyondSlots:
      return "expanded_index_beyond_slots";
    case TFindingCause::SequenceZero:
      return "sequence_zero";
    case TFindingCause::SequenceRepeated:
      return "sequence_repeated";
    case TFindingCause::SequenceWentBack:
      return "sequence_went_back";
    case TFindingCause::RecordBesideRawHeader:
      return "record_beside_raw_header";
    case TFindingCause::RecordWithoutRawHeader:
      return "record_without_raw_header";
    case TFindingCause::EtherType:
      return "ethernet_type";
    case TFindingCause::HeaderProtocol:
      return "header_protocol";
    case TFindingCause::IpProtocol:
      return "ip_protocol";
    case TFindingCause::Undecodable:
      return "undecodable";
  }
  return "unknown";
}

namespace {

const char* UnitId(TItemUnit unit) {
  switch (unit) {
    case TItemUnit::Datagrams:
      return "datagrams";
    case TItemUnit::Samples:
      return "samples";
    case TItemUnit::FlowRecords:
      return "flow_records";
  }
  return "";
}

/// The timeline, compactly: each bucket as [datagrams, flows], with the failures of rules 1 to 8
/// after them when there were any.
ordered_json TimelineJson(const TTimeline& t) {
  ordered_json buckets = ordered_json::array();
  for (const TTimelineBucket& b : t.Buckets()) {
    ordered_json bucket = {b.Datagrams, b.Flows};
    if (std::any_of(b.Failed.begin(), b.Failed.end(), [](std::uint64_t n) { return n != 0; }))
      for (std::uint64_t n : b.Failed) bucket.push_back(n);
    buckets.push_back(std::move(bucket));
  }
  return {{"start_unix_ms", t.Empty() ? ordered_json(nullptr) : ordered_json(t.StartUnixMs())},
          {"bucket_seconds", t.BucketSeconds()},
          {"buckets", std::move(buckets)}};
}

}  // namespace

ordered_json SourceJson(const TCheckSource& s) {
  ordered_json source;
  if (s.SourceKind == TCheckSource::Kind::Capture) {
    source["kind"] = "capture";
    source["file"] = s.CaptureFile;
    source["link"] = s.LinkName;
    source["packets"] = s.Packets;
    source["first_packet"] = s.FirstPacket;
    source["last_packet"] = s.LastPacket;
    source["unread_from_packet"] = s.UnreadFrom == 0 ? ordered_json(nullptr) : ordered_json(s.UnreadFrom);
    source["cut_short_packets"] = s.CutShort;
  } else {
    source["kind"] = "live";
    source["interface"] = s.Interface.empty() ? ordered_json(nullptr) : ordered_json(s.Interface);
    source["address"] = s.Address.empty() ? ordered_json(nullptr) : ordered_json(s.Address);
    source["duration_seconds"] = s.DurationSeconds;
    source["lost_before_checking"] = s.LostBeforeChecking;
  }
  source["port"] = s.Port;
  source["datagrams"] = s.Datagrams;
  source["notes"] = s.Notes;
  return source;
}

ordered_json TimeJson(TDateTime t) {
  return t == 0 ? ordered_json(nullptr) : ordered_json(UtcDateTimeText(t));
}

ordered_json UnixMsJson(TDateTime t) {
  return t == 0 ? ordered_json(nullptr) : ordered_json(DateTimeToUnixMs(t));
}

ordered_json ReportJson(const TReportModel& m) {
  ordered_json j;
  j["format"] = kCheckReportFormat;
  j["format_version"] = kReportFormatVersion;
  j["dravik_version"] = ReportProgramVersion();
  j["source"] = SourceJson(m.Source);
  j["start"] = TimeJson(m.Start);
  j["end"] = TimeJson(m.End);
  j["start_unix_ms"] = UnixMsJson(m.Start);
  j["end_unix_ms"] = UnixMsJson(m.End);

  const TRuleCounters& c = m.Counters;
  ordered_json counters;
  for (int rule = 1; rule <= 8; ++rule) counters["ok" + std::to_string(rule)] = c.Ok(rule);
  counters["allsamples"] = c.allsamples;
  counters["allflows"] = c.allflows;
  for (int rule = 1; rule <= 8; ++rule) counters["fail" + std::to_string(rule)] = c.Failed(rule);
  j["counters"] = counters;
  ordered_json rules = ordered_json::array();
  for (int rule = 1; rule <= 8; ++rule)
    rules.push_back(
        {{"rule", rule}, {"name", RuleName(rule)}, {"ok", c.Ok(rule)}, {"failed", c.Failed(rule)}});
  j["rules"] = rules;
  j["undecodable_datagrams"] = m.Undecodable;

  ordered_json senders = ordered_json::array();
  for (const TSenderCount& sender : m.Senders)
    senders.push_back({{"address", sender.Address}, {"datagrams", sender.Count}});
  j["senders"] = senders;
  j["other_senders_datagrams"] = m.OtherSenders;
  j["remembered_source"] = m.RememberedSource;

  ordered_json findings = ordered_json::array();
  for (const TFinding& f : m.Findings) {
    ordered_json first{{"time", UtcDateTimeText(f.FirstSeen)},
                       {"unix_ms", DateTimeToUnixMs(f.FirstSeen)},
                       {"sender", f.FirstSender}};
    first["packet"] = f.FirstPacket == 0 ? ordered_json(nullptr) : ordered_json(f.FirstPacket);
    findings.push_back({{"rule", f.Rule},
                        {"rule_name", RuleName(f.Rule)},
                        {"cause", CauseId(f.Cause)},
                        {"key", f.Key},
                        {"text", f.Text},
                        {"count", f.Count},
                        {"unit", UnitId(f.Unit)},
                        {"costs_flows", f.CostsFlows},
                        {"kind", FindingKindId(f.Kind)},
                        {"other_values", f.OtherValues},
                        {"value", f.Value},
                        {"meaning", f.Meaning},
                        {"advice", f.Advice},
                        {"first_seen", first},
                        {"estimated_flow_records_lost", f.EstimatedFlowRecordsLost}});
  }
  j["findings"] = findings;

  const TExporterHealthReport& h = m.Health;
  ordered_json agents = ordered_json::array();
  for (const TAgentHealth& a : h.Agents)
    agents.push_back({{"agent", a.Agent},
                      {"sub_agent", a.SubAgent},
                      {"datagrams", a.Datagrams},
                      {"lost", a.Lost},
                      {"gaps", a.Gaps},
                      {"repeated", a.Repeated},
                      {"out_of_order", a.Late},
                      {"restarts", a.Restarts}});
  ordered_json sources = ordered_json::array();
  for (const TSourceHealth& src : h.Sources)
    sources.push_back({{"if_index", src.Index},
                       {"samples", src.Samples},
                       {"sampling_rates", src.SamplingRates},
                       {"more_sampling_rates", src.MoreSamplingRates},
                       {"drops_first", src.FirstDrops},
                       {"drops_last", src.LastDrops},
                       {"drops_during", src.DropsDuring}});
  j["health"] = {{"agents", agents},
                 {"other_agent_datagrams", h.OtherAgentDatagrams},
                 {"sources", sources},
                 {"source_count", h.SourceCount},
                 {"lines", h.Lines}};

  j["verdict"] = {{"level", VerdictLevelId(m.Verdict.Level)},
                  {"flow_records", m.Verdict.FlowRecords},
                  {"flows_used", m.Verdict.FlowsUsed},
                  {"incomplete", m.Verdict.Incomplete},
                  {"sampled_packets", m.Packets.Sampled},
                  {"shown_packets", m.Packets.Showable()},
                  {"packets_to_flows", m.Packets.ToFlows},
                  {"packets_lost", m.Packets.Lost()},
                  {"packets_not_shown", m.Packets.NotShown},
                  {"packets_unknown", m.Packets.Unknown},
                  {"text", m.Verdict.Text}};
  j["timeline"] = TimelineJson(m.Timeline);
  return j;
}

std::string JsonReportText(const TReportModel& model) {
  return ReportJson(model).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

ordered_json LiveProgressJson(const TJsonLiveProgress& live) {
  ordered_json progress = {{"elapsed_seconds", live.ElapsedSeconds},
                           {"datagrams_per_second", live.DatagramsPerSecond},
                           {"lost", live.Lost},
                           {"final", live.Final}};
  if (live.Final) progress["ended_by"] = live.EndedBy;
  return progress;
}

std::string JsonReportLine(const TReportModel& model, const TJsonLiveProgress& live) {
  ordered_json j = ReportJson(model);
  j["live"] = LiveProgressJson(live);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void WriteJsonReport(std::ostream& out, const TReportModel& model) { out << JsonReportText(model); }

}  // namespace dravik
