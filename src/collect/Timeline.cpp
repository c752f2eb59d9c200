#include "collect/Timeline.h"

#include <algorithm>
#include <cmath>

#include "base/Saturating.h"
#include "collect/Tally.h"
#include "environment/DateTime.h"

namespace dravik {

namespace {

// Far beyond any real date (some 35,000 years either side of 1970), and far from overflow when
// widths and counts multiply it.
constexpr std::int64_t kMaxAbsUnixMs = std::int64_t{1} << 50;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t ClampedUnixMs(TDateTime t) {
  if (!std::isfinite(t)) return 0;
  double ms = (t - kUnixEpochDateTime) * static_cast<double>(kMillisecondsPerDay);
  if (ms > static_cast<double>(kMaxAbsUnixMs)) return kMaxAbsUnixMs;
  if (ms < -static_cast<double>(kMaxAbsUnixMs)) return -kMaxAbsUnixMs;
  return DateTimeToUnixMs(t);
}

void AddCounts(TTimelineBucket& to, const TTimelineBucket& from) {
  AddHeld(to.Datagrams, from.Datagrams);
  AddHeld(to.Flows, from.Flows);
  for (std::size_t i = 0; i < to.Failed.size(); ++i) AddHeld(to.Failed[i], from.Failed[i]);
}

}  // namespace

TTimeline::TTimeline(std::size_t maxBuckets) : m_maxBuckets(std::max<std::size_t>(maxBuckets, 2)) {}

void TTimeline::Add(const TSFlowInfo& r) {
  TTimelineBucket& b = m_buckets[bucketOf(ClampedUnixMs(r.Timestamp))];
  ++b.Datagrams;
  const TRuleOutcome o = OutcomeOf(r);
  for (std::size_t i = 0; i < b.Failed.size(); ++i) b.Failed[i] += o.Failed[i];
  b.Flows += o.Ok[7];
}

void TTimeline::AddAll(const std::vector<TSFlowInfo>& infos) {
  for (const TSFlowInfo& r : infos) Add(r);
}

void TTimeline::AddBucket(std::int64_t unixMs, std::uint64_t seconds, const TTimelineBucket& counts) {
  unixMs = std::clamp(unixMs, -kMaxAbsUnixMs, kMaxAbsUnixMs);
  // Widths beyond a year are a damaged input, not a timeline: they stop growing there.
  constexpr std::uint64_t kMaxWidth = std::uint64_t{86400} * 512;
  while (m_bucketSeconds < std::min(seconds, kMaxWidth)) {
    if (m_buckets.empty())
      widen();
    else
      coarsen();
  }
  AddCounts(m_buckets[bucketOf(unixMs)], counts);
}

void TTimeline::widen() {
  constexpr std::size_t kSteps = std::size(kTimelineBucketSeconds);
  ++m_widthStep;
  m_bucketSeconds = m_widthStep < kSteps ? kTimelineBucketSeconds[m_widthStep] : m_bucketSeconds * 2;
}

std::size_t TTimeline::bucketOf(std::int64_t unixMs) {
  while (true) {
    const std::int64_t width = static_cast<std::int64_t>(m_bucketSeconds) * 1000;
    if (m_buckets.empty()) {
      m_originMs = FloorDiv(unixMs, width) * width;
      m_buckets.resize(1);
      return 0;
    }
    if (unixMs < m_originMs) {
      const std::int64_t origin = FloorDiv(unixMs, width) * width;
      const auto extra = static_cast<std::uint64_t>((m_originMs - origin) / width);
      if (extra + m_buckets.size() <= m_maxBuckets) {
        m_buckets.insert(m_buckets.begin(), static_cast<std::size_t>(extra), TTimelineBucket{});
        m_originMs = origin;
        return 0;
      }
    } else {
      const auto index = static_cast<std::uint64_t>((unixMs - m_originMs) / width);
      if (index < m_buckets.size()) return static_cast<std::size_t>(index);
      if (index < m_maxBuckets) {
        m_buckets.resize(static_cast<std::size_t>(index) + 1);
        return static_cast<std::size_t>(index);
      }
    }
    coarsen();
  }
}

void TTimeline::coarsen() {
  const std::int64_t oldWidth = static_cast<std::int64_t>(m_bucketSeconds) * 1000;
  widen();
  const std::uint64_t wider = m_bucketSeconds;
  const std::int64_t newWidth = static_cast<std::int64_t>(wider) * 1000;
  const std::int64_t origin = FloorDiv(m_originMs, newWidth) * newWidth;
  const std::int64_t end = m_originMs + static_cast<std::int64_t>(m_buckets.size()) * oldWidth;
  std::vector<TTimelineBucket> merged(static_cast<std::size_t>((end - 1 - origin) / newWidth + 1));
  for (std::size_t i = 0; i < m_buckets.size(); ++i) {
    const std::int64_t at = m_originMs + static_cast<std::int64_t>(i) * oldWidth;
    AddCounts(merged[static_cast<std::size_t>((at - origin) / newWidth)], m_buckets[i]);
  }
  m_buckets = std::move(merged);
  m_originMs = origin;
  m_bucketSeconds = wider;
}

}  // namespace dravik
