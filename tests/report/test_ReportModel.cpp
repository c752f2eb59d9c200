// The report model: the three-level verdict, findings in words, escaping of values from the
// network, and the JSON document.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "report/JsonReport.h"
#include "report/ReportModel.h"
#include "report/TextReport.h"

namespace dravik {
namespace {

TRuleCounters Counters(std::int32_t allflows, std::int32_t ok8, std::int32_t fail4) {
  TRuleCounters c;
  c.ok1 = c.ok2 = c.ok3 = 10;
  c.allsamples = 10;
  c.ok4 = 10 - fail4;
  c.fail4 = fail4;
  c.ok5 = c.ok4;
  c.allflows = c.ok6 = c.ok7 = allflows;
  c.ok8 = ok8;
  c.fail8 = allflows - ok8;
  return c;
}

TEST(Verdict, ThreeLevelsWithTheShareOfFlowRecordsUsed) {
  struct Case {
    TRuleCounters counters;
    std::uint64_t undecodable;
    TVerdictLevel level;
    const char* text;
  };
  const Case cases[] = {
      {Counters(496, 496, 0), 0, TVerdictLevel::Compatible,
       "compatible: every datagram, sample and flow record passed all eight rules (496 flows)"},
      {Counters(496, 181, 0), 0, TVerdictLevel::UsableWithLosses,
       "usable, with losses: 181 of 496 flow records (36%) would be used"},
      {Counters(496, 496, 2), 0, TVerdictLevel::UsableWithLosses,
       "usable, with losses: 496 of 496 flow records (100%) would be used"},
      {Counters(1000, 1, 0), 0, TVerdictLevel::UsableWithLosses,
       "usable, with losses: 1 of 1000 flow records (less than 1%) would be used"},
      {Counters(496, 0, 0), 0, TVerdictLevel::NotUsable,
       "not usable: no flow record became a flow; Veltrix would show no traffic from this exporter"},
      {Counters(5, 5, 0), 1, TVerdictLevel::UsableWithLosses,
       "usable, with losses: 5 of 5 flow records (100%) would be used"},
  };
  for (const Case& c : cases) {
    TReportModel model;
    model.Counters = c.counters;
    model.Undecodable = c.undecodable;
    model.Source.Datagrams = 1;
    model.Packets.Sampled = 1;
    const TVerdict v = JudgeVerdict(model);
    EXPECT_EQ(v.Level, c.level) << c.text;
    EXPECT_EQ(v.Text, c.text);
  }
}

TEST(EscapeNetworkText, ControlBytesAndBrokenUtf8AreEscapedAndTheLengthBounded) {
  EXPECT_EQ(EscapeNetworkText("10.0.0.1", 64), "10.0.0.1");
  EXPECT_EQ(EscapeNetworkText(std::string("a\nb\x1b[2J\x7f", 8), 64), "a\\x0Ab\\x1B[2J\\x7F");
  EXPECT_EQ(EscapeNetworkText("back\\slash", 64), "back\\x5Cslash");
  EXPECT_EQ(EscapeNetworkText("caf\xC3\xA9 \xC3", 64), "caf\xC3\xA9 \\xC3")
      << "whole characters kept, a cut one escaped";
  EXPECT_EQ(EscapeNetworkText("\xC2\x85", 64), "\\xC2\\x85") << "C1 controls too";
  EXPECT_EQ(EscapeNetworkText(std::string(100, 'x'), 10), std::string(10, 'x') + "...");
}

TEST(ReportModel, FindingsInWordsLargestLossFirstAndHarmlessOnesLast) {
  TFindingsCollector collector;
  collector.Stage(TFindingCause::CounterSample, 2);  // harmless, yet the most items
  collector.Stage(TFindingCause::CounterSample, 2);
  collector.Stage(TFindingCause::CounterSample, 2);
  collector.Stage(TFindingCause::IpProtocol, 1);            // one flow record
  collector.Stage(TFindingCause::SourceIdType, 2);          // one sample: seven records here
  collector.StageText(TFindingCause::OtherSender, "x\ny");  // a crafted name stays on one line
  collector.Commit(UnixMsToDateTime(1797258125000), "192.0.2.7", 3);

  TReportModel model;
  TRuleCounters c = Counters(70, 69, 3);
  c.ok5 = 10;
  c.fail2 = 1;
  model.Source.Datagrams = 1;  // the verdict is judged on what the run checked
  model.Packets.Sampled = 1;
  model.SetResults(c, TSenderList(), "192.0.2.7", collector, TExporterHealth());
  ASSERT_EQ(model.Findings.size(), 4u);
  EXPECT_EQ(model.Findings[0].Cause, TFindingCause::OtherSender);
  EXPECT_EQ(model.Findings[0].Value, "sender x\\x0Ay");
  EXPECT_EQ(model.Findings[1].Value, "source id type 2 (physical entity)");
  EXPECT_EQ(model.Findings[2].Cause, TFindingCause::IpProtocol);
  EXPECT_EQ(model.Findings[3].Value, "counter sample (enterprise 0, format 2)");
  EXPECT_FALSE(model.Findings[3].CostsFlows);
  EXPECT_EQ(FindingHeadline(model.Findings[1]), "rule 5 (Source ID / Sequence): 1 sample, costs flows");
  EXPECT_EQ(FirstSeenText(model.Findings[1]), "2026-12-14 14:22:05 UTC from 192.0.2.7, packet 3");

  const nlohmann::json j = nlohmann::json::parse(JsonReportText(model));
  EXPECT_EQ(j["findings"][0]["value"], "sender x\\x0Ay");
  EXPECT_EQ(j["findings"][1]["cause"], "source_id_type");
  EXPECT_EQ(j["counters"]["fail4"], 3);
  EXPECT_EQ(j["verdict"]["level"], "usable_with_losses");
  EXPECT_EQ(j["remembered_source"], "192.0.2.7");
}

}  // namespace
}  // namespace dravik
