#include "relay/LoopGuard.h"

#include <algorithm>

#include "base/ByteView.h"
#include "checker/SFlowLayout.h"

namespace dravik::relay {

using namespace dravik::sflow;

LoopGuard::LoopGuard() : m_table(kRemembered, 0) {}

std::optional<std::uint64_t> LoopGuard::KeyOf(std::span<const std::uint8_t> datagram) {
  const ByteView v(datagram.data(), datagram.size());
  const auto version = v.u32be(kDgVersion), type = v.u32be(kDgAgentAddressType);
  if (!version || *version != kVersion5 || !type) return std::nullopt;
  const std::uint64_t agentSize = *type == kAgentAddressIPv4   ? kIPv4AgentSize
                                  : *type == kAgentAddressIPv6 ? kIPv6AgentSize
                                                               : 0;
  // Agent address type and address, sub-agent, sequence number and uptime. A datagram that comes
  // back, or a duplicate, carries the uptime it was sent with; an agent that restarted numbers its
  // datagrams from 1 again with a new uptime, and those are relayed, not taken for duplicates.
  const std::uint64_t keyEnd = kDgAgentAddress + agentSize + 12;
  if (agentSize == 0 || !v.has(kDgAgentAddressType, keyEnd - kDgAgentAddressType)) return std::nullopt;
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (std::uint64_t i = kDgAgentAddressType; i < keyEnd; ++i) h = (h ^ datagram[i]) * 1099511628211ull;
  return h == 0 ? 1 : h;
}

bool LoopGuard::SentBefore(std::span<const std::uint8_t> datagram) const {
  const auto key = KeyOf(datagram);
  return key && m_table[*key % kRemembered] == *key;
}

void LoopGuard::Sent(std::span<const std::uint8_t> datagram) {
  if (const auto key = KeyOf(datagram)) m_table[*key % kRemembered] = *key;
}

RateLimit::RateLimit(double perSecond)
    : m_rate(perSecond), m_burst(std::max(1.0, perSecond / 10)), m_tokens(m_burst) {}

bool RateLimit::Allow(Clock::time_point now) {
  if (m_rate <= 0) return true;
  if (m_started) {
    m_tokens = std::min(m_burst, m_tokens + std::chrono::duration<double>(now - m_last).count() * m_rate);
  }
  m_started = true;
  m_last = now;
  if (m_tokens < 1) return false;
  m_tokens -= 1;
  return true;
}

}  // namespace dravik::relay
