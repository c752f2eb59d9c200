#pragma once

// What every datagram checked by TSFlowThread must leave behind, whatever its bytes: shared by the
// fuzz targets that drive the checker (one datagram, a sequence, whole captures).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "checker/sfdecode.h"

namespace dravik::fuzz {

inline void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

inline bool IsPrintableLine(std::string_view line) {
  for (unsigned char c : line)
    if (c < 0x20 || c >= 0x7F) return false;
  return true;
}

/// Datagrams checked by this process; printed at exit, for the fuzzing figures.
inline std::uint64_t& DatagramsChecked() {
  static std::uint64_t count = [] {
    std::atexit([] {
      std::fprintf(stderr, "datagrams checked: %llu\n", static_cast<unsigned long long>(DatagramsChecked()));
    });
    return std::uint64_t{0};
  }();
  return count;
}

/// Runs one datagram through the checker and checks: nothing escapes ProcessPacket; exactly one
/// outcome (a check result or one "Exception: " line, the last line added); the counts of a result
/// are ordered Samples >= SupportedSamples >= SequencedSamples and FlowRecords >= RawHeaderFlows >=
/// IPFlows >= TcpUdpFlows, and a datagram failing rule 1, 2 or 3 counts nothing further; one flow
/// line per TCP/UDP flow and never more than 1000 kept; one debug line for a datagram failing rule
/// 1, 2 or 3; one sender count more; every line one
/// printable line of at most the 14 debug columns. The debug list must not have dropped lines.
inline void CheckDatagram(TSFlowThread& checker, const std::uint8_t* data, std::size_t size,
                          std::string_view peer) {
  // A debug line may name the source remembered before this datagram as well as its sender.
  const bool printableSenders = IsPrintableLine(peer) && IsPrintableLine(checker.SourceIP());
  const std::size_t infosBefore = checker.Infos().size();
  const std::size_t debugBefore = checker.DebugList().Count();
  const std::uint64_t flowsBefore = checker.Flows().Count() + checker.Flows().Dropped();
  std::uint64_t sendersBefore = 0;
  for (const TSenderCount& s : checker.IPs()) sendersBefore += s.Count;

  ++DatagramsChecked();
  try {
    checker.ProcessPacket(data, size, peer);
  } catch (...) {
    Require(false, "nothing escapes ProcessPacket");
  }

  Require(checker.DebugList().Dropped() == 0, "the harness keeps the debug list below its bound");
  const std::size_t newInfos = checker.Infos().size() - infosBefore;
  const std::size_t newLines = checker.DebugList().Count() - debugBefore;
  std::size_t exceptions = 0;
  for (std::size_t i = debugBefore; i < checker.DebugList().Count(); ++i) {
    std::string_view line = checker.DebugList()[i];
    // The debug CSV, a data file, holds the senders' text as given; only printable ones are checked.
    if (printableSenders) Require(IsPrintableLine(line), "debug lines are one printable line");
    if (line.starts_with("Exception: ")) {
      ++exceptions;
      Require(i + 1 == checker.DebugList().Count(), "the Exception line is the datagram's last line");
      line.remove_prefix(11);
    }
    std::size_t commas = 0;
    for (char c : line) commas += c == ',';
    Require(commas <= 13, "a debug line has at most 14 columns");
  }
  Require(exceptions <= 1, "at most one Exception line per datagram");
  Require(newInfos + exceptions == 1, "one check result or one Exception line per datagram");

  const std::uint64_t newFlows = checker.Flows().Count() + checker.Flows().Dropped() - flowsBefore;
  Require(checker.Flows().Count() <= kMaxFlowLines, "the flow list never exceeds 1000 lines");
  // Only the lines this datagram added: the older ones were checked by the datagrams that added them.
  const TFlowList& flows = checker.Flows();
  for (std::size_t i = flows.Count() - std::min<std::uint64_t>(newFlows, flows.Count()); i < flows.Count();
       ++i)
    Require(IsPrintableLine(flows[i]), "flow lines are printable");
  if (newInfos == 1) {
    const TSFlowInfo& r = checker.Infos().back();
    Require(r.Samples >= r.SupportedSamples && r.SupportedSamples >= r.SequencedSamples,
            "sample counts ordered");
    Require(r.FlowRecords >= r.RawHeaderFlows && r.RawHeaderFlows >= r.IPFlows && r.IPFlows >= r.TcpUdpFlows,
            "flow counts ordered");
    if (!r.VersionOk) Require(!r.SourceChanged && !r.AgentIsIPv4, "rule 1 failure ends the check");
    if (r.SourceChanged) Require(!r.AgentIsIPv4, "rule 2 failure ends the check");
    if (!r.AgentIsIPv4) {
      Require(r.Samples == 0 && r.FlowRecords == 0, "rule 3 failure ends the check");
      Require(newLines == 1, "a datagram failing rule 1, 2 or 3 leaves exactly one debug line");
    }
    Require(r.FlowRecords == 0 || r.SequencedSamples > 0, "records only of sequenced samples");
    Require(newFlows == r.TcpUdpFlows, "one flow line per TCP/UDP flow");
  }

  std::uint64_t sendersAfter = 0;
  for (const TSenderCount& s : checker.IPs()) sendersAfter += s.Count;
  Require(sendersAfter == sendersBefore + 1, "every datagram counts once for its sender");
}

/// Empties a long debug list, as a front end that saves it does, so that it never drops lines.
inline void DrainDebugList(TSFlowThread& checker, std::size_t keepDebugLines = 4096) {
  if (checker.DebugList().Count() > keepDebugLines) checker.ClearDebugList();
}

}  // namespace dravik::fuzz
