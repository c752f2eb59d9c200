#include "cli/Pacer.h"

#include <algorithm>

namespace dravik::cli {

Pacer::Pacer(double ratePerSecond, Clock::time_point start)
    : m_start(start), m_interval(1.0 / ratePerSecond) {}

double Pacer::secondsSinceStart(Clock::time_point t) const {
  return std::chrono::duration<double>(t - m_start).count();
}

double Pacer::dueSeconds(Clock::time_point now) const {
  return std::max(m_next, secondsSinceStart(now) - kCatchUpSeconds);
}

Pacer::Clock::time_point Pacer::Due(Clock::time_point now) const {
  return m_start +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dueSeconds(now)));
}

void Pacer::Sent(Clock::time_point now) {
  m_next = dueSeconds(now) + m_interval;
  ++m_sent;
}

}  // namespace dravik::cli
