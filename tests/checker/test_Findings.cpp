// The findings the checker collects where it decides each rule: crafted datagrams for every cause,
// the bound on distinct values, and agreement with the folded counters.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "collect/Tally.h"
#include "report/ReportModel.h"
#include "sflowgen/SFlowBuilder.h"
#include "testsupport/CheckerHarness.h"

namespace dravik::test {
namespace {

using sflowgen::Bytes;
using sflowgen::PacketSpec;
using sflowgen::RecordSpec;
using sflowgen::SampleSpec;
using sflowgen::SetU32;

struct Seen {
  TFindingCause cause;
  std::uint64_t key;
  std::string text;
  std::uint64_t count;
  bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{cause " << static_cast<int>(s.cause) << ", key " << s.key << ", '" << s.text << "', "
            << s.count << "}";
}

std::vector<Seen> FindingsOf(const CheckerHarness& h) {
  std::vector<Seen> seen;
  for (const TFindingEntry& e : h.checker.Findings().Entries())
    seen.push_back({e.Cause, e.Key, e.Text, e.Count});
  return seen;
}

Bytes Word(std::uint32_t first) {
  Bytes b;
  sflowgen::PutU32(b, first);
  for (int i = 0; i < 6; ++i) sflowgen::PutU32(b, 0);
  return b;
}

SampleSpec OtherSample(std::uint32_t format) {
  SampleSpec s;
  s.format = format;
  s.body = Bytes(16, 0);
  return s;
}

SampleSpec WithRecords(std::uint32_t source, std::vector<RecordSpec> records) {
  SampleSpec s = FlowSample(source, 1, 1000);
  s.records = std::move(records);
  return s;
}

RecordSpec Record(std::uint32_t format) {
  RecordSpec r;
  r.format = format;
  r.header = Bytes(12, 0);
  return r;
}

PacketSpec Packet(std::uint16_t etherType, int vlanTags, std::uint8_t protocol = 6) {
  PacketSpec p;
  p.etherType = etherType;
  p.vlanTags = vlanTags;
  p.protocol = protocol;
  return p;
}

struct CauseCase {
  const char* name;
  std::vector<Bytes> datagrams;  // sent in turn; the second sender sends those after the first when set
  std::vector<Seen> expected;
  bool secondSender = false;
};

TEST(Findings, EachCauseIsNamedWhereItsRuleIsDecided) {
  sflowgen::DatagramSpec ipv6Agent = Datagram({});
  ipv6Agent.agentType = 2;
  sflowgen::DatagramSpec unknownAgent = Datagram({});
  unknownAgent.agentType = 7;
  SampleSpec expandedVlan = ExpandedSample(4, 1, 1000);
  expandedVlan.sourceIdType = 1;
  Bytes headerProtocolIPv4 = EncodeDatagram(Datagram({FlowSample(3, 1, 1000, Packet(0x86DD, 0))}));
  SetU32(headerProtocolIPv4, 28 + 40 + 8, 11);  // the raw header record's header protocol
  Bytes cut = EncodeDatagram(Datagram({FlowSample(3, 1, 1000)}));
  cut.resize(40);  // ends before the first sample's source id

  const std::vector<CauseCase> cases = {
      {"NetFlow v5, v9 and IPFIX headers, one value per version",
       {Word(0x00050003), Word(0x00050018), Word(0x00090002), Word(0x000A0040)},
       {{TFindingCause::NotSFlowVersion5, 0x00050000, "", 2},
        {TFindingCause::NotSFlowVersion5, 0x00090000, "", 1},
        {TFindingCause::NotSFlowVersion5, 0x000A0000, "", 1}}},
      {"sFlow version 4", {Word(4)}, {{TFindingCause::NotSFlowVersion5, 4, "", 1}}},
      {"a second sender",
       {EncodeDatagram(Datagram({})), EncodeDatagram(Datagram({}))},
       {{TFindingCause::OtherSender, 0, "192.0.2.99", 1}},
       true},
      {"an IPv6 agent, shown",
       {EncodeDatagram(ipv6Agent)},
       {{TFindingCause::AgentIPv6, 0, "1:203:405:607:809:a0b:c0d:e0f", 1}}},
      {"an unknown agent address type",
       {EncodeDatagram(unknownAgent)},
       {{TFindingCause::AgentUnknownType, 7, "", 1}}},
      {"counter samples, expanded counter samples and an enterprise format",
       {EncodeDatagram(
           Datagram({OtherSample(2), OtherSample(4), OtherSample(2), OtherSample((4413u << 12) | 5)}))},
       {{TFindingCause::CounterSample, 2, "", 2},
        {TFindingCause::CounterSample, 4, "", 1},
        {TFindingCause::OtherSampleFormat, (4413u << 12) | 5, "", 1}}},
      {"source id types of both sample formats",
       {EncodeDatagram(Datagram({FlowSample(0x02000001, 1, 1000), expandedVlan}))},
       {{TFindingCause::SourceIdType, 2, "", 1}, {TFindingCause::SourceIdType, 1, "", 1}}},
      {"an ifIndex above 0xFFFF in a flow sample",
       {EncodeDatagram(Datagram({FlowSample(0x00010000, 1, 1000)}))},
       {{TFindingCause::SourceIdAboveSlots, 0x10000, "", 1}}},
      {"sequence numbers 0 first, then repeated, then back",
       {EncodeDatagram(Datagram({FlowSample(5, 0, 1000)})),
        EncodeDatagram(Datagram({FlowSample(3, 7, 1000)})),
        EncodeDatagram(Datagram({FlowSample(3, 7, 1000)})),
        EncodeDatagram(Datagram({FlowSample(3, 2, 1000)}))},
       {{TFindingCause::SequenceZero, 5, "", 1},
        {TFindingCause::SequenceRepeated, 3, "", 1},
        {TFindingCause::SequenceWentBack, 3, "", 1}}},
      {"records beside a raw header and in a sample without one",
       {EncodeDatagram(Datagram(
            {WithRecords(3, {Record(1001), sflowgen::RawHeaderRecord({})}), FlowSample(4, 1, 1000)})),
        EncodeDatagram(Datagram({WithRecords(5, {Record(3), Record(1001)})}))},
       {{TFindingCause::RecordBesideRawHeader, 1001, "", 1},
        {TFindingCause::RecordWithoutRawHeader, 3, "", 1},
        {TFindingCause::RecordWithoutRawHeader, 1001, "", 1}}},
      {"IPv6, ARP and a second VLAN tag",
       {EncodeDatagram(
           Datagram({FlowSample(3, 1, 1000, Packet(0x86DD, 0)), FlowSample(4, 1, 1000, Packet(0x0806, 1)),
                     FlowSample(5, 1, 1000, Packet(0x0800, 2))}))},
       {{TFindingCause::EtherType, 0x86DD, "", 1},
        {TFindingCause::EtherType, 0x0806, "", 1},
        {TFindingCause::EtherType, 0x8100, "", 1}}},
      {"a second VLAN tag around IPv6 and ICMP: traffic Veltrix would not show with the tag skipped",
       {EncodeDatagram(Datagram({FlowSample(3, 1, 1000, Packet(0x86DD, 2)),
                                 FlowSample(4, 1, 1000, sflowgen::AsQinQ(Packet(0x0800, 0, 1))),
                                 FlowSample(5, 1, 1000, sflowgen::AsQinQ(Packet(0x0800, 0, 17)))}))},
       {{TFindingCause::EtherType, 0x8100 + kTagAroundNotShown, "", 1},
        {TFindingCause::EtherType, 0x88A8 + kTagAroundNotShown, "", 1},
        {TFindingCause::EtherType, 0x88A8, "", 1}}},
      {"a header protocol that is not Ethernet",
       {headerProtocolIPv4},
       {{TFindingCause::HeaderProtocol, 11, "", 1}}},
      {"ICMP and GRE",
       {EncodeDatagram(Datagram(
           {FlowSample(3, 1, 1000, Packet(0x0800, 0, 1)), FlowSample(4, 1, 1000, Packet(0x0800, 1, 47))}))},
       {{TFindingCause::IpProtocol, 1, "", 1}, {TFindingCause::IpProtocol, 47, "", 1}}},
      {"a datagram that breaks off, with the field",
       {cut},
       {{TFindingCause::Undecodable, static_cast<std::uint64_t>(TDecodeStep::SourceId), "", 1}}},
  };
  for (const CauseCase& c : cases) {
    SCOPED_TRACE(c.name);
    CheckerHarness h;
    for (std::size_t i = 0; i < c.datagrams.size(); ++i)
      h.Send(c.datagrams[i], c.secondSender && i > 0 ? "192.0.2.99" : kSender);
    EXPECT_EQ(FindingsOf(h), c.expected);
  }
}

// What the findings count per rule is what the rule table counts as failed: causes of a datagram
// that breaks off are dropped with its result.
TEST(Findings, CountsAgreeWithTheFoldedCountersAndABrokenDatagramCountsOnlyAsUndecodable) {
  CheckerHarness h;
  Bytes broken = EncodeDatagram(Datagram({OtherSample(2), FlowSample(3, 1, 1000)}));
  // The counter sample is staged, then the datagram ends where the sampled frame would begin.
  broken.resize(broken.size() - SampleFrame(PacketSpec{}).header.size());
  h.Send(broken);
  h.Send(EncodeDatagram(Datagram({OtherSample(2), FlowSample(3, 2, 1000, Packet(0x86DD, 0))})));
  h.Send(EncodeDatagram(Datagram({FlowSample(3, 2, 1000)})));
  h.Send(Word(4));

  std::vector<TSFlowInfo> infos;
  h.checker.TakeInfos(infos);
  TRuleCounters counters;
  counters.FoldAll(infos);
  std::array<std::uint64_t, 9> perRule{};
  for (const TFindingEntry& e : h.checker.Findings().Entries()) perRule[RuleOf(e.Cause)] += e.Count;
  for (int rule = 1; rule <= 8; ++rule)
    EXPECT_EQ(perRule[rule], static_cast<std::uint32_t>(counters.Failed(rule))) << "rule " << rule;
  EXPECT_EQ(perRule[0], 1u);
  EXPECT_EQ(h.checker.Findings().UndecodableDatagrams(), 1u);
}

TEST(Findings, DistinctValuesBeyondTheBoundShareOneOtherValuesEntry) {
  CheckerHarness h;
  const std::size_t kMax = TFindingsCollector::kMaxValuesPerCause;
  for (std::uint32_t i = 0; i < kMax + 10; ++i) h.Send(Word(100 + i));
  const auto& entries = h.checker.Findings().Entries();
  ASSERT_EQ(entries.size(), kMax + 1);
  EXPECT_TRUE(entries.back().OtherValues);
  EXPECT_EQ(entries.back().Count, 10u);
  EXPECT_EQ(entries.back().FirstPacket, 0u);
}

TEST(Findings, ExpandedIndexesBeyondTheSlotsAreNamed) {
  CheckerHarness h;
  for (std::uint32_t index = 0; index <= 65536; ++index)
    h.Send(EncodeDatagram(Datagram({ExpandedSample(100000 + index, 1, 1000)})));
  EXPECT_EQ(FindingsOf(h), (std::vector<Seen>{{TFindingCause::ExpandedIndexBeyondSlots, 165536, "", 1}}));
}

TEST(Findings, FirstSeenIsTheTimeSenderAndPacketOfTheFirstItem) {
  CheckerHarness h;
  h.checker.SetPacketNumber(41);
  h.Send(Word(4), "192.0.2.50");
  h.nowMs += 5000;
  h.checker.SetPacketNumber(42);
  h.Send(Word(4));
  const TFindingEntry& e = h.checker.Findings().Entries().at(0);
  EXPECT_EQ(e.Count, 2u);
  EXPECT_EQ(e.FirstSender, "192.0.2.50");
  EXPECT_EQ(e.FirstPacket, 41u);
  EXPECT_EQ(DateTimeToUnixMs(e.FirstSeen), kStartUnixMs);
}

TEST(ExporterHealth, GapsRepeatsLateArrivalsAndRestartsPerAgentAndSubAgent) {
  CheckerHarness h;
  auto send = [&h](std::uint32_t subAgent, std::uint32_t sequence, std::uint32_t uptime) {
    sflowgen::DatagramSpec d = Datagram({});
    d.subAgent = subAgent;
    d.sequence = sequence;
    d.uptime = uptime;
    h.Send(d);
  };
  send(0, 10, 1000);
  send(0, 11, 1100);
  send(0, 15, 1200);  // 12, 13, 14 lost
  send(0, 14, 1150);  // ... but 14 came late (sent before 15)
  send(0, 15, 1200);  // repeated
  send(0, 1, 50);     // sequence and uptime back: a restart
  send(0, 2, 60);
  send(7, 500, 1000);  // another sub-agent of the same agent is its own sequence
  const auto& agents = h.checker.Health().Agents();
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0].Agent, "192.0.2.1");
  EXPECT_EQ(agents[0].Datagrams, 7u);
  EXPECT_EQ(agents[0].Lost, 2u);
  EXPECT_EQ(agents[0].Gaps, 1u);
  EXPECT_EQ(agents[0].Late, 1u);
  EXPECT_EQ(agents[0].Repeated, 1u);
  EXPECT_EQ(agents[0].Restarts, 1u);
  EXPECT_EQ(agents[1].SubAgent, 7u);
  EXPECT_EQ(agents[1].Datagrams, 1u);
}

TEST(ExporterHealth, ALateDatagramIsNoRestartAndASequenceStartedAgainIsNoLateOne) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> datagrams;  // sequence, uptime
    std::uint64_t lost, late, restarts;
  };
  const Case cases[] = {
      // 3 was sent before 4, so its uptime is lower: it arrived late, nothing was lost.
      {"one datagram overtaken", {{1, 100}, {2, 200}, {4, 400}, {3, 300}, {5, 500}}, 0, 1, 0},
      {"late by two", {{1, 100}, {3, 300}, {4, 400}, {2, 200}, {5, 500}}, 0, 1, 0},
      // The sFlow agent alone restarted: its numbers start again while the uptime goes on.
      {"sequence numbers started again, uptime rising",
       {{50, 5000}, {51, 5100}, {1, 5200}, {2, 5300}},
       0,
       0,
       1},
      {"a reboot", {{50, 5000}, {52, 5200}, {1, 10}, {2, 20}}, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckerHarness h;
    for (const auto& [sequence, uptime] : c.datagrams) {
      sflowgen::DatagramSpec d = Datagram({});
      d.sequence = sequence;
      d.uptime = uptime;
      h.Send(d);
    }
    const TAgentHealth& a = h.checker.Health().Agents().at(0);
    EXPECT_EQ(a.Lost, c.lost);
    EXPECT_EQ(a.Late, c.late);
    EXPECT_EQ(a.Restarts, c.restarts);
  }
}

TEST(ExporterHealth, SamplingRatesAndDropsPerSource) {
  CheckerHarness h;
  auto sample = [](std::uint32_t source, std::uint32_t sequence, std::uint32_t rate, std::uint32_t drops) {
    SampleSpec s = FlowSample(source, sequence, 1000 * sequence);
    s.samplingRate = rate;
    s.drops = drops;
    return s;
  };
  h.Send(Datagram({sample(3, 1, 512, 10), sample(4, 1, 512, 0)}));
  h.Send(Datagram({sample(3, 2, 1024, 25), sample(4, 2, 512, 0)}));
  h.Send(Datagram({sample(3, 3, 512, 30)}));
  const std::vector<TSourceHealth> sources = h.checker.Health().Sources(64);
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].Index, 3u);
  EXPECT_EQ(sources[0].SamplingRates, (std::vector<std::uint32_t>{512, 1024}));
  EXPECT_EQ(sources[0].FirstDrops, 10u);
  EXPECT_EQ(sources[0].LastDrops, 30u);
  EXPECT_EQ(sources[0].Samples, 3u);
  EXPECT_EQ(sources[1].SamplingRates, (std::vector<std::uint32_t>{512}));
  EXPECT_EQ(sources[0].DropsDuring, 20u);
}

TEST(ExporterHealth, DropsDuringTheCheckSurviveAnAgentRestartAndACounterWrap) {
  CheckerHarness h;
  auto sample = [](std::uint32_t source, std::uint32_t sequence, std::uint32_t drops) {
    SampleSpec s = FlowSample(source, sequence, 1000 * sequence);
    s.drops = drops;
    return s;
  };
  // Source 3: 100 -> 102, restart (the counter starts again) 1 -> 4: 2 + 4 dropped during the check.
  // Source 4: its counter wraps from 0xFFFFFFFE to 3: 5 dropped.
  const std::uint32_t drops3[] = {100, 102, 1, 4}, drops4[] = {0xFFFFFFFEu, 3, 3, 3};
  for (std::uint32_t i = 0; i < 4; ++i)
    h.Send(Datagram({sample(3, i < 2 ? 10 + i : i, drops3[i]), sample(4, 1 + i, drops4[i])}));
  const std::vector<TSourceHealth> sources = h.checker.Health().Sources(64);
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].DropsDuring, 6u);
  EXPECT_EQ(sources[1].DropsDuring, 5u);

  TReportModel model;
  model.Health.Sources = sources;
  model.Health.SourceCount = 2;
  model.DeriveFromFigures();
  const std::vector<std::string>& lines = model.Health.Lines;
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "ifIndex 3: the agent reports 4 samples dropped for lack of resources (6 during this check)"),
      lines.end())
      << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace dravik::test
