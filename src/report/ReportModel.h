#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "collect/Findings.h"
#include "collect/FlowList.h"
#include "collect/Health.h"
#include "collect/LineList.h"
#include "collect/OutputFiles.h"
#include "collect/SenderList.h"
#include "collect/Tally.h"
#include "collect/Timeline.h"
#include "environment/DateTime.h"

// The report model: what one check found, filled once by the front end that ran the check (the
// capture check of dravik-cli, the window, live listening) and read by every renderer (the text
// report, JSON, HTML, the window's findings view). Renderers decide nothing of their own: every
// number, verdict and sentence they show comes from here.
//
// Filling it, in short:
//   TReportModel model;
//   model.Source = ...;                        // what was checked
//   model.Start = ...; model.End = ...;        // first and last check time
//   model.SetResults(counters, checker.IPs(), checker.SourceIP(), checker.Findings(), checker.Health());
//   model.FlowLines = &checker.Flows();        // optional: the lines behind the files
//   model.DebugLines = &checker.DebugList();
// SetResults derives the findings, health and verdict from the collectors; call it again to
// refresh (e.g. at every tally).

namespace dravik {

/// What was checked.
struct TCheckSource {
  enum class Kind { Capture, Live };
  Kind SourceKind = Kind::Capture;
  // A capture: its file name as given, link type, packets read, and the first and last packet
  // number (1-based) that carried a checked sFlow datagram (0 when none did).
  std::string CaptureFile;
  std::string LinkName;
  std::uint64_t Packets = 0;
  std::uint64_t FirstPacket = 0;
  std::uint64_t LastPacket = 0;
  /// The first packet that could not be read (the capture is damaged there); 0 when all was read.
  std::uint64_t UnreadFrom = 0;
  /// Packets the capture's snapshot length cut short before the end of their datagram: not checked.
  std::uint64_t CutShort = 0;
  // Live reception: the interface watched (empty on a socket), the local address listened on (on
  // an interface: the one datagrams went to, empty for all), the UDP port, and for how long.
  std::string Interface;
  std::string Address;
  std::uint16_t Port = kDefaultSFlowPort;
  double DurationSeconds = 0;
  /// Live: datagrams that arrived but were never checked (a full receive or capture buffer).
  std::uint64_t LostBeforeChecking = 0;
  // Both: the datagrams handed to the checker.
  std::uint64_t Datagrams = 0;
  /// Other facts about the input worth a line (skipped packets, a capture that ends early, ...).
  std::vector<std::string> Notes;
};

/// The unit a rule counts.
enum class TItemUnit { Datagrams, Samples, FlowRecords };

/// What a cause of failed items means for the flows: lost through the exporter, traffic Veltrix does
/// not show anyway (not counted against the exporter), or harmless (costs no flow).
enum class TFindingKind { Loss, NotShown, Harmless };

/// One cause of failed (or harmlessly unused) items, in words for the administrator.
struct TFinding {
  int Rule = 0;  // 1 to 8; 0 for datagrams that could not be decoded
  TFindingCause Cause = TFindingCause::Undecodable;
  std::uint64_t Key = 0;  // the cause's value as a number (see TFindingEntry)
  std::string Text;       // the cause's value as text, for causes keyed by an address; else empty
  TItemUnit Unit = TItemUnit::Datagrams;
  std::uint64_t Count = 0;  // items of Unit
  TFindingKind Kind = TFindingKind::Loss;
  bool CostsFlows = true;    // Kind is Loss: the exporter loses flows by it
  bool OtherValues = false;  // the entry for values beyond the ones kept one by one
  std::string Value;         // what was seen, named (e.g. "Ethernet type 0x86DD (IPv6)"); escaped, bounded
  std::string Meaning;       // what it means for Veltrix
  std::string Advice;        // what to change on the exporter, in general sFlow terms
  // Where it was first seen.
  TDateTime FirstSeen = 0;
  std::string FirstSender;
  std::uint64_t FirstPacket = 0;  // capture packet number; 0 when live
  /// Flow records this cause is estimated to have cost (the count times the records per item seen
  /// in this check); the findings are ordered by it, largest loss first. 0 when harmless.
  double EstimatedFlowRecordsLost = 0;
  /// The position of its entry among the collector's entries: debug lines tagged with it + 1 show it.
  std::size_t Entry = 0;
};

/// Would Veltrix show this exporter's traffic?
enum class TVerdictLevel {
  Compatible,          // every datagram, sample and flow record passed all eight rules
  CompatibleForFlows,  // every packet Veltrix shows became a flow; what failed is harmless or not shown
  UsableWithLosses,    // some packets Veltrix would show are lost through the exporter
  NotUsable,           // none of them became a flow
  NoData,              // no datagram checked, or none carrying a flow sample
  Incomplete,          // the input could not be read to its end, and the part read showed no loss
};

struct TVerdict {
  TVerdictLevel Level = TVerdictLevel::NoData;
  std::uint64_t FlowRecords = 0;  // flow records decoded (in samples that passed rules 4 and 5)
  std::uint64_t FlowsUsed = 0;    // of those, the ones that became flows (rule 8 passed)
  /// One sentence, e.g. "usable, with losses: 181 of 189 sampled packets Veltrix would show became
  /// flows (95%)".
  std::string Text;
  /// "compatible", "compatible for flows", "usable with losses", "not usable", "no data" or
  /// "incomplete".
  std::string LevelName;
  /// Part of the input could not be read (a damaged capture, or datagrams cut short by its snapshot
  /// length): the level holds for what was read only (Text says so).
  bool Incomplete = false;
};

/// The exit status of a verdict: 0 compatible (and compatible for flows unless strict), 1 usable
/// with losses or not usable (and compatible for flows when strict), 2 no data or incomplete.
int ExitStatusOf(TVerdictLevel level, bool strict);
/// The stable identifier of a level, e.g. "compatible_for_flows".
const char* VerdictLevelId(TVerdictLevel level);
/// The words of a level as reports show them, e.g. "compatible for flows".
std::string VerdictLevelName(TVerdictLevel level);
/// Whether a level means the exporter's flows come through (shown green).
bool IsGoodLevel(TVerdictLevel level);

/// Sources listed in the health part at most; the rest are only counted.
inline constexpr std::size_t kMaxReportedSources = 64;

struct TExporterHealthReport {
  std::vector<TAgentHealth> Agents;
  std::uint64_t OtherAgentDatagrams = 0;
  std::vector<TSourceHealth> Sources;  // at most kMaxReportedSources, in order of first appearance
  std::size_t SourceCount = 0;         // all sources seen
  /// The health facts in words, one line each (what a renderer without its own layout shows).
  std::vector<std::string> Lines;
};

/// The whole report of one check.
struct TReportModel {
  TCheckSource Source;
  /// Check results over time; the front end adds each result as it folds it into the counters.
  TTimeline Timeline;
  TDateTime Start = 0;  // the first datagram's check time (UTC); 0 when none
  TDateTime End = 0;    // the last one's
  /// The 18 counters of the rule table, as the window shows them.
  TRuleCounters Counters;
  /// The sampled packets split by what Veltrix makes of them.
  TSampledPackets Packets;
  /// Datagrams that broke off while being decoded (counted in no rule).
  std::uint64_t Undecodable = 0;
  /// Datagrams per sender address, in order of first arrival.
  std::vector<TSenderCount> Senders;
  /// Datagrams of senders beyond the ones the sender list keeps (shown as kOtherSendersCaption).
  std::uint64_t OtherSenders = 0;
  /// The sender rule 2 compares with; empty before the first version-5 datagram.
  std::string RememberedSource;
  /// Largest loss first, harmless ones last.
  std::vector<TFinding> Findings;
  TExporterHealthReport Health;
  TVerdict Verdict;
  /// The flow lines and debug lines, when the front end offers them (not owned; may be null).
  const TFlowList* FlowLines = nullptr;
  const TLineList* DebugLines = nullptr;

  /// Fills Counters, Undecodable, Senders, RememberedSource, Findings, Health and Verdict (judged
  /// with Packets and Source as they are).
  void SetResults(const TRuleCounters& counters, const TSenderList& senders,
                  std::string_view rememberedSource, const TFindingsCollector& findings,
                  const TExporterHealth& health);
  /// Derives what follows from the figures as they stand: the findings' estimated losses and their
  /// order, the health lines and the verdict. SetResults ends with it; a merge of reports calls it
  /// on the merged figures, so a merged verdict is judged, never averaged.
  void DeriveFromFigures();
};

/// The rule a cause belongs to (0 for undecodable datagrams), the unit it counts and whether it
/// costs flows.
int RuleOf(TFindingCause cause);
TItemUnit UnitOf(TFindingCause cause);
bool CostsFlows(TFindingCause cause);
/// The kind of one cause and value (an Ethernet type of IPv6 is traffic Veltrix does not show, a
/// second VLAN tag a loss).
TFindingKind KindOf(TFindingCause cause, std::uint64_t key);

/// Describes one aggregated entry: value named, meaning and advice filled in (estimate left 0).
TFinding DescribeFinding(const TFindingEntry& entry);
/// "costs flows", "traffic Veltrix does not show (not counted against the exporter)" or "harmless
/// (costs no flows)".
const char* FindingKindText(TFindingKind kind);
/// "loss", "not shown" or "harmless".
const char* FindingKindName(TFindingKind kind);
/// "loss", "not_shown" or "harmless".
const char* FindingKindId(TFindingKind kind);
/// The verdict of a model whose counters, packets, findings and source are filled.
TVerdict JudgeVerdict(const TReportModel& model);
/// The share of the sampled packets Veltrix shows that become flows, as the verdict's figure gives
/// it: "95%", "less than 1%" (some, but under 1%), "0%" (none, or none shown).
std::string ShownPacketsPercent(const TSampledPackets& packets);
/// "datagrams", "samples", "flow records" (or the singular for a count of 1).
std::string UnitName(TItemUnit unit, std::uint64_t count);
/// Where a live run listened: "0.0.0.0 port 6343" or "interface eth0, UDP to 192.0.2.1 port 6343".
std::string ListenedOn(const TCheckSource& source);

/// The note of a source merged from reports of different UDP ports (its Port is then 0): it names
/// them, so that a merge of merged reports knows them too.
inline constexpr std::string_view kMergedPortsNote = "Merged from reports of different UDP ports: ";
/// The ports a source's datagrams went to: its port, or the ones its merged-ports note names.
std::vector<std::uint16_t> PortsOf(const TCheckSource& source);
/// "port 6343", or of a source merged from reports of different ports "ports 6343, 16343".
std::string PortText(const TCheckSource& source);
/// The capture a run read, with its link type where known: "exporter.pcap (Ethernet)".
std::string CaptureRead(const TCheckSource& source);

/// The rule's short name, e.g. "Source ID / Sequence".
std::string RuleName(int rule);

}  // namespace dravik
