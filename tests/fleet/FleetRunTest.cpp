// The fleet run: each exporter judged exactly as if checked alone, the bound on exporters with the
// rest counted, and the filter to chosen senders.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fleet/FleetRun.h"
#include "sflowgen/Profiles.h"
#include "testsupport/FleetTraffic.h"

namespace dravik::test {
namespace {

using Sent = SentDatagram;

TFleetRun::Options FleetOptions() {
  TFleetRun::Options o;
  o.Formatter = FixedTimeFormatter();
  return o;
}

/// How the traffic is handed to the fleet.
enum class Handing {
  Copied,  // CheckAt: the fleet copies what it holds back
  // CheckHeldAt from a reader's buffer in which every datagram the fleet no longer holds (Held) is
  // overwritten at once, as a receiving ring reuses its slots
  HeldInPlace,
};

/// Checks traffic in a fleet (asking for its report halfway through when reportHalfway) and
/// expects each sender's results to equal a check of that sender's datagrams alone.
const TFleetReport& ExpectEachJudgedAlone(TFleetRun& fleet,
                                          const std::vector<std::pair<std::string, std::string>>& senders,
                                          const std::vector<Sent>& traffic, bool reportHalfway,
                                          Handing handing = Handing::Copied) {
  std::vector<std::vector<std::uint8_t>> buffer;
  std::size_t released = 0;  // the datagrams before this one are no longer held
  for (const Sent& s : traffic) {
    if (handing == Handing::Copied) {
      fleet.CheckAt(s.time, s.packet, s.payload.data(), s.payload.size(), s.sender);
    } else {
      buffer.push_back(s.payload);
      fleet.CheckHeldAt(s.time, s.packet, buffer.back().data(), buffer.back().size(), s.sender);
      for (const std::size_t keep = buffer.size() - fleet.Held(); released < keep; ++released)
        std::fill(buffer[released].begin(), buffer[released].end(), 0xEE);
    }
    if (reportHalfway && s.packet == traffic.size() / 2) fleet.Report();
  }
  const TFleetReport& report = fleet.Report();
  EXPECT_EQ(report.Exporters.size(), senders.size());
  EXPECT_EQ(report.Source.Datagrams, traffic.size());

  for (const auto& sender : senders) {
    const std::string& profile = sender.first;
    const std::string& address = sender.second;
    SCOPED_TRACE(profile + " from " + address);
    TCheckRun alone(nullptr, FixedTimeFormatter(), false);
    alone.SetFlowLineBound(kFleetFlowLinesPerExporter);
    for (const Sent& s : traffic) {
      if (s.sender == address) alone.CheckAt(s.time, s.packet, s.payload.data(), s.payload.size(), s.sender);
    }
    const TReportModel& expected = alone.Report();
    auto it = std::find_if(report.Exporters.begin(), report.Exporters.end(),
                           [&](const TFleetExporter& e) { return e.Address == address; });
    if (it == report.Exporters.end()) {
      ADD_FAILURE() << "no exporter " << address;
      continue;
    }
    const TReportModel& got = *it->Model;
    for (int rule = 1; rule <= 8; ++rule) {
      EXPECT_EQ(got.Counters.Ok(rule), expected.Counters.Ok(rule)) << rule;
      EXPECT_EQ(got.Counters.Failed(rule), expected.Counters.Failed(rule)) << rule;
    }
    EXPECT_EQ(got.Verdict.Text, expected.Verdict.Text);
    EXPECT_EQ(got.Start, expected.Start);
    EXPECT_EQ(got.End, expected.End);
    EXPECT_EQ(got.Findings.size(), expected.Findings.size());
    for (std::size_t i = 0; i < std::min(got.Findings.size(), expected.Findings.size()); ++i) {
      EXPECT_EQ(got.Findings[i].Count, expected.Findings[i].Count);
      EXPECT_EQ(got.Findings[i].FirstPacket, expected.Findings[i].FirstPacket);
    }
    EXPECT_EQ(got.Health.Lines, expected.Health.Lines);
    EXPECT_EQ(got.FlowLines->ToVector(), expected.FlowLines->ToVector());
  }
  return report;
}

TEST(FleetRun, EachExporterIsJudgedAsIfCheckedAlone) {
  const std::vector<std::pair<std::string, std::string>> senders = {
      {"compatible", "127.0.0.1"}, {"vlan-source", "127.0.0.2"}, {"qinq", "127.0.0.3"}};
  TFleetRun fleet(FleetOptions());
  const TFleetReport& report = ExpectEachJudgedAlone(fleet, senders, InterleavedTraffic(senders, 50), false);
  ASSERT_EQ(report.Exporters.size(), 3u);
  // Worst first: the VLAN-source exporter loses everything, the QinQ one half, the compatible none.
  EXPECT_EQ(report.Exporters[0].Address, "127.0.0.2");
  EXPECT_EQ(report.Exporters[1].Address, "127.0.0.3");
  EXPECT_EQ(report.Exporters[2].Address, "127.0.0.1");
  EXPECT_EQ(report.Count(TVerdictLevel::NotUsable), 1u);
  EXPECT_EQ(report.Count(TVerdictLevel::UsableWithLosses), 1u);
  EXPECT_EQ(report.Count(TVerdictLevel::Compatible), 1u);
}

// With many exporters the datagrams are held back and checked exporter by exporter, in several
// batches (by worker threads while the next batch fills, or at once on the calling thread) and once
// more for a report asked for halfway: each exporter still sees its own datagrams in order, with
// their own times and packet numbers, and a datagram held in place is read before it is let go.
TEST(FleetRun, ManyExportersAreJudgedAsIfCheckedAloneThroughBatches) {
  std::vector<std::pair<std::string, std::string>> senders;
  const auto profiles = sflowgen::Profiles();
  const std::size_t count = 3 * kFleetUnbatchedExporters;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name(profiles[i % profiles.size()].name);
    if (name == "two-agents") continue;  // sends from two addresses: two exporters
    senders.push_back({name, "2001:db8::" + std::to_string(i + 1)});
  }
  const int perSender = static_cast<int>(3 * kFleetBatchPerExporter);  // three batches and a rest
  const std::vector<Sent> traffic = InterleavedTraffic(senders, perSender);
  for (const std::size_t workers : {0, 1, 3}) {
    for (const Handing handing : {Handing::Copied, Handing::HeldInPlace}) {
      SCOPED_TRACE(std::to_string(workers) + " workers, " +
                   (handing == Handing::Copied ? "copied" : "held in place"));
      TFleetRun::Options options = FleetOptions();
      options.Workers = workers;
      options.CopiedBatchPerExporter = kFleetCopiedBatchPerExporterInCheck;  // as check does
      TFleetRun fleet(options);
      ExpectEachJudgedAlone(fleet, senders, traffic, true, handing);
    }
  }
}

// A front end with the address as bytes hands a key: the fleet makes the text of a judged exporter
// once, and judges, bounds and counts exactly as by text.
TEST(FleetRun, SendersFoundByAddressBytesAreJudgedAsByText) {
  TFleetRun::Options options = FleetOptions();
  options.MaxExporters = 3;
  TFleetRun byText(options), byKey(options);
  std::vector<std::pair<std::string, std::string>> senders;
  for (int i = 1; i <= 4; ++i)
    senders.push_back({i % 2 ? "compatible" : "qinq", "127.0.0." + std::to_string(i)});
  std::size_t textsMade = 0;
  for (const Sent& s : InterleavedTraffic(senders, 20)) {
    byText.CheckAt(s.time, s.packet, s.payload.data(), s.payload.size(), s.sender);
    TSenderKey key;
    key.bytes[0] = 127;
    key.bytes[3] = static_cast<std::uint8_t>(s.sender.back() - '0');
    byKey.CheckAt(s.time, s.packet, s.payload.data(), s.payload.size(), key, [&] {
      ++textsMade;
      return s.sender;
    });
  }
  const TFleetReport& expected = byText.Report();
  const TFleetReport& got = byKey.Report();
  ASSERT_EQ(got.Exporters.size(), 3u);
  ASSERT_EQ(got.Exporters.size(), expected.Exporters.size());
  for (std::size_t i = 0; i < got.Exporters.size(); ++i) {
    EXPECT_EQ(got.Exporters[i].Address, expected.Exporters[i].Address);
    EXPECT_EQ(got.Exporters[i].Model->Verdict.Text, expected.Exporters[i].Model->Verdict.Text);
    EXPECT_EQ(got.Exporters[i].Model->FlowLines->ToVector(),
              expected.Exporters[i].Model->FlowLines->ToVector());
    for (int rule = 1; rule <= 8; ++rule)
      EXPECT_EQ(got.Exporters[i].Model->Counters.Ok(rule), expected.Exporters[i].Model->Counters.Ok(rule));
  }
  EXPECT_EQ(got.OtherExporters, 1u);
  EXPECT_EQ(got.OtherExportersDatagrams, 20u);
  // Once per judged exporter; a sender beyond the bound is not kept by key, so its text each time.
  EXPECT_EQ(textsMade, 3u + 20u);
}

// Datagrams handed in groups, as a live fleet reads them: the exporters of a whole group are
// looked up before any is checked, while the new ones among them grow the table of keys.
TEST(FleetRun, GroupsWithManyNewSendersAreJudgedAsDatagramByDatagram) {
  std::vector<std::pair<std::string, std::string>> senders;
  for (int i = 0; i < 300; ++i)
    senders.push_back({i % 3 ? "compatible" : "qinq",
                       "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)});
  const std::vector<Sent> traffic = InterleavedTraffic(senders, 4);
  TFleetRun byText(FleetOptions()), byGroup(FleetOptions());
  std::size_t textsMade = 0;
  std::vector<TGroupedDatagram> group;
  auto checkGroup = [&] {
    byGroup.CheckGroupHeld(group, [&](std::size_t i) {
      ++textsMade;
      return std::to_string(group[i].key.bytes[0]) + "." + std::to_string(group[i].key.bytes[1]) + "." +
             std::to_string(group[i].key.bytes[2]) + "." + std::to_string(group[i].key.bytes[3]);
    });
    group.clear();
  };
  for (const Sent& s : traffic) {
    byText.CheckAt(s.time, s.packet, s.payload.data(), s.payload.size(), s.sender);
    TGroupedDatagram g;
    g.time = s.time;
    g.data = s.payload.data();
    g.size = static_cast<std::uint32_t>(s.payload.size());
    int a = 0, b = 0, c = 0, d = 0;
    ASSERT_EQ(std::sscanf(s.sender.c_str(), "%d.%d.%d.%d", &a, &b, &c, &d), 4);
    g.key.bytes[0] = static_cast<std::uint8_t>(a);
    g.key.bytes[1] = static_cast<std::uint8_t>(b);
    g.key.bytes[2] = static_cast<std::uint8_t>(c);
    g.key.bytes[3] = static_cast<std::uint8_t>(d);
    group.push_back(g);
    if (group.size() == 256) checkGroup();
  }
  checkGroup();
  const TFleetReport& expected = byText.Report();
  const TFleetReport& got = byGroup.Report();
  EXPECT_EQ(textsMade, senders.size());
  ASSERT_EQ(got.Exporters.size(), expected.Exporters.size());
  for (std::size_t i = 0; i < got.Exporters.size(); ++i) {
    SCOPED_TRACE(expected.Exporters[i].Address);
    EXPECT_EQ(got.Exporters[i].Address, expected.Exporters[i].Address);
    EXPECT_EQ(got.Exporters[i].Model->Source.Datagrams, 4u);
    EXPECT_EQ(got.Exporters[i].Model->Verdict.Text, expected.Exporters[i].Model->Verdict.Text);
    EXPECT_EQ(got.Exporters[i].Model->FlowLines->ToVector(),
              expected.Exporters[i].Model->FlowLines->ToVector());
    for (int rule = 1; rule <= 8; ++rule)
      EXPECT_EQ(got.Exporters[i].Model->Counters.Ok(rule), expected.Exporters[i].Model->Counters.Ok(rule));
  }
}

TEST(FleetRun, SendersBeyondTheBoundAreCountedNotJudged) {
  TFleetRun::Options options = FleetOptions();
  options.MaxExporters = 2;
  TFleetRun fleet(options);
  const std::vector<Sent> traffic = InterleavedTraffic({{"compatible", "127.0.0.1"},
                                                        {"compatible", "127.0.0.2"},
                                                        {"compatible", "127.0.0.3"},
                                                        {"qinq", "127.0.0.4"}},
                                                       10);
  for (const Sent& s : traffic) fleet.Check(s.payload.data(), s.payload.size(), s.sender);
  const TFleetReport& report = fleet.Report();
  ASSERT_EQ(report.Exporters.size(), 2u);
  EXPECT_EQ(report.OtherExporters, 2u);
  EXPECT_EQ(report.OtherExportersDatagrams, 20u);
  EXPECT_EQ(report.Source.Datagrams, 40u);
}

TEST(FleetRun, OnlyTheChosenSendersAreJudged) {
  TFleetRun::Options options = FleetOptions();
  options.Only = {"127.0.0.2"};
  TFleetRun fleet(options);
  const std::vector<Sent> traffic =
      InterleavedTraffic({{"compatible", "127.0.0.1"}, {"qinq", "127.0.0.2"}}, 10);
  std::uint64_t first = 0, last = 0;
  for (const Sent& s : traffic) {
    fleet.CheckAt(s.time, s.packet, s.payload.data(), s.payload.size(), s.sender);
    if (s.sender != "127.0.0.2") continue;
    if (first == 0) first = s.packet;
    last = s.packet;
  }
  const TFleetReport& report = fleet.Report();
  // The input's first and last packet with a datagram checked, as a single check of it gives them.
  ASSERT_NE(first, traffic.front().packet);
  EXPECT_EQ(report.Source.FirstPacket, first);
  EXPECT_EQ(report.Source.LastPacket, last);
  ASSERT_EQ(report.Exporters.size(), 1u);
  EXPECT_EQ(report.Exporters[0].Model->Source.FirstPacket, first);
  EXPECT_EQ(report.Exporters[0].Address, "127.0.0.2");
  EXPECT_EQ(report.Exporters[0].Model->Verdict.Level, TVerdictLevel::UsableWithLosses);
  EXPECT_EQ(fleet.FilteredOutDatagrams(), 10u);
  EXPECT_EQ(report.OtherExportersDatagrams, 0u);
}

}  // namespace
}  // namespace dravik::test
