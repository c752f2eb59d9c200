#include "collect/Health.h"

#include <algorithm>
#include <cstring>

#include "nettypes/NoxNetworkTypesV6.h"

namespace dravik {

namespace {

std::string AgentText(const std::uint8_t* agent, std::size_t bytes) {
  TNoxIP ip{};
  if (bytes == 4) {
    ip.isv6 = 0;
    ip.v4 = {agent[0], agent[1], agent[2], agent[3]};
  } else {
    ip.isv6 = 1;
    TIPv6 words{};
    for (std::size_t i = 0; i < 8; ++i)
      words[i] = static_cast<std::uint16_t>((agent[2 * i] << 8) | agent[2 * i + 1]);
    ip.v6 = words;
  }
  return IPToStr(ip);
}

}  // namespace

TExporterHealth::TExporterHealth() : m_slots(kSlots) {}

void TExporterHealth::Datagram(const std::uint8_t* agent, std::size_t agentBytes, std::uint32_t subAgent,
                               std::uint32_t sequence, std::uint32_t uptime) {
  m_lastIsIPv4 = false;
  agentBytes = std::min<std::size_t>(agentBytes, 16);
  // Compared as whole 16 bytes (zero beyond the address), which compiles to two word compares: a
  // stream from more agents than are followed compares against every followed one per datagram.
  std::array<std::uint8_t, 16> address{};
  std::memcpy(address.data(), agent, agentBytes);
  auto matches = [&](const AgentState& a) {
    return a.addressBytes == agentBytes && a.subAgent == subAgent &&
           std::memcmp(a.address.data(), address.data(), address.size()) == 0;
  };
  std::size_t i = 0;
  while (i < m_agentStates.size() && !matches(m_agentStates[i])) ++i;
  if (i == m_agentStates.size()) {
    if (i >= kMaxAgents) {
      ++m_otherAgentDatagrams;
      return;
    }
    AgentState state;
    std::memcpy(state.address.data(), agent, agentBytes);
    state.addressBytes = static_cast<std::uint8_t>(agentBytes);
    state.subAgent = subAgent;
    state.lastSequence = sequence;
    state.lastUptime = uptime;
    state.gapFloor = sequence;
    m_agentStates.push_back(state);
    TAgentHealth health;
    health.Agent = AgentText(agent, agentBytes);
    health.SubAgent = subAgent;
    health.Datagrams = 1;
    m_agents.push_back(std::move(health));
    m_lastAgent = i;
    return;
  }
  m_lastAgent = i;
  step(i, sequence, uptime);
}

void TExporterHealth::datagramIPv4(std::uint32_t agent, std::uint32_t subAgent, std::uint32_t sequence,
                                   std::uint32_t uptime) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(agent >> 24),
                                 static_cast<std::uint8_t>(agent >> 16),
                                 static_cast<std::uint8_t>(agent >> 8), static_cast<std::uint8_t>(agent)};
  const std::size_t followed = m_agents.size();
  Datagram(bytes, 4, subAgent, sequence, uptime);
  // An agent beyond the followed ones leaves m_lastAgent where it was: no short path for it.
  if (m_agents.size() > followed ||
      (m_lastAgent < m_agentStates.size() && m_agentStates[m_lastAgent].addressBytes == 4 &&
       std::memcmp(m_agentStates[m_lastAgent].address.data(), bytes, 4) == 0 &&
       m_agentStates[m_lastAgent].subAgent == subAgent)) {
    m_lastIsIPv4 = true;
    m_lastIPv4 = agent;
    m_lastIPv4SubAgent = subAgent;
  }
}

void TExporterHealth::step(std::size_t i, std::uint32_t sequence, std::uint32_t uptime) {
  AgentState& state = m_agentStates[i];
  TAgentHealth& health = m_agents[i];
  ++health.Datagrams;
  // Sequence numbers count modulo 2^32: a step of less than half the range is forward.
  const std::uint32_t step = sequence - state.lastSequence;
  if (step == 0) {
    ++health.Repeated;
    return;
  }
  const std::uint32_t intoGap = sequence - state.gapFloor;
  if (step < 0x80000000u) {
    if (step > 1) {
      ++health.Gaps;
      health.Lost += step - 1;
      state.gapFloor = state.lastSequence;
    }
  } else if (health.Lost > 0 && intoGap != 0 && intoGap < state.lastSequence - state.gapFloor &&
             uptime <= state.lastUptime) {
    // Sent before the latest datagram (its uptime is not later) and inside the last gap: it arrived
    // late, and was counted as lost when the later one came.
    ++health.Late;
    --health.Lost;
    return;
  } else {
    // Back below the last gap, or back with a later uptime: the sequence numbers started again, as
    // after a reboot (uptime back too) or a restart of the sFlow agent alone (uptime still rising).
    ++health.Restarts;
    state.gapFloor = sequence;
  }
  state.lastSequence = sequence;
  state.lastUptime = uptime;
}

void TExporterHealth::noteRate(SlotState& s, std::uint32_t slot, std::uint32_t index, std::uint32_t rate,
                               std::uint32_t drops) {
  if (s.source == 0) {
    SourceState source;
    source.slot = slot;
    source.index = index;
    source.rates.push_back(rate);
    m_sources.push_back(std::move(source));
    s.source = static_cast<std::uint32_t>(m_sources.size());
    s.firstDrops = drops;
    s.rate = rate;
    return;
  }
  s.rate = rate;
  SourceState& source = m_sources[s.source - 1];
  if (std::find(source.rates.begin(), source.rates.end(), rate) != source.rates.end()) return;
  if (source.rates.size() < kMaxRatesPerSource)
    source.rates.push_back(rate);
  else
    source.moreRates = true;
}

std::vector<TSourceHealth> TExporterHealth::Sources(std::size_t max) const {
  std::vector<TSourceHealth> out;
  for (std::size_t i = 0; i < m_sources.size() && i < max; ++i) {
    const SourceState& source = m_sources[i];
    const SlotState& slot = m_slots[source.slot];
    TSourceHealth h;
    h.Index = source.index;
    h.Samples = slot.samples;
    h.SamplingRates = source.rates;
    h.MoreSamplingRates = source.moreRates;
    h.FirstDrops = slot.firstDrops;
    h.LastDrops = slot.lastDrops;
    h.DropsDuring = slot.dropsDuring;
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace dravik
