// The check run: what it folds and counts, the sampled packets split three ways, the verdict level
// and exit status of each kind of input, its clock, and two runs side by side.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checkrun/CheckRun.h"
#include "sflowgen/SFlowBuilder.h"

namespace dravik::test {
namespace {

using sflowgen::Bytes;
using sflowgen::DatagramSpec;
using sflowgen::PacketSpec;
using sflowgen::RawHeaderRecord;
using sflowgen::RecordSpec;
using sflowgen::SampleSpec;

TCheckRun MakeRun() { return TCheckRun(nullptr, FixedTimeFormatter(), false); }

SampleSpec FlowSample(std::uint32_t sequence, PacketSpec packet, bool expanded = false) {
  SampleSpec s;
  s.format = expanded ? sflowgen::kExpandedFlowSample : sflowgen::kFlowSample;
  s.sequence = sequence;
  s.records = {RawHeaderRecord(packet)};
  return s;
}

PacketSpec Icmp() {
  PacketSpec p;
  p.protocol = 1;
  return p;
}

PacketSpec Tagged(int tags) {
  PacketSpec p;
  p.vlanTags = tags;
  return p;
}

void Feed(TCheckRun& run, const DatagramSpec& d, std::string_view sender = "192.0.2.1",
          TDateTime at = 46000) {
  const Bytes bytes = sflowgen::EncodeDatagram(d);
  run.CheckAt(at, 1, bytes.data(), bytes.size(), sender);
}

struct LevelCase {
  const char* name;
  std::vector<DatagramSpec> datagrams;
  TVerdictLevel level;
  int exit;
  int strictExit;
  TSampledPackets packets;  // Sampled, Shown, NotShown, Unknown, ToFlows
};

std::vector<LevelCase> LevelCases() {
  std::vector<LevelCase> cases;
  DatagramSpec good;
  good.samples = {FlowSample(1, PacketSpec{}), FlowSample(2, Tagged(1), true)};
  cases.push_back({"TwoTcpSamplesAreCompatible", {good}, TVerdictLevel::Compatible, 0, 0, {2, 2, 0, 0, 2}});

  DatagramSpec counters;
  counters.samples = {sflowgen::InterfaceCounterSample(1, 3)};
  cases.push_back({"OnlyCounterSamplesAreNoData", {counters}, TVerdictLevel::NoData, 2, 2, {0, 0, 0, 0, 0}});

  DatagramSpec empty;
  cases.push_back({"DatagramsWithoutSamplesAreNoData", {empty}, TVerdictLevel::NoData, 2, 2, {}});

  DatagramSpec harmless;
  harmless.samples = {FlowSample(1, PacketSpec{}), sflowgen::InterfaceCounterSample(1, 3),
                      FlowSample(2, Icmp())};
  harmless.samples[0].records.push_back(sflowgen::ExtendedSwitchRecord(10, 10));
  harmless.samples.push_back(FlowSample(3, sflowgen::AsIpv6(PacketSpec{})));
  // Traffic Veltrix does not show still fails rules 7 and 8, so some rule failed.
  cases.push_back({"CountersBesideRecordsAndTrafficNotShownAreUsableWithLosses",
                   {harmless},
                   TVerdictLevel::UsableWithLosses,
                   1,
                   1,
                   {3, 1, 2, 0, 1}});

  // Three VLAN tags: IPv4 TCP inside, which Veltrix would show, lost behind the second tag.
  DatagramSpec qinq;
  qinq.samples = {FlowSample(1, PacketSpec{}), FlowSample(2, sflowgen::AsQinQ(PacketSpec{})),
                  FlowSample(3, Tagged(3))};
  cases.push_back({"QinQIsUsableWithLosses", {qinq}, TVerdictLevel::UsableWithLosses, 1, 1, {3, 3, 0, 0, 1}});

  DatagramSpec noHeader;
  noHeader.samples = {FlowSample(1, PacketSpec{})};
  noHeader.samples[0].records = {sflowgen::Ipv4DataRecord(PacketSpec{})};
  cases.push_back({"NoRawHeaderIsNotUsable", {noHeader}, TVerdictLevel::NotUsable, 1, 1, {1, 0, 0, 1, 0}});

  // Rule 3 fails for the whole datagram, yet its sampled packets are still classified.
  DatagramSpec ipv6Agent = good;
  ipv6Agent.agentType = 2;
  cases.push_back({"AnIpv6AgentIsNotUsable", {ipv6Agent}, TVerdictLevel::NotUsable, 1, 1, {2, 2, 0, 0, 0}});

  // Rule 5: the second datagram repeats the first one's sequence numbers.
  cases.push_back({"ARepeatedDatagramIsUsableWithLosses",
                   {good, good},
                   TVerdictLevel::UsableWithLosses,
                   1,
                   1,
                   {4, 4, 0, 0, 2}});
  return cases;
}

class VerdictLevels : public testing::TestWithParam<LevelCase> {};

TEST_P(VerdictLevels, LevelExitStatusAndSampledPackets) {
  const LevelCase& c = GetParam();
  TCheckRun run = MakeRun();
  for (const DatagramSpec& d : c.datagrams) Feed(run, d);
  const TReportModel& model = run.Report();
  EXPECT_EQ(model.Verdict.Level, c.level) << model.Verdict.Text;
  EXPECT_EQ(run.ExitStatus(false), c.exit);
  EXPECT_EQ(run.ExitStatus(true), c.strictExit);
  EXPECT_EQ(model.Packets.Sampled, c.packets.Sampled);
  EXPECT_EQ(model.Packets.Shown, c.packets.Shown);
  EXPECT_EQ(model.Packets.NotShown, c.packets.NotShown);
  EXPECT_EQ(model.Packets.Unknown, c.packets.Unknown);
  EXPECT_EQ(model.Packets.ToFlows, c.packets.ToFlows);
}

INSTANTIATE_TEST_SUITE_P(CheckRun, VerdictLevels, testing::ValuesIn(LevelCases()),
                         [](const testing::TestParamInfo<LevelCase>& info) { return info.param.name; });

TEST(CheckRun, NothingCheckedIsNoDataNeverGreen) {
  TCheckRun run = MakeRun();
  const TReportModel& model = run.Report();
  EXPECT_EQ(model.Verdict.Level, TVerdictLevel::NoData);
  EXPECT_FALSE(IsGoodLevel(model.Verdict.Level));
  EXPECT_EQ(model.Verdict.Text, "no data: no sFlow datagram was checked");
  EXPECT_EQ(run.ExitStatus(false), 2);
}

TEST(CheckRun, AnUnreadRestWithoutLossIsIncompleteAndWithALossStaysALoss) {
  DatagramSpec good;
  good.samples = {FlowSample(1, PacketSpec{})};
  TCheckRun clean = MakeRun();
  Feed(clean, good);
  clean.Source().UnreadFrom = 7;
  EXPECT_EQ(clean.Report().Verdict.Level, TVerdictLevel::Incomplete);
  EXPECT_EQ(clean.ExitStatus(false), 2);
  EXPECT_NE(clean.Model().Verdict.Text.find("packet 7"), std::string::npos) << clean.Model().Verdict.Text;

  DatagramSpec lossy;
  lossy.samples = {FlowSample(1, PacketSpec{}), FlowSample(2, sflowgen::AsQinQ(PacketSpec{}))};
  TCheckRun lost = MakeRun();
  Feed(lost, lossy);
  lost.Source().UnreadFrom = 7;
  EXPECT_EQ(lost.Report().Verdict.Level, TVerdictLevel::UsableWithLosses);
  EXPECT_TRUE(lost.Model().Verdict.Incomplete);
  EXPECT_EQ(lost.ExitStatus(false), 1);
}

TEST(CheckRun, FindingsSayWhetherTheyAreALossNotShownOrHarmless) {
  DatagramSpec d;
  d.samples = {FlowSample(1, PacketSpec{}), sflowgen::InterfaceCounterSample(1, 3), FlowSample(2, Icmp()),
               FlowSample(3, sflowgen::AsQinQ(PacketSpec{}))};
  TCheckRun run = MakeRun();
  Feed(run, d);
  std::vector<std::pair<TFindingCause, TFindingKind>> kinds;
  for (const TFinding& f : run.Report().Findings) kinds.emplace_back(f.Cause, f.Kind);
  EXPECT_EQ(kinds, (std::vector<std::pair<TFindingCause, TFindingKind>>{
                       {TFindingCause::EtherType, TFindingKind::Loss},
                       {TFindingCause::IpProtocol, TFindingKind::NotShown},
                       {TFindingCause::CounterSample, TFindingKind::Harmless}}));
}

TEST(CheckRun, CountsTimesAndFoldsWhatItIsHanded) {
  DatagramSpec d;
  d.samples = {FlowSample(1, PacketSpec{})};
  TCheckRun run = MakeRun();
  Feed(run, d, "192.0.2.1", 46000.000001);
  d.samples[0].sequence = 2;
  Feed(run, d, "192.0.2.1", 46000.000002);
  const Bytes cut = {0, 0, 0, 5, 0, 0};
  run.CheckAt(46000.000003, 3, cut.data(), cut.size(), "192.0.2.1");
  const TReportModel& model = run.Report();
  EXPECT_EQ(run.Datagrams(), 3u);
  EXPECT_EQ(run.Undecodable(), 1u);
  EXPECT_EQ(model.Source.Datagrams, 3u);
  EXPECT_EQ(model.Start, 46000.000001);
  EXPECT_EQ(model.End, 46000.000003);
  EXPECT_EQ(model.Counters.ok8, 2);
  EXPECT_EQ(model.Timeline.Buckets().size(), 1u);
  EXPECT_EQ(model.Source.Notes.size(), 1u);  // the undecodable datagram
  // Reporting again neither folds twice nor repeats a note.
  EXPECT_EQ(run.Report().Counters.ok8, 2);
  EXPECT_EQ(run.Model().Source.Notes.size(), 1u);
}

TEST(CheckRun, ItsClockTimesEachDatagramAndRunsSideBySideStayApart) {
  TDateTime now = 46001;
  TCheckRun in([&now] { return now; }, FixedTimeFormatter(), false);
  TCheckRun out = MakeRun();
  DatagramSpec d;
  d.samples = {FlowSample(1, PacketSpec{})};
  const Bytes bytes = sflowgen::EncodeDatagram(d);
  in.Check(bytes.data(), bytes.size(), "192.0.2.1");
  now = 46002;
  d.samples[0].sequence = 2;
  const Bytes second = sflowgen::EncodeDatagram(d);
  in.Check(second.data(), second.size(), "192.0.2.1");
  Feed(out, d, "192.0.2.9");
  EXPECT_EQ(in.Report().Start, 46001);
  EXPECT_EQ(in.Model().End, 46002);
  EXPECT_EQ(in.Model().Counters.ok8, 2);
  EXPECT_EQ(out.Report().Counters.ok8, 1);
  ASSERT_EQ(out.Model().Senders.size(), 1u);
  EXPECT_EQ(out.Model().Senders[0].Address, "192.0.2.9");
}

}  // namespace
}  // namespace dravik::test
