/*
 * Spreads sends evenly over time and computes the refresh interval and end of a live run. The
 * pacer keeps one position, m_next, in seconds after the start; callers ask how many sends are
 * due, then report them through Sent, without which the same ones stay due.
 */
#include "cli/Pacer.h"

#include <algorithm>

namespace dravik::cli {

Pacer::Pacer(double ratePerSecond, Clock::time_point start)
    : m_start(start), m_interval(1.0 / ratePerSecond) {}

double Pacer::secondsSinceStart(Clock::time_point t) const {
  return std::chrono::duration<double>(t - m_start).count();
}

double Pacer::dueSeconds(Clock::time_point now) const {
  // After a stall the position is pulled forward, so at most kCatchUpSeconds of backlog is made
  // up.
  return std::max(m_next, secondsSinceStart(now) - kCatchUpSeconds);
}

Pacer::Clock::time_point Pacer::Due(Clock::time_point now) const {
  return m_start +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dueSeconds(now)));
}

std::uint64_t Pacer::DueCount(Clock::time_point now, std::uint64_t max) const {
  const double elapsed = secondsSinceStart(now);
  const double next = dueSeconds(now);
  if (elapsed < next) return 0;
  // The added one is the send due at next itself: with an interval of 0.01, next 0 and elapsed
  // 0.035, 3 + 1 = 4 are due.
  return std::min(max, static_cast<std::uint64_t>((elapsed - next) / m_interval) + 1);
}

std::uint64_t Pacer::BatchCount(Clock::time_point now, std::uint64_t max) const {
  const std::uint64_t due = DueCount(now, max);
  if (due == 0) return 0;
  const auto ahead = static_cast<std::uint64_t>(kBatchSeconds / m_interval);
  return std::min(max, std::max(due, ahead));
}

void Pacer::Sent(Clock::time_point now, std::uint64_t n) {
  // Counts from the due time rather than from now, so small delays do not lower the rate.
  m_next = dueSeconds(now) + static_cast<double>(n) * m_interval;
  m_sent += n;
}

LiveSchedule MakeLiveSchedule(std::chrono::steady_clock::time_point start, double intervalSeconds,
                              double durationSeconds) {
  using Duration = std::chrono::steady_clock::duration;
  LiveSchedule schedule;
  schedule.interval =
      std::chrono::duration_cast<Duration>(std::chrono::duration<double>(std::max(intervalSeconds, 0.001)));
  schedule.end =
      durationSeconds > 0
          ? start + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(durationSeconds))
          : std::chrono::steady_clock::time_point::max();
  return schedule;
}

}  // namespace dravik::cli
