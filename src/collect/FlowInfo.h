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
  TDateTime Timestamp = 0;  // UTC, when the check began
};

}  // namespace dravik
