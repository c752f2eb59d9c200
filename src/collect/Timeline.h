#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "collect/FlowInfo.h"

namespace dravik {

/// What happened in one stretch of the timeline, counted as the rule table counts it.
struct TTimelineBucket {
  std::uint64_t Datagrams = 0;            // datagrams with a check result
  std::uint64_t Flows = 0;                // TCP/UDP flow records (rule 8 passed)
  std::array<std::uint64_t, 8> Failed{};  // failures of rules 1 to 8 (datagrams, samples or records)
};

/// Bucket widths a timeline uses, shortest first; each divides the next, so buckets merge whole.
/// Beyond the last the width doubles.
inline constexpr std::uint32_t kTimelineBucketSeconds[] = {1,    5,    10,   30,    60,    300,  600,
                                                           1800, 3600, 7200, 21600, 43200, 86400};
/// The most buckets a timeline keeps: a one-hour run fits at 5 seconds a bucket.
inline constexpr std::size_t kTimelineMaxBuckets = 900;

/// Check results over time: one bucket per second (of capture time, or of wall time when live),
/// made coarser as the run grows so that it never holds more than its maximum of buckets. Buckets
/// start at whole multiples of their width since the Unix epoch, so their times read round.
/// Results arriving out of time order go into their own bucket, earlier ones too.
class TTimeline {
 public:
  explicit TTimeline(std::size_t maxBuckets = kTimelineMaxBuckets);

  /// Counts one check result at its Timestamp.
  void Add(const TSFlowInfo& info);
  /// Counts every result of the list, e.g. the pending results just before the tally folds them.
  void AddAll(const std::vector<TSFlowInfo>& infos);
  /// Adds the counts of another timeline's bucket that starts at unixMs and is seconds wide (a
  /// merge of timelines): this one first grows as coarse as that bucket, so it lands in one bucket.
  void AddBucket(std::int64_t unixMs, std::uint64_t seconds, const TTimelineBucket& counts);

  /// Takes the storage of every bucket now, so that memory does not step up later as buckets are
  /// added (a fleet's thousands of short timelines).
  void ReserveAll() { m_buckets.reserve(m_maxBuckets); }

  bool Empty() const { return m_buckets.empty(); }
  /// Start of the first bucket, in milliseconds since the Unix epoch (UTC).
  std::int64_t StartUnixMs() const { return m_originMs; }
  std::uint64_t BucketSeconds() const { return m_bucketSeconds; }
  const std::vector<TTimelineBucket>& Buckets() const { return m_buckets; }

 private:
  std::size_t bucketOf(std::int64_t unixMs);
  void coarsen();
  void widen();

  std::size_t m_maxBuckets;
  std::size_t m_widthStep = 0;  // index into kTimelineBucketSeconds, or past it when doubled
  std::uint64_t m_bucketSeconds = kTimelineBucketSeconds[0];
  std::int64_t m_originMs = 0;
  std::vector<TTimelineBucket> m_buckets;
};

}  // namespace dravik
