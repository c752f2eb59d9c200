#pragma once

// A datagram checker on a controlled clock with the fixed HH:MM:SS time text, plus helpers to feed
// it crafted datagrams and read its lists back as plain strings.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "checker/sfdecode.h"
#include "environment/DateTime.h"
#include "sflowgen/SFlowBuilder.h"

namespace dravik::test {

// Tests craft their datagrams with the product's own builder.
using namespace dravik::sflowgen;

/// 2026-12-14 14:22:05 UTC.
inline constexpr std::int64_t kStartUnixMs = 1797258125000;
inline constexpr const char* kStartTimeText = "14:22:05";
inline constexpr const char* kSender = "192.0.2.7";

struct CheckerHarness {
  std::int64_t nowMs = kStartUnixMs;
  TSFlowThread checker{[this] { return UnixMsToDateTime(nowMs); }, FixedTimeFormatter()};

  void Send(const Bytes& datagram, std::string_view peer = kSender) {
    checker.ProcessPacket(datagram.data(), datagram.size(), peer);
  }
  void Send(const DatagramSpec& spec, std::string_view peer = kSender) { Send(EncodeDatagram(spec), peer); }

  std::vector<std::string> Debug() { return checker.DebugList().ToVector(); }
  std::vector<std::string> Flows() const { return checker.Flows().ToVector(); }
  /// Debug lines added since the last call.
  std::vector<std::string> NewDebug() {
    std::vector<std::string> all = Debug();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(m_seenDebug), all.end());
    m_seenDebug = all.size();
    return fresh;
  }
  /// The newest listed check result; call only when one is listed.
  const TSFlowInfo& LastInfo() { return checker.Infos().back(); }

 private:
  std::size_t m_seenDebug = 0;
};

/// A datagram with the given samples.
inline DatagramSpec Datagram(std::vector<SampleSpec> samples) {
  DatagramSpec d;
  d.samples = std::move(samples);
  return d;
}

/// A flow sample (format 1) with one raw packet header record of the given packet.
inline SampleSpec FlowSample(std::uint32_t sourceId, std::uint32_t sequence, std::uint32_t pool,
                             const PacketSpec& packet = {}) {
  SampleSpec s;
  s.format = 1;
  s.sourceId = sourceId;
  s.sequence = sequence;
  s.pool = pool;
  s.records.push_back(RawHeaderRecord(packet));
  return s;
}

/// An expanded flow sample (format 3) with one raw packet header record of the given packet.
inline SampleSpec ExpandedSample(std::uint32_t index, std::uint32_t sequence, std::uint32_t pool,
                                 const PacketSpec& packet = {}) {
  SampleSpec s;
  s.format = 3;
  s.sourceIdType = 0;
  s.sourceIdIndex = index;
  s.sequence = sequence;
  s.pool = pool;
  s.records.push_back(RawHeaderRecord(packet));
  return s;
}

/// The seven counts of a check result, for compact comparison.
struct Counts {
  std::uint32_t samples, supported, sequenced, records, raw, ip, tcpUdp;
  bool operator==(const Counts&) const = default;
};
inline Counts CountsOf(const TSFlowInfo& i) {
  return {i.Samples,        i.SupportedSamples, i.SequencedSamples, i.FlowRecords,
          i.RawHeaderFlows, i.IPFlows,          i.TcpUdpFlows};
}
inline std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "{" << c.samples << "," << c.supported << "," << c.sequenced << "," << c.records << ","
            << c.raw << "," << c.ip << "," << c.tcpUdp << "}";
}

}  // namespace dravik::test
