#pragma once

#include <cstdint>

#include "environment/DateTime.h"

namespace dravik {

/// The check result of one datagram, as the checker leaves it for the tally. Counts hold
/// Samples >= SupportedSamples >= SequencedSamples and
/// FlowRecords >= RawHeaderFlows >= IPFlows >= TcpUdpFlows.
struct TSFlowInfo {
  bool VersionOk = false;      // rule 1 passed
  bool SourceChanged = false;  // rule 1 passed, rule 2 failed
  bool AgentIsIPv4 = false;    // rules 1 to 3 passed
  std::uint32_t Samples = 0;
  std::uint32_t SupportedSamples = 0;
  std::uint32_t SequencedSamples = 0;
  std::uint32_t FlowRecords = 0;
  std::uint32_t RawHeaderFlows = 0;
  std::uint32_t IPFlows = 0;
  std::uint32_t TcpUdpFlows = 0;
  // Sampled packets (flow samples of format 1 or 3), whatever the rules said of them, by what their
  // raw packet header holds: Shown = IPv4 TCP or UDP behind any number of VLAN tags (traffic
  // Veltrix shows), NotShown = any other traffic, Unknown = no raw packet header or one cut short.
  // ToFlows counts the ones that became a flow. Zero for a datagram failing rule 1.
  std::uint32_t SampledPackets = 0;
  std::uint32_t ShownPackets = 0;
  std::uint32_t NotShownPackets = 0;
  std::uint32_t UnknownPackets = 0;
  std::uint32_t PacketsToFlows = 0;
  TDateTime Timestamp = 0;  // UTC, when the check began
};

}  // namespace dravik
