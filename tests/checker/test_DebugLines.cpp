// Debug lines: built only when kept, and tagged by the checker with the finding each one shows, so
// the HTML report's evidence appendix looks them up instead of guessing from their columns.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collect/Tally.h"
#include "report/HtmlReport.h"
#include "report/ReportModel.h"
#include "testsupport/CheckerHarness.h"

namespace dravik::test {
namespace {

/// The HTML report's findings, with their evidence, of what the harness checked.
std::vector<THtmlFinding> EvidenceOf(CheckerHarness& h) {
  std::vector<TSFlowInfo> infos;
  h.checker.TakeInfos(infos);
  TRuleCounters counters;
  counters.FoldAll(infos);
  TReportModel model;
  model.SetResults(counters, h.checker.IPs(), h.checker.SourceIP(), h.checker.Findings(), h.checker.Health());
  model.DebugLines = &h.checker.DebugList();
  return HtmlReportOf(model, {"test", true}).Findings;
}

const THtmlFinding& FindingTitled(const std::vector<THtmlFinding>& findings, const std::string& part) {
  for (const THtmlFinding& f : findings)
    if (f.Title.find(part) != std::string::npos) return f;
  std::string titles;
  for (const THtmlFinding& f : findings) titles += "\n  " + f.Title;
  ADD_FAILURE() << "no finding titled with " << part << "; the findings:" << titles;
  static const THtmlFinding none;
  return none;
}

Bytes CutTo(Bytes datagram, std::size_t size) {
  datagram.resize(size);
  return datagram;
}

TEST(DebugEvidence, EachFindingShowsTheLinesOfItsOwnCause) {
  CheckerHarness h;
  h.checker.AddDebugHeader();
  // Two further senders, told apart by the time of their datagrams (the debug line shows the
  // remembered source, the same for both).
  h.Send(Datagram({FlowSample(1, 1, 100)}));
  for (int i = 0; i < 3; ++i) {
    h.nowMs += 1000;
    h.Send(Datagram({FlowSample(1, 2, 200)}), "192.0.2.99");
    h.nowMs += 1000;
    h.Send(Datagram({FlowSample(1, 2, 200)}), "192.0.2.98");
  }
  // Datagrams broken off at two different fields: each step is its own finding.
  const Bytes whole = EncodeDatagram(Datagram({FlowSample(2, 1, 100)}));
  h.Send(CutTo(whole, 30));               // in the first sample's format
  h.Send(CutTo(whole, 28 + 8 + 40 + 2));  // in the first record's format
  // An Ethernet type behind the VLAN step and, in an expanded sample, a QinQ frame whose outer
  // type (0x88A8) is what the line shows.
  PacketSpec ipv6 = AsIpv6({});
  h.Send(Datagram({ExpandedSample(3, 1, 100, ipv6), ExpandedSample(4, 10, 100, AsQinQ({}))}));

  const std::vector<THtmlFinding> findings = EvidenceOf(h);
  const THtmlFinding& second = FindingTitled(findings, "192.0.2.99");
  const THtmlFinding& third = FindingTitled(findings, "192.0.2.98");
  EXPECT_EQ(second.Evidence,
            (std::vector<std::string>{"14:22:06,192.0.2.7", "14:22:08,192.0.2.7", "14:22:10,192.0.2.7"}));
  EXPECT_EQ(third.Evidence,
            (std::vector<std::string>{"14:22:07,192.0.2.7", "14:22:09,192.0.2.7", "14:22:11,192.0.2.7"}));

  std::vector<std::vector<std::string>> undecodable;
  for (const THtmlFinding& f : findings)
    if (f.Rule == 0) undecodable.push_back(f.Evidence);
  ASSERT_EQ(undecodable.size(), 2u);
  for (const auto& evidence : undecodable) EXPECT_EQ(evidence.size(), 1u) << "one line per step";
  EXPECT_NE(undecodable[0], undecodable[1]);

  const THtmlFinding& v6 = FindingTitled(findings, "0x86DD");
  ASSERT_EQ(v6.Evidence.size(), 1u);
  EXPECT_NE(v6.Evidence[0].find(",00000000/00000003,"), std::string::npos) << v6.Evidence[0];
  const THtmlFinding& qinq = FindingTitled(findings, "0x88A8");
  ASSERT_EQ(qinq.Evidence.size(), 1u);
  EXPECT_NE(qinq.Evidence[0].find(",00000001/00000004,"), std::string::npos) << qinq.Evidence[0];
}

TEST(DebugEvidence, TheOtherValuesFindingShowsLinesOfItsValues) {
  CheckerHarness h;
  // IP protocols 100 to 164: the first 64 are kept one by one, 164 goes to "other values".
  std::uint32_t sequence = 1;
  for (std::uint8_t protocol = 100; protocol <= 164; ++protocol) {
    PacketSpec p;
    p.protocol = protocol;
    h.Send(Datagram({FlowSample(1, sequence, sequence * 100, p)}));
    ++sequence;
  }
  const std::vector<THtmlFinding> findings = EvidenceOf(h);
  const THtmlFinding& other = FindingTitled(findings, "other");
  ASSERT_EQ(other.Evidence.size(), 1u);
  EXPECT_TRUE(other.Evidence[0].ends_with(",164")) << other.Evidence[0];
  const THtmlFinding& first = FindingTitled(findings, "protocol 100");
  ASSERT_EQ(first.Evidence.size(), 1u);
  EXPECT_TRUE(first.Evidence[0].ends_with(",100")) << first.Evidence[0];
}

TEST(DebugLinesOff, NoLineIsBuiltAndEverythingElseIsTheSame) {
  // Passing, failing and broken-off datagrams, checked with debug lines on and off.
  const Bytes broken = CutTo(EncodeDatagram(Datagram({FlowSample(9, 1, 100)})), 70);  // in the record count
  PacketSpec icmp;
  icmp.protocol = 1;
  const std::vector<Bytes> datagrams = {
      EncodeDatagram(Datagram({FlowSample(1, 1, 100), FlowSample(2, 1, 100, icmp)})),
      EncodeDatagram(Datagram({FlowSample(1, 2, 300), ExpandedSample(70000, 1, 100, AsQinQ({}))})),
      broken,
      EncodeDatagram(Datagram({FlowSample(1, 3, 500)})),
  };
  CheckerHarness on, off;
  off.checker.SetBuildDebugLines(false);
  for (const Bytes& d : datagrams) {
    on.Send(d);
    off.Send(d);
    on.Send(d, "192.0.2.50");
    off.Send(d, "192.0.2.50");
  }
  EXPECT_TRUE(off.checker.DebugList().Empty());
  EXPECT_FALSE(on.checker.DebugList().Empty());
  EXPECT_EQ(off.Flows(), on.Flows());
  ASSERT_EQ(off.checker.Infos().size(), on.checker.Infos().size());
  for (std::size_t i = 0; i < on.checker.Infos().size(); ++i)
    EXPECT_EQ(CountsOf(off.checker.Infos()[i]), CountsOf(on.checker.Infos()[i])) << "datagram " << i;
  const auto& a = on.checker.Findings().Entries();
  const auto& b = off.checker.Findings().Entries();
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].Cause, b[i].Cause);
    EXPECT_EQ(a[i].Key, b[i].Key);
    EXPECT_EQ(a[i].Text, b[i].Text);
    EXPECT_EQ(a[i].Count, b[i].Count);
  }
  EXPECT_EQ(on.checker.Findings().UndecodableDatagrams(), 1u);
  EXPECT_EQ(off.checker.Findings().UndecodableDatagrams(), 1u);
}

}  // namespace
}  // namespace dravik::test
