#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/ZeroedArray.h"

namespace dravik {

/// One sFlow agent (agent address and sub-agent id) as its datagram sequence numbers show it.
struct TAgentHealth {
  std::string Agent;  // the agent address from the datagram header
  std::uint32_t SubAgent = 0;
  std::uint64_t Datagrams = 0;
  std::uint64_t Lost = 0;      // sequence numbers skipped: datagrams lost on the way (or not sent)
  std::uint64_t Gaps = 0;      // times the sequence jumped ahead
  std::uint64_t Repeated = 0;  // the same sequence number again: a duplicated datagram
  // A lower sequence number inside the last gap, sent earlier: arrived out of order.
  std::uint64_t Late = 0;
  // The sequence numbers started again: the agent, or its sFlow process alone, restarted.
  std::uint64_t Restarts = 0;
};

/// One sampling source (an ifIndex with a slot) as its flow samples describe it.
struct TSourceHealth {
  std::uint32_t Index = 0;  // the source id index (ifIndex)
  std::uint64_t Samples = 0;
  std::vector<std::uint32_t> SamplingRates;  // distinct rates in order of first appearance
  bool MoreSamplingRates = false;            // more distinct rates than kept
  std::uint32_t FirstDrops = 0;              // the agent's drop counter in the first sample
  std::uint32_t LastDrops = 0;               // and in the latest
  /// Samples the agent reported dropped during this check: the rises of its drop counter, which
  /// starts again from 0 when the agent restarts.
  std::uint64_t DropsDuring = 0;
};

/// What explains odd numbers: datagrams lost or repeated per agent, agent restarts, the sampling
/// rates per source and the sample drops the agent reports. Bounded: kMaxAgents agents are
/// followed (the datagrams of further agents are only counted), and one entry per slot.
class TExporterHealth {
 public:
  static constexpr std::size_t kMaxAgents = 64;
  static constexpr std::size_t kMaxRatesPerSource = 8;
  static constexpr std::size_t kSlots = 65536;

  TExporterHealth();

  /// The header of a version-5 datagram: agent address bytes (4 or 16), sub-agent, datagram
  /// sequence number and uptime in milliseconds.
  void Datagram(const std::uint8_t* agent, std::size_t agentBytes, std::uint32_t subAgent,
                std::uint32_t sequence, std::uint32_t uptime);
  /// The same for an IPv4 agent (address in network order as one word): the steady stream of one
  /// agent takes a short path.
  void DatagramIPv4(std::uint32_t agent, std::uint32_t subAgent, std::uint32_t sequence,
                    std::uint32_t uptime) {
    if (m_lastIsIPv4 && agent == m_lastIPv4 && subAgent == m_lastIPv4SubAgent) [[likely]] {
      step(m_lastAgent, sequence, uptime);
      return;
    }
    datagramIPv4(agent, subAgent, sequence, uptime);
  }
  /// A flow sample (of either format) with a slot: its source index, sampling rate and drops.
  void Sample(std::uint32_t slot, std::uint32_t index, std::uint32_t samplingRate, std::uint32_t drops) {
    slot &= kSlots - 1;
    SlotState& s = m_slots[slot];
    if (s.source == 0 || s.rate != samplingRate) [[unlikely]]
      noteRate(s, slot, index, samplingRate, drops);
    // A counter that went back by more than half its range was reset (the agent restarted): what it
    // shows now was dropped since.
    const std::uint32_t rise = drops - s.lastDrops;
    if (s.samples != 0) s.dropsDuring += rise < 0x80000000u ? rise : drops;
    s.lastDrops = drops;
    ++s.samples;
  }

  /// Fetches what the next datagram of the last agent, with samples of the first slots, works on
  /// into the cache, in two steps a while apart: the first brings what the second reads.
  void PrefetchFirst() const {
    if (m_lastAgent < m_agents.size()) {
      PrefetchObject(&m_agentStates[m_lastAgent]);
      PrefetchObject(&m_agents[m_lastAgent]);
    }
    m_slots.PrefetchChunkOf(0);
  }
  void PrefetchSecond(std::size_t slotCount) const { m_slots.PrefetchElements(0, slotCount); }

  const std::vector<TAgentHealth>& Agents() const { return m_agents; }
  /// Datagrams of agents beyond the first kMaxAgents.
  std::uint64_t OtherAgentDatagrams() const { return m_otherAgentDatagrams; }
  /// Number of sources seen.
  std::size_t SourceCount() const { return m_sources.size(); }
  /// The first max sources, in order of first appearance.
  std::vector<TSourceHealth> Sources(std::size_t max) const;

 private:
  struct AgentState {
    std::array<std::uint8_t, 16> address{};
    std::uint8_t addressBytes = 0;
    std::uint32_t subAgent = 0;
    std::uint32_t lastSequence = 0;
    std::uint32_t lastUptime = 0;
    std::uint32_t gapFloor = 0;  // the sequence number before the last gap; the gap is empty when equal
  };
  struct SlotState {
    std::uint32_t rate = 0;
    std::uint32_t firstDrops = 0;
    std::uint32_t lastDrops = 0;
    std::uint32_t source = 0;  // position in m_sources + 1; 0 while unseen
    std::uint64_t samples = 0;
    std::uint64_t dropsDuring = 0;
  };
  struct SourceState {
    std::uint32_t slot = 0;
    std::uint32_t index = 0;
    std::vector<std::uint32_t> rates;
    bool moreRates = false;
  };
  void noteRate(SlotState& s, std::uint32_t slot, std::uint32_t index, std::uint32_t rate,
                std::uint32_t drops);
  void datagramIPv4(std::uint32_t agent, std::uint32_t subAgent, std::uint32_t sequence,
                    std::uint32_t uptime);
  /// Counts one datagram of the followed agent at position i.
  void step(std::size_t i, std::uint32_t sequence, std::uint32_t uptime);

  std::vector<AgentState> m_agentStates;  // beside m_agents, same positions
  std::vector<TAgentHealth> m_agents;
  std::size_t m_lastAgent = 0;
  bool m_lastIsIPv4 = false;  // m_lastAgent is the IPv4 agent m_lastIPv4 with m_lastIPv4SubAgent
  std::uint32_t m_lastIPv4 = 0;
  std::uint32_t m_lastIPv4SubAgent = 0;
  std::uint64_t m_otherAgentDatagrams = 0;
  // Storage only for the slots in use, in chunks of 32 (768 bytes) since an exporter uses few.
  ZeroedArray<SlotState, 32> m_slots;
  std::vector<SourceState> m_sources;
};

}  // namespace dravik
