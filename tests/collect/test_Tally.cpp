/*
 * Checks how TRuleCounters turns datagram results into running pass and fail counts for eight
 * rules. Rules 1 to 3 judge the datagram as a whole, and the first failure ends the fold; rules 4
 * to 8 add counts, the failures of a stage being the count before it minus its own. Values puts
 * the counters into one array, so that a single comparison also catches a counter that should not
 * have moved. The other tests cover wrapping at 32 bits and folding a whole list.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "collect/Tally.h"

namespace dravik {
namespace {

// ok1..ok8, allsamples, allflows, fail1..fail8: the declaration order of the counters.
using All = std::array<std::int32_t, 18>;

// Eight pass counts and two totals come before the failures, so Ok(rule) is at index rule - 1 and
// Failed(rule) at index 9 + rule. The accessor checks below rely on this order.
All Values(const TRuleCounters& c) {
  return {c.ok1,      c.ok2,   c.ok3,   c.ok4,   c.ok5,   c.ok6,   c.ok7,   c.ok8,   c.allsamples,
          c.allflows, c.fail1, c.fail2, c.fail3, c.fail4, c.fail5, c.fail6, c.fail7, c.fail8};
}

// The datagram rules pass, so the counts alone decide. Nothing here demands that later stages be
// smaller, which the wrapping test uses.
TSFlowInfo Passing(std::uint32_t samples, std::uint32_t supported, std::uint32_t sequenced,
                   std::uint32_t records, std::uint32_t raw, std::uint32_t ip, std::uint32_t tcpUdp) {
  TSFlowInfo r;
  r.VersionOk = true;
  r.AgentIsIPv4 = true;
  r.Samples = samples;
  r.SupportedSamples = supported;
  r.SequencedSamples = sequenced;
  r.FlowRecords = records;
  r.RawHeaderFlows = raw;
  r.IPFlows = ip;
  r.TcpUdpFlows = tcpUdp;
  return r;
}

TEST(RuleCounters, FoldingStopsAtTheFirstFailedDatagramRule) {
  struct Case {
    const char* name;
    TSFlowInfo record;
    All expected;
  };
  // Every failing record also carries counts, which must not be folded.
  TSFlowInfo v4 = Passing(5, 4, 3, 3, 2, 2, 1);
  v4.VersionOk = false;
  v4.AgentIsIPv4 = false;
  TSFlowInfo otherSource = v4;
  otherSource.VersionOk = true;
  otherSource.SourceChanged = true;
  // SourceChanged keeps its default here, so rule 2 passes and rule 3 is the one that stops the
  // fold.
  TSFlowInfo notIPv4 = v4;
  notIPv4.VersionOk = true;
  const Case cases[] = {
      {"rule 1 failed", v4, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"rule 2 failed", otherSource, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"rule 3 failed", notIPv4, {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TRuleCounters counters;
    counters.Fold(c.record);
    EXPECT_EQ(Values(counters), c.expected);
  }
}

TEST(RuleCounters, PassingDatagramAddsEachStageAndTheDifferenceToTheStageBefore) {
  TRuleCounters counters;
  counters.Fold(Passing(10, 8, 5, 9, 7, 4, 1));
  // Rule 6 starts afresh from the flow records, not from the sequenced samples: fail6 is (9 - 7) +
  // (1 - 1) = 2, while fail5 is (8 - 5) + (1 - 1) = 3.
  counters.Fold(Passing(1, 1, 1, 1, 1, 1, 1));
  //                ok1 ok2 ok3 ok4 ok5 ok6 ok7 ok8 all-s all-f f1 f2 f3 f4 f5 f6 f7 f8
  EXPECT_EQ(Values(counters), (All{2, 2, 2, 9, 6, 8, 5, 2, 11, 10, 0, 0, 0, 2, 3, 2, 3, 3}));
  for (int rule = 1; rule <= 8; ++rule) {
    EXPECT_EQ(counters.Ok(rule), Values(counters)[rule - 1]);
    EXPECT_EQ(counters.Failed(rule), Values(counters)[9 + rule]);
  }
}

TEST(RuleCounters, SumsAndDifferencesWrapAt32Bits) {
  TRuleCounters counters;
  counters.ok1 = std::numeric_limits<std::int32_t>::max();
  counters.Fold(Passing(0, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(counters.ok1, std::numeric_limits<std::int32_t>::min());

  TRuleCounters big;
  // The counts are unsigned but the counters signed: 4294967295 keeps its bits and reads as -1,
  // and 3000000000 reads as -1294967296.
  big.Fold(Passing(4294967295u, 0, 0, 3000000000u, 0, 0, 0));
  EXPECT_EQ(big.allsamples, -1);
  EXPECT_EQ(big.fail4, -1);
  EXPECT_EQ(big.allflows, static_cast<std::int32_t>(3000000000u - 4294967296ll));

  // A record that breaks the ordering of its counts still folds modulo 2^32: 0 - 1 adds 4294967295.
  TRuleCounters odd;
  odd.Fold(Passing(0, 1, 0, 0, 0, 0, 0));
  EXPECT_EQ(odd.fail4, -1);
}

TEST(RuleCounters, FoldAllFoldsEveryPendingResultAndEmptiesTheList) {
  // The default result in the middle fails rule 1, so it adds to fail1 alone and allsamples is 1 +
  // 2 = 3.
  std::vector<TSFlowInfo> infos = {Passing(1, 1, 1, 1, 1, 1, 1), TSFlowInfo{}, Passing(2, 2, 2, 0, 0, 0, 0)};
  TRuleCounters counters;
  counters.FoldAll(infos);
  EXPECT_TRUE(infos.empty());
  EXPECT_EQ(counters.ok1, 2);
  EXPECT_EQ(counters.fail1, 1);
  EXPECT_EQ(counters.allsamples, 3);
}

}  // namespace
}  // namespace dravik
