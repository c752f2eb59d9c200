#pragma once

#include <chrono>
#include <cstdint>

namespace dravik::cli {

/// Spaces datagrams at a fixed rate: each is due one interval after the one before. After a stall
/// (the process was not scheduled, a slow send) it catches up by at most kCatchUp worth of
/// datagrams, so a stall never turns into a burst above the rate.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kCatchUpSeconds = 0.005;

  Pacer(double ratePerSecond, Clock::time_point start);

  /// When the next datagram may go, given the time now.
  Clock::time_point Due(Clock::time_point now) const;
  /// How many datagrams are due at now, at most max (0 while the next one is still ahead): a batch
  /// sender sends them at once.
  std::uint64_t DueCount(Clock::time_point now, std::uint64_t max) const;
  /// Records that the next n datagrams went at now (at or after their due times).
  void Sent(Clock::time_point now, std::uint64_t n = 1);
  std::uint64_t Count() const { return m_sent; }

 private:
  double secondsSinceStart(Clock::time_point t) const;
  double dueSeconds(Clock::time_point now) const;

  Clock::time_point m_start;
  double m_interval;
  double m_next = 0;  // seconds after m_start when the next datagram is due
  std::uint64_t m_sent = 0;
};

}  // namespace dravik::cli
