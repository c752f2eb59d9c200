#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "collect/FlowList.h"
#include "environment/DateTime.h"

namespace dravik {
namespace {

TFlowLineFields Flow(std::uint16_t sourcePort) {
  TFlowLineFields f;
  f.Source = {10, 1, 2, 3};
  f.SourcePort = sourcePort;
  f.Destination = {10, 4, 5, 6};
  f.DestinationPort = 80;
  f.Protocol = 6;
  f.Input = 3;
  f.Output = 7;
  f.Volume = 1500;
  return f;
}

TDateTime At(long long unixSeconds) { return UnixMsToDateTime(unixSeconds * 1000); }

// Lines are made from the kept fields when read: in order after the ring wrapped, each with the
// time of its own flow, and the same whether read by index, by iteration or as a vector.
TEST(FlowList, ReadsTheNewestFlowsInOrderWithTheirOwnTimes) {
  TFlowList flows(3, FixedTimeFormatter());
  for (std::uint16_t port = 1; port <= 5; ++port) flows.Add(Flow(port), At(1700000000 + port));
  ASSERT_EQ(flows.Count(), 3u);
  EXPECT_EQ(flows.Dropped(), 2u);
  const std::vector<std::string> expected = {
      "10.1.2.3:3->10.4.5.6:80 P:6 IF/OF:3/7 22:13:23 1500",
      "10.1.2.3:4->10.4.5.6:80 P:6 IF/OF:3/7 22:13:24 1500",
      "10.1.2.3:5->10.4.5.6:80 P:6 IF/OF:3/7 22:13:25 1500",
  };
  EXPECT_EQ(flows.ToVector(), expected);
  std::vector<std::string> iterated;
  for (std::string_view line : flows) iterated.emplace_back(line);
  EXPECT_EQ(iterated, expected);
  EXPECT_EQ(flows[0], expected[0]);

  flows.Clear();
  EXPECT_TRUE(flows.Empty());
  EXPECT_EQ(flows.Dropped(), 0u);
  flows.Add(Flow(9), At(1700000000));
  EXPECT_EQ(flows[0], "10.1.2.3:9->10.4.5.6:80 P:6 IF/OF:3/7 22:13:20 1500");
}

TEST(FlowList, AListOfNoLinesOnlyCountsWhatItDrops) {
  TFlowList flows(0, FixedTimeFormatter());
  flows.Add(Flow(1), At(0));
  flows.Add(Flow(2), At(0));
  EXPECT_EQ(flows.Count(), 0u);
  EXPECT_EQ(flows.Dropped(), 2u);
}

}  // namespace
}  // namespace dravik
