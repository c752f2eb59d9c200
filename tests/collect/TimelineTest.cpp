/*
 * Checks how TTimeline groups datagram results into time buckets: results are built with chosen
 * times and counts, added one by one, and the buckets, their start and their width are read back.
 * The cases run from one-second buckets and failure counts per rule to wider buckets on long runs,
 * results that arrive out of time order, and times that lie far apart or are not a number.
 * TotalDatagrams sums over the buckets, so a test can tell that regrouping lost no result.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "collect/Timeline.h"
#include "environment/DateTime.h"

namespace dravik {
namespace {

// 2026-12-14 10:00:00 UTC, a whole hour, so every bucket width divides it.
constexpr std::int64_t kHourMs = 1797242400000;

// A result that passes all rules: neighbouring counts within the samples and within the flows are
// equal, so no difference between stages shows up as a failure. Tests lower single counts to make
// single rules fail.
TSFlowInfo Passed(std::int64_t unixMs, std::uint32_t flows = 1) {
  TSFlowInfo r;
  r.VersionOk = r.AgentIsIPv4 = true;
  r.Samples = r.SupportedSamples = r.SequencedSamples = 1;
  r.FlowRecords = r.RawHeaderFlows = r.IPFlows = r.TcpUdpFlows = flows;
  r.Timestamp = UnixMsToDateTime(unixMs);
  return r;
}

std::uint64_t TotalDatagrams(const TTimeline& t) {
  std::uint64_t n = 0;
  for (const auto& b : t.Buckets()) n += b.Datagrams;
  return n;
}

TEST(TimelineTest, ResultsFallIntoTheSecondOfTheirTimeAndGapsStayEmpty) {
  TTimeline t;
  t.Add(Passed(kHourMs + 200));
  t.Add(Passed(kHourMs + 999));
  // 3500 ms lies in second 3, so the timeline must grow to four buckets with 1 and 2 present but
  // empty. The four flows belong to one datagram and raise only Flows to 4.
  t.Add(Passed(kHourMs + 3500, 4));
  ASSERT_EQ(t.Buckets().size(), 4u);
  EXPECT_EQ(t.StartUnixMs(), kHourMs);
  EXPECT_EQ(t.BucketSeconds(), 1u);
  EXPECT_EQ(t.Buckets()[0].Datagrams, 2u);
  EXPECT_EQ(t.Buckets()[1].Datagrams, 0u);
  EXPECT_EQ(t.Buckets()[2].Datagrams, 0u);
  EXPECT_EQ(t.Buckets()[3].Datagrams, 1u);
  EXPECT_EQ(t.Buckets()[3].Flows, 4u);
}

TEST(TimelineTest, FailuresCountPerRuleAsTheRuleTableCountsThem) {
  TTimeline t;
  TSFlowInfo version;  // rule 1 failed: nothing further counts
  TSFlowInfo source;
  // AgentIsIPv4 is still false here as well, yet rule 2 alone may count the failure, because it is
  // judged before rule 3.
  source.VersionOk = source.SourceChanged = true;
  TSFlowInfo agent;
  agent.VersionOk = true;
  TSFlowInfo samples = Passed(0);
  samples.Samples = 10;
  samples.SupportedSamples = 8;  // 2 fail rule 4
  samples.SequencedSamples = 5;  // 3 fail rule 5
  samples.FlowRecords = 20;
  samples.RawHeaderFlows = 16;  // 4 fail rule 6
  samples.IPFlows = 11;         // 5 fail rule 7
  samples.TcpUdpFlows = 5;      // 6 fail rule 8
  for (TSFlowInfo* r : {&version, &source, &agent, &samples}) {
    r->Timestamp = UnixMsToDateTime(kHourMs);
    t.Add(*r);
  }
  ASSERT_EQ(t.Buckets().size(), 1u);
  const TTimelineBucket& b = t.Buckets()[0];
  EXPECT_EQ(b.Datagrams, 4u);
  EXPECT_EQ(b.Failed, (std::array<std::uint64_t, 8>{1, 1, 1, 2, 3, 4, 5, 6}));
  // Flows counts what passed the last rule, so it is the 5 TCP/UDP flows and not the 20 records.
  EXPECT_EQ(b.Flows, 5u);
}

struct CoarseningCase {
  const char* name;
  std::int64_t firstOffsetMs;  // from kHourMs
  std::int64_t seconds;        // one result per second from there
  std::uint64_t bucketSeconds;
  std::size_t buckets;
};

class TimelineCoarsening : public ::testing::TestWithParam<CoarseningCase> {};

TEST_P(TimelineCoarsening, LongRunsUseWiderRoundBucketsAndLoseNoCount) {
  const CoarseningCase& c = GetParam();
  TTimeline t;
  for (std::int64_t s = 0; s < c.seconds; ++s) t.Add(Passed(kHourMs + c.firstOffsetMs + s * 1000));
  EXPECT_EQ(t.BucketSeconds(), c.bucketSeconds);
  EXPECT_EQ(t.Buckets().size(), c.buckets);
  EXPECT_LE(t.Buckets().size(), kTimelineMaxBuckets);
  EXPECT_EQ(TotalDatagrams(t), static_cast<std::uint64_t>(c.seconds));
  // The start must be a multiple of the width. From 3 s past the hour at width 5 it moves back to
  // the hour; the last result, at 3602 s, then falls into bucket 720, which makes 721 buckets.
  EXPECT_EQ(t.StartUnixMs() % static_cast<std::int64_t>(c.bucketSeconds * 1000), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, TimelineCoarsening,
    ::testing::Values(CoarseningCase{"FifteenMinutesStayPerSecond", 0, 900, 1, 900},
                      CoarseningCase{"OneSecondMoreGoesToFiveSeconds", 0, 901, 5, 181},
                      CoarseningCase{"AnHourOnRoundTimesIsFiveSecondBuckets", 0, 3600, 5, 720},
                      CoarseningCase{"AnHourFromAnOddSecondNeedsOneBucketMore", 3000, 3600, 5, 721},
                      CoarseningCase{"ADayIsFiveMinuteBuckets", 0, 86400, 300, 288}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TimelineTest, AnEarlierResultExtendsTheTimelineBackwards) {
  TTimeline t;
  t.Add(Passed(kHourMs + 100000));
  // 90500 ms lies in second 90 and the first result in second 100, so 11 buckets span both, with
  // one datagram at either end.
  t.Add(Passed(kHourMs + 90500));
  ASSERT_EQ(t.Buckets().size(), 11u);
  EXPECT_EQ(t.StartUnixMs(), kHourMs + 90000);
  EXPECT_EQ(t.Buckets().front().Datagrams, 1u);
  EXPECT_EQ(t.Buckets().back().Datagrams, 1u);
}

TEST(TimelineTest, WildTimesStayBoundedAndCounted) {
  TTimeline t;
  t.Add(Passed(kHourMs));
  t.Add(Passed(kHourMs + 10LL * 365 * 86400 * 1000));  // ten years later
  t.Add(Passed(-kHourMs));                             // long before the epoch
  TSFlowInfo nan = Passed(0);
  // Comparisons with NaN are false, so a range check can let it through; the result must still be
  // counted.
  nan.Timestamp = std::nan("");
  t.Add(nan);
  // Ten years in one-second buckets would take over 300 million of them. The test leaves open
  // which bucket takes a wild time and fixes only the bound and the total.
  EXPECT_LE(t.Buckets().size(), kTimelineMaxBuckets);
  EXPECT_EQ(TotalDatagrams(t), 4u);
}

}  // namespace
}  // namespace dravik
