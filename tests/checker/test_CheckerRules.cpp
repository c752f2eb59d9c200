// One datagram at a time: which rule ends which check, the exact debug and flow lines, and what a
// datagram that ends early leaves behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testsupport/CheckerHarness.h"

namespace dravik::test {
namespace {

using Lines = std::vector<std::string>;

// Line prefixes of a sample with the harness's defaults (time 14:22:05, sender 192.0.2.7).
const std::string kDg = "14:22:05,192.0.2.7,1";
const std::string kFs3 = kDg + ",1,,00000003,1,1000";  // flow sample, source id 3, seq 1, pool 1000
const std::string kEfs9 = kDg + ",3,0,00000000/00000009,1,1000";  // expanded sample, index 9 -> slot 0
const std::string kTcpFlow = "10.1.2.3:51000->10.4.5.6:80 P:6 IF/OF:3/7 14:22:05 0";
const std::string kUdpFlow = "10.1.2.3:51000->10.4.5.6:80 P:17 IF/OF:3/7 14:22:05 0";

PacketSpec Packet(std::uint8_t protocol, int vlanTags = 0, std::uint16_t etherType = 0x0800) {
  PacketSpec p;
  p.protocol = protocol;
  p.vlanTags = vlanTags;
  p.etherType = etherType;
  return p;
}

SampleSpec OtherSample(std::uint32_t format, std::size_t bodyBytes) {
  SampleSpec s;
  s.format = format;
  s.body.assign(bodyBytes, 0xAB);
  return s;
}

struct OutcomeCase {
  const char* name;
  DatagramSpec datagram;
  Lines debug;
  Lines flows;
  Counts counts;
  bool versionOk = true;
  bool agentIsIPv4 = true;
};

std::vector<OutcomeCase> OutcomeCases() {
  std::vector<OutcomeCase> cases;
  auto add = [&](const char* name, DatagramSpec d, Lines debug, Lines flows, Counts counts,
                 bool versionOk = true, bool agentIsIPv4 = true) {
    cases.push_back({name, std::move(d), std::move(debug), std::move(flows), counts, versionOk, agentIsIPv4});
  };
  const Counts none{0, 0, 0, 0, 0, 0, 0};

  DatagramSpec v4 = Datagram({FlowSample(3, 1, 1000)});
  v4.version = 4;
  add("version 4: the time text alone", v4, {"14:22:05"}, {}, none, false, false);

  DatagramSpec agent2 = Datagram({FlowSample(3, 1, 1000)});
  agent2.agentType = 2;
  add("agent type 2: time, source, 2", agent2, {"14:22:05,192.0.2.7,2"}, {}, none, true, false);

  add("sample count 0: no line", Datagram({}), {}, {}, none);

  add("counter sample (format 2): line ends at SAMPLE", Datagram({OtherSample(2, 16)}), {kDg + ",2"}, {},
      {1, 0, 0, 0, 0, 0, 0});
  add("enterprise 1 format 1 is not a flow sample", Datagram({OtherSample((1u << 12) | 1u, 40)}),
      {kDg + ",4097"}, {}, {1, 0, 0, 0, 0, 0, 0});
  add("sample length 0 puts the next sample 8 bytes on",
      Datagram({OtherSample(2, 0), FlowSample(3, 1, 1000)}), {kDg + ",2", kFs3 + ",1,0800,6,3,7,1500"},
      {kTcpFlow}, {2, 1, 1, 1, 1, 1, 1});

  SampleSpec type1 = ExpandedSample(9, 1, 1000);
  type1.sourceIdType = 1;
  add("expanded sample with source id type 1: line ends at STYPE", Datagram({type1}), {kDg + ",3,1"}, {},
      {1, 1, 0, 0, 0, 0, 0});
  add("source id type 0 index 65536 is rejected", Datagram({FlowSample(0x00010000, 1, 1000)}),
      {kDg + ",1,,00010000"}, {}, {1, 1, 0, 0, 0, 0, 0});
  add("source id type 1 index 5 is rejected", Datagram({FlowSample(0x01000005, 1, 1000)}),
      {kDg + ",1,,01000005"}, {}, {1, 1, 0, 0, 0, 0, 0});
  add("source id 65535 is slot 65535", Datagram({FlowSample(0xFFFF, 1, 1000)}),
      {kDg + ",1,,0000FFFF,1,1000,1,0800,6,3,7,1500"}, {kTcpFlow}, {1, 1, 1, 1, 1, 1, 1});
  add("sequence 0 at a fresh slot is not ascending", Datagram({FlowSample(3, 0, 1000)}),
      {kDg + ",1,,00000003,0"}, {}, {1, 1, 0, 0, 0, 0, 0});

  SampleSpec noRecords = FlowSample(3, 1, 1000);
  noRecords.records.clear();
  add("sequenced sample without records: no line", Datagram({noRecords}), {}, {}, {1, 1, 1, 0, 0, 0, 0});

  SampleSpec otherRecord = FlowSample(3, 1, 1000);
  otherRecord.records = {RecordSpec{2, Bytes(12, 0x11), {}}};
  add("flow record format 2: line ends at FLOW", Datagram({otherRecord}), {kFs3 + ",2"}, {},
      {1, 1, 1, 1, 0, 0, 0});

  add("Ethernet type 86DD: line ends at ETH", Datagram({FlowSample(3, 1, 1000, Packet(6, 0, 0x86DD))}),
      {kFs3 + ",1,86DD"}, {}, {1, 1, 1, 1, 1, 0, 0});
  add("protocol 1: line ends at PROT", Datagram({FlowSample(3, 1, 1000, Packet(1))}), {kFs3 + ",1,0800,1"},
      {}, {1, 1, 1, 1, 1, 1, 0});
  add("TCP in a flow sample", Datagram({FlowSample(3, 1, 1000, Packet(6))}), {kFs3 + ",1,0800,6,3,7,1500"},
      {kTcpFlow}, {1, 1, 1, 1, 1, 1, 1});
  add("UDP in an expanded sample", Datagram({ExpandedSample(9, 1, 1000, Packet(17))}),
      {kEfs9 + ",1,0800,17,3,7,1500"}, {kUdpFlow}, {1, 1, 1, 1, 1, 1, 1});
  add("VLAN tag in a flow sample shows the inner type", Datagram({FlowSample(3, 1, 1000, Packet(17, 1))}),
      {kFs3 + ",1,0800,17,3,7,1500"}, {kUdpFlow}, {1, 1, 1, 1, 1, 1, 1});
  add("VLAN tag in an expanded sample shows the outer type",
      Datagram({ExpandedSample(9, 1, 1000, Packet(17, 1))}), {kEfs9 + ",1,8100,17,3,7,1500"}, {kUdpFlow},
      {1, 1, 1, 1, 1, 1, 1});
  add("two VLAN tags in a flow sample are not IPv4", Datagram({FlowSample(3, 1, 1000, Packet(6, 2))}),
      {kFs3 + ",1,8100"}, {}, {1, 1, 1, 1, 1, 0, 0});
  add("two VLAN tags in an expanded sample are not IPv4",
      Datagram({ExpandedSample(9, 1, 1000, Packet(6, 2))}), {kEfs9 + ",1,8100"}, {}, {1, 1, 1, 1, 1, 0, 0});

  PacketSpec withOptions = Packet(6);
  withOptions.headerLengthWords = 6;  // the zero option word stands where the ports are read
  add("IHL 6: ports come from header bytes 20 to 23", Datagram({FlowSample(3, 1, 1000, withOptions)}),
      {kFs3 + ",1,0800,6,3,7,1500"}, {"10.1.2.3:0->10.4.5.6:0 P:6 IF/OF:3/7 14:22:05 0"},
      {1, 1, 1, 1, 1, 1, 1});

  SampleSpec special = FlowSample(3, 1, 1000);
  special.input = 4294967295u;
  special.output = 2147483650u;
  add("output with the top bit set shows 0 in the flow line only", Datagram({special}),
      {kFs3 + ",1,0800,6,4294967295,2147483650,1500"},
      {"10.1.2.3:51000->10.4.5.6:80 P:6 IF/OF:4294967295/0 14:22:05 0"}, {1, 1, 1, 1, 1, 1, 1});

  SampleSpec twoRecords = ExpandedSample(9, 1, 1000, Packet(1));
  twoRecords.records.push_back(RawHeaderRecord(Packet(6)));
  add("records after a failed record are still walked", Datagram({twoRecords}),
      {kEfs9 + ",1,0800,1", kEfs9 + ",1,0800,6,3,7,1500"}, {kTcpFlow}, {1, 1, 1, 2, 2, 2, 1});
  return cases;
}

TEST(CheckerOutcome, EachOutcomeAppendsItsExactLinesAndCounts) {
  for (const OutcomeCase& c : OutcomeCases()) {
    SCOPED_TRACE(c.name);
    CheckerHarness h;
    h.Send(c.datagram);
    EXPECT_EQ(h.Debug(), c.debug);
    EXPECT_EQ(h.Flows(), c.flows);
    ASSERT_EQ(h.checker.Infos().size(), 1u);
    const TSFlowInfo& info = h.LastInfo();
    EXPECT_EQ(info.VersionOk, c.versionOk);
    EXPECT_FALSE(info.SourceChanged);
    EXPECT_EQ(info.AgentIsIPv4, c.agentIsIPv4);
    EXPECT_EQ(CountsOf(info), c.counts);
    EXPECT_EQ(DateTimeToUnixMs(info.Timestamp), kStartUnixMs);
    ASSERT_EQ(h.checker.IPs().Size(), 1u);
    EXPECT_EQ(h.checker.IPs()[0].Address, kSender);
    EXPECT_EQ(h.checker.IPs()[0].Count, 1u);
  }
}

TEST(CheckerOutcome, FlowLineMultipliesTheTotalLengthByThePoolDifference) {
  CheckerHarness h;
  h.Send(Datagram({FlowSample(3, 1, 100)}));
  h.Send(Datagram({FlowSample(3, 2, 130)}));
  ASSERT_EQ(h.checker.Flows().Count(), 2u);
  EXPECT_EQ(h.checker.Flows()[1], "10.1.2.3:51000->10.4.5.6:80 P:6 IF/OF:3/7 14:22:05 45000");
}

TEST(CheckerOutcome, AgentType2ReadsOnlyTheFirstEightBytes) {
  CheckerHarness h;
  h.Send(Bytes{0, 0, 0, 5, 0, 0, 0, 2});
  EXPECT_EQ(h.Debug(), Lines{"14:22:05,192.0.2.7,2"});
  ASSERT_EQ(h.checker.Infos().size(), 1u);
  EXPECT_TRUE(h.LastInfo().VersionOk);
  EXPECT_FALSE(h.LastInfo().AgentIsIPv4);
}

TEST(CheckerOutcome, ThreeByteDatagramIsCountedAndReportedButListsNoResult) {
  CheckerHarness h;
  h.Send(Bytes{0, 0, 0});
  EXPECT_EQ(h.Debug(), Lines{"Exception: 14:22:05"});
  EXPECT_TRUE(h.checker.Infos().empty());
  ASSERT_EQ(h.checker.IPs().Size(), 1u);
  EXPECT_EQ(h.checker.IPs()[0].Count, 1u);
}

// A datagram cut at every length: the failing read is the first one, in the order the checker
// walks, that does not fit; the exception names the innermost line built up to that read.
struct Read {
  std::size_t offset;
  std::size_t width;
  std::string line;   // the innermost line while this read is made
  std::size_t flows;  // flow lines appended before this read
};

TEST(CheckerTruncation, EveryCutReportsTheInnermostLineAndListsNoResult) {
  // Sample 1: flow sample, one TCP record. Sample 2: expanded sample with a VLAN-tagged UDP record
  // and a record of format 2. Sample 3: a counter sample.
  SampleSpec s1 = FlowSample(3, 1, 1000, Packet(6));
  SampleSpec s2 = ExpandedSample(9, 1, 2000, Packet(17, 1));
  s2.input = 4;
  s2.output = 8;
  s2.records.push_back(RecordSpec{2, Bytes(8, 0x22), {}});
  SampleSpec s3 = OtherSample(2, 8);
  const Bytes full = EncodeDatagram(Datagram({s1, s2, s3}));

  const std::size_t S1 = 28, R1 = S1 + 40, H1 = R1 + 24 + 14;
  const std::size_t S2 = S1 + EncodeSample(s1).size();
  const std::size_t R2 = S2 + 52, H2 = R2 + 24 + 4 + 14;
  const std::size_t R3 = R2 + EncodeRecord(s2.records[0]).size();
  const std::size_t S3 = S2 + EncodeSample(s2).size();
  ASSERT_EQ(full.size(), S3 + 16);

  const std::string dg = "14:22:05,192.0.2.7";
  const std::string p1 = dg + ",1,1,,00000003,1,1000";
  const std::string p2 = dg + ",1,3,0,00000000/00000009,1,2000";
  const std::vector<Read> walk = {
      {0, 4, "14:22:05", 0},  // version
      {4, 4, dg, 0},          // agent address type
      {24, 4, dg + ",1", 0},  // sample count
      // sample 1
      {S1, 4, dg + ",1", 0},
      {S1 + 12, 4, dg + ",1,1", 0},
      {S1 + 8, 4, dg + ",1,1,,00000003", 0},
      {S1 + 20, 4, dg + ",1,1,,00000003,1", 0},
      {S1 + 36, 4, p1, 0},
      {R1, 4, p1, 0},
      {R1 + 36, 2, p1 + ",1", 0},  // Ethernet type
      {H1 + 9, 1, p1 + ",1,0800", 0},
      {S1 + 32, 4, p1 + ",1,0800,6", 0},
      {H1 + 12, 8, p1 + ",1,0800,6", 0},  // source and destination addresses
      {S1 + 28, 4, p1 + ",1,0800,6", 0},
      {H1 + 2, 2, p1 + ",1,0800,6", 0},
      {H1 + 20, 4, p1 + ",1,0800,6,3,7,1500", 0},  // ports
      // sample 2
      {S2, 4, dg + ",1", 1},
      {S2 + 12, 4, dg + ",1,3", 1},
      {S2 + 16, 4, dg + ",1,3,0", 1},
      {S2 + 8, 4, dg + ",1,3,0,00000000/00000009", 1},
      {S2 + 24, 4, dg + ",1,3,0,00000000/00000009,1", 1},
      {S2 + 48, 4, p2, 1},
      {R2, 4, p2, 1},
      {R2 + 36, 2, p2 + ",1", 1},       // outer type
      {R2 + 40, 2, p2 + ",1,8100", 1},  // type behind the tag
      {H2 + 9, 1, p2 + ",1,8100", 1},
      {S2 + 44, 4, p2 + ",1,8100,17", 1},
      {H2 + 12, 8, p2 + ",1,8100,17", 1},
      {S2 + 36, 4, p2 + ",1,8100,17", 1},
      {H2 + 2, 2, p2 + ",1,8100,17", 1},
      {H2 + 20, 4, p2 + ",1,8100,17,4,8,1500", 1},
      {R3, 4, p2, 2},
      {R3 + 4, 4, p2 + ",2", 2},  // the length of a record of another format
      // sample 3
      {S3, 4, dg + ",1", 2},
      {S3 + 4, 4, dg + ",1,2", 2},
  };

  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    const Read* failing = nullptr;
    for (const Read& read : walk) {
      if (read.offset + read.width > cut) {
        failing = &read;
        break;
      }
    }
    SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(full.size()));
    CheckerHarness h;
    h.Send(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut)));
    const Lines debug = h.Debug();
    const auto exceptions = std::count_if(
        debug.begin(), debug.end(), [](const std::string& l) { return l.rfind("Exception: ", 0) == 0; });
    EXPECT_EQ(h.checker.IPs()[0].Count, 1u);
    if (failing == nullptr) {
      // Only the unread body of the last sample is missing: the walk never looks there.
      EXPECT_EQ(exceptions, 0);
      EXPECT_EQ(h.checker.Infos().size(), 1u);
      continue;
    }
    ASSERT_FALSE(debug.empty());
    EXPECT_EQ(debug.back(), "Exception: " + failing->line);
    EXPECT_EQ(exceptions, 1);
    EXPECT_EQ(h.checker.Flows().Count(), failing->flows);
    EXPECT_TRUE(h.checker.Infos().empty());
  }

  CheckerHarness whole;
  whole.Send(full);
  EXPECT_EQ(whole.Debug(),
            (Lines{p1 + ",1,0800,6,3,7,1500", p2 + ",1,8100,17,4,8,1500", p2 + ",2", dg + ",1,2"}));
  ASSERT_EQ(whole.checker.Infos().size(), 1u);
  EXPECT_EQ(CountsOf(whole.LastInfo()), (Counts{3, 2, 2, 3, 2, 2, 2}));
}

TEST(CheckerTruncation, HugeLengthsMovePastTheEndInsteadOfWrappingAround) {
  // 28 + 8 + 0xFFFFFFF8 wraps to 32 in 32-bit arithmetic, which would land inside the datagram.
  SampleSpec counter = OtherSample(2, 8);
  counter.lengthOverride = 0xFFFFFFF8u;
  SampleSpec sample = FlowSample(3, 1, 1000);
  sample.records = {RecordSpec{2, Bytes(8, 0), 0xFFFFFFF8u}, RecordSpec{2, Bytes(8, 0), {}}};
  struct Case {
    const char* name;
    DatagramSpec datagram;
    Lines debug;
  };
  const Case cases[] = {
      {"sample length", Datagram({counter, FlowSample(3, 1, 1000)}), {kDg + ",2", "Exception: " + kDg}},
      {"flow record length", Datagram({sample}), {kFs3 + ",2", "Exception: " + kFs3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckerHarness h;
    h.Send(c.datagram);
    EXPECT_EQ(h.Debug(), c.debug);
    EXPECT_TRUE(h.checker.Infos().empty());
  }
}

TEST(CheckerTruncation, CutInsideTheSecondFrameKeepsTheFirstFlowButStoresNothingForTheSample) {
  SampleSpec sample = FlowSample(3, 1, 1000, Packet(6));
  sample.records.push_back(RawHeaderRecord(Packet(17)));
  const Bytes full = EncodeDatagram(Datagram({sample}));
  const std::size_t secondRecord = 28 + 40 + EncodeRecord(sample.records[0]).size();
  const std::size_t cut = secondRecord + 24 + 10;  // inside the MAC addresses of the second frame

  CheckerHarness h;
  h.Send(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut)));
  EXPECT_EQ(h.Debug(), (Lines{kFs3 + ",1,0800,6,3,7,1500", "Exception: " + kFs3 + ",1"}));
  EXPECT_EQ(h.Flows(), Lines{kTcpFlow});
  EXPECT_TRUE(h.checker.Infos().empty());

  // Neither sequence 1 nor pool 1000 was stored: sequence 1 is ascending again, with no pool difference.
  h.Send(Datagram({FlowSample(3, 1, 1100, Packet(6))}));
  ASSERT_EQ(h.checker.Infos().size(), 1u);
  EXPECT_EQ(h.LastInfo().SequencedSamples, 1u);
  EXPECT_EQ(h.checker.Flows()[1], kTcpFlow);
}

}  // namespace
}  // namespace dravik::test
