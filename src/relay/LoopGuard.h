#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace dravik::relay {

/// Recognises datagrams the relay has sent itself coming back to it (a loop through a collector or
/// a second relay): each datagram sent is remembered by its agent, sub-agent, datagram sequence
/// number and uptime, in a fixed table of the most recent ones. A duplicate from the exporter of a
/// datagram already relayed is recognised the same way; dropping it costs a collector nothing. An
/// agent that restarts numbers its datagrams from 1 again with a new uptime: not a duplicate.
class LoopGuard {
 public:
  static constexpr std::size_t kRemembered = 1 << 14;

  LoopGuard();
  /// True when a datagram with this agent, sequence number and uptime was sent (and is still
  /// remembered).
  bool SentBefore(std::span<const std::uint8_t> datagram) const;
  /// Remembers a datagram as sent. Datagrams without a readable sFlow header are not remembered.
  void Sent(std::span<const std::uint8_t> datagram);

  /// A fingerprint of the agent, sub-agent, sequence number and uptime; nothing for a datagram too short or
  /// not sFlow version 5 with an IPv4 or IPv6 agent.
  static std::optional<std::uint64_t> KeyOf(std::span<const std::uint8_t> datagram);

 private:
  std::vector<std::uint64_t> m_table;  // direct-mapped by key; 0 is empty
};

/// Lets at most a given number of datagrams a second through, with bursts of up to a tenth of a
/// second's worth; the rest are dropped (and counted by the caller).
class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  /// perSecond 0: no limit.
  explicit RateLimit(double perSecond);
  bool Allow(Clock::time_point now);

 private:
  double m_rate;
  double m_burst;
  double m_tokens;
  Clock::time_point m_last{};
  bool m_started = false;
};

}  // namespace dravik::relay
