#pragma once

#include <chrono>
#include <cstdint>

namespace dravik::cli {

/// Spaces datagrams at a fixed rate on an absolute schedule: each is due one interval after the one
/// before, counted from the start, not from when the one before went. A batch sender sends a batch
/// when its first datagram is due: the datagrams due within the next kBatchSeconds, or all that are
/// overdue, so it wakes once per batch rather than once per datagram. After a stall (the process
/// was not scheduled, a slow send) it catches up by at most kCatchUpSeconds worth of datagrams, so a
/// stall never turns into a burst above the rate.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kCatchUpSeconds = 0.008;  // with a batch ahead, under 1% of a second
  static constexpr double kBatchSeconds = 0.001;

  Pacer(double ratePerSecond, Clock::time_point start);

  /// When the next datagram may go, given the time now.
  Clock::time_point Due(Clock::time_point now) const;
  /// How many datagrams are due at now, at most max (0 while the next one is still ahead).
  std::uint64_t DueCount(Clock::time_point now, std::uint64_t max) const;
  /// How many datagrams go in the batch at now, at most max (0 while its first is still ahead):
  /// those due at now or within the next kBatchSeconds, whichever are more. A batch runs ahead of
  /// the schedule by less than kBatchSeconds.
  std::uint64_t BatchCount(Clock::time_point now, std::uint64_t max) const;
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

/// The longest --duration and --interval of a live command: a year, far inside what the clock can
/// add to its start.
inline constexpr double kMaxLiveSeconds = 365.0 * 24 * 3600;

/// When a live command (listen, relay) shows its figures and ends: every interval (at least a
/// millisecond) from its start, and at end, after its duration (never for a duration of 0).
struct LiveSchedule {
  std::chrono::steady_clock::duration interval;
  std::chrono::steady_clock::time_point end;
};
LiveSchedule MakeLiveSchedule(std::chrono::steady_clock::time_point start, double intervalSeconds,
                              double durationSeconds);

}  // namespace dravik::cli
