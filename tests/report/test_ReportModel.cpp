// The report model: the verdict levels, findings in words, escaping of values from the
// network, and the JSON document.

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "report/HtmlReport.h"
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

TEST(Verdict, LevelsAndTheFigureInSampledPackets) {
  using K = TFindingKind;
  struct Case {
    TRuleCounters counters;
    TSampledPackets packets;  // sampled, shown, not shown, unknown, to flows
    std::vector<K> findings;
    std::uint64_t undecodable;
    TVerdictLevel level;
    const char* text;
  };
  const Case cases[] = {
      {Counters(496, 496, 0),
       {496, 496, 0, 0, 496},
       {},
       0,
       TVerdictLevel::Compatible,
       "compatible: every datagram, sample and flow record passed all eight rules; 496 of 496 sampled "
       "packets "
       "Veltrix shows become flows (100%)"},
      // Counter samples and IPv6 fail rules, yet every packet Veltrix shows becomes a flow.
      {Counters(496, 400, 8),
       {496, 400, 96, 0, 400},
       {K::NotShown, K::Harmless},
       0,
       TVerdictLevel::CompatibleForFlows,
       "compatible for flows: 400 of 400 sampled packets Veltrix shows become flows (100%); 96 are traffic "
       "Veltrix does not show; what failed is harmless or traffic Veltrix does not show, nothing to change "
       "on "
       "the exporter"},
      {Counters(496, 181, 0),
       {248, 189, 59, 0, 181},
       {K::Loss, K::NotShown, K::Harmless},
       0,
       TVerdictLevel::UsableWithLosses,
       "usable, with losses: 181 of 189 sampled packets Veltrix shows become flows (95%); 8 lost through the "
       "exporter; 59 are traffic Veltrix does not show"},
      // Unknown packets (no raw header to tell) count against the exporter.
      {Counters(1000, 1, 0),
       {1000, 1, 0, 999, 1},
       {K::Loss},
       0,
       TVerdictLevel::UsableWithLosses,
       "usable, with losses: 1 of 1000 sampled packets Veltrix shows become flows (less than 1%); 999 lost "
       "through the exporter"},
      // A datagram that broke off is a loss even where every counted packet became a flow.
      {Counters(5, 5, 0),
       {5, 5, 0, 0, 5},
       {K::Loss},
       1,
       TVerdictLevel::UsableWithLosses,
       "usable, with losses: 5 of 5 sampled packets Veltrix shows become flows (100%); 1 datagram could not "
       "be "
       "decoded"},
      {Counters(496, 0, 0),
       {496, 496, 0, 0, 0},
       {K::Loss},
       0,
       TVerdictLevel::NotUsable,
       "not usable: 0 of 496 sampled packets Veltrix shows become flows (0%); 496 lost through the exporter; "
       "Veltrix would show no traffic from this exporter"},
      // Flow samples without any flow record pass every rule, yet their packets give no flow.
      {Counters(0, 0, 0),
       {3, 0, 0, 3, 0},
       {},
       0,
       TVerdictLevel::NotUsable,
       "not usable: 0 of 3 sampled packets Veltrix shows become flows (0%); 3 lost through the exporter; no "
       "rule counts them: they came in flow samples without a readable raw packet header record; Veltrix "
       "would show no traffic from this exporter"},
      // Only traffic Veltrix does not show: nothing lost, nothing to change on the exporter.
      {Counters(10, 0, 0),
       {10, 0, 10, 0, 0},
       {K::NotShown},
       0,
       TVerdictLevel::CompatibleForFlows,
       "compatible for flows: none of the 10 sampled packets is traffic Veltrix shows (IPv4 TCP or UDP); "
       "what "
       "failed is harmless or traffic Veltrix does not show, nothing to change on the exporter"},
  };
  for (const Case& c : cases) {
    TReportModel model;
    model.Counters = c.counters;
    model.Packets = c.packets;
    model.Undecodable = c.undecodable;
    model.Source.Datagrams = 1;
    for (K kind : c.findings) {
      TFinding f;
      f.Kind = kind;
      f.CostsFlows = kind == K::Loss;
      model.Findings.push_back(f);
    }
    const TVerdict v = JudgeVerdict(model);
    EXPECT_EQ(v.Level, c.level) << c.text;
    EXPECT_EQ(v.Text, c.text);
  }
}

TEST(Verdict, DatagramsLostBeforeCheckingAreNeverCalledCompatible) {
  TReportModel model;
  model.Source.SourceKind = TCheckSource::Kind::Live;
  model.Source.Datagrams = 10;
  model.Source.LostBeforeChecking = 3;
  model.Counters = Counters(10, 10, 0);
  model.Packets = {10, 10, 0, 0, 10};
  TVerdict v = JudgeVerdict(model);
  EXPECT_EQ(v.Level, TVerdictLevel::Incomplete);
  EXPECT_EQ(v.Text,
            "incomplete: 3 datagrams arrived but were lost in a full buffer before checking; in the 10 "
            "datagrams checked, 10 of 10 sampled packets Veltrix shows become flows (100%)");
  EXPECT_EQ(ExitStatusOf(v.Level, false), 2);
  // A loss among the datagrams checked is told as such, with what was not checked beside it.
  model.Counters = Counters(10, 4, 0);
  model.Packets = {10, 10, 0, 0, 4};
  TFinding loss;
  model.Findings.push_back(loss);
  v = JudgeVerdict(model);
  EXPECT_EQ(v.Level, TVerdictLevel::UsableWithLosses);
  EXPECT_TRUE(v.Text.ends_with("(3 datagrams arrived but were lost in a full buffer before checking)"))
      << v.Text;
}

TEST(Verdict, ALossOutsideTheCountedPacketsIsNamedInTheFigure) {
  // Every counted packet became a flow, yet NetFlow datagrams and a further sender cost flows: the
  // figure names the largest such loss rather than showing none beside a verdict of losses.
  TReportModel model;
  model.Counters = Counters(5, 5, 0);
  model.Counters.fail1 = 3;
  model.Counters.fail2 = 1;
  model.Packets = {5, 5, 0, 0, 5};
  model.Source.Datagrams = 9;
  TFindingEntry netflow;
  netflow.Cause = TFindingCause::NotSFlowVersion5;
  netflow.Key = 0x00050000;  // a NetFlow v5 header: version 5 in the first 16 bits
  netflow.Count = 3;
  TFindingEntry sender;
  sender.Cause = TFindingCause::OtherSender;
  sender.Text = "192.0.2.9";
  sender.Count = 1;
  model.Findings = {DescribeFinding(sender), DescribeFinding(netflow)};
  model.DeriveFromFigures();
  EXPECT_EQ(model.Verdict.Level, TVerdictLevel::UsableWithLosses);
  EXPECT_EQ(model.Verdict.Text,
            "usable, with losses: 5 of 5 sampled packets Veltrix shows become flows (100%); lost through the "
            "exporter: 3 datagrams (rule 1: NetFlow v5 header) and 1 other cause");

  // Flow samples of a source type Veltrix drops, carrying only IPv6: none shown, yet a loss.
  model.Counters = Counters(0, 0, 0);
  model.Counters.fail5 = 4;
  model.Packets = {4, 0, 4, 0, 0};
  TFindingEntry source;
  source.Cause = TFindingCause::SourceIdType;
  source.Key = 2;
  source.Count = 4;
  model.Findings = {DescribeFinding(source)};
  model.DeriveFromFigures();
  EXPECT_EQ(model.Verdict.Level, TVerdictLevel::NotUsable);
  EXPECT_EQ(model.Verdict.Text,
            "not usable: none of the 4 sampled packets is traffic Veltrix shows (IPv4 TCP or UDP); lost "
            "through the exporter: 4 samples (rule 5: source id type 2 (physical entity)); Veltrix would "
            "show no traffic from this exporter");
}

TEST(Verdict, QinQFramesAroundTrafficVeltrixDoesNotShowCostNoFlows) {
  // An exporter whose IPv4 TCP frames carry one tag and whose IPv6 frames two: nothing it sends that
  // Veltrix would show is lost.
  TReportModel model;
  model.Counters = Counters(4, 2, 0);
  model.Counters.ok7 = model.Counters.ok8 = 2;
  model.Counters.fail7 = 2;
  model.Counters.fail8 = 0;
  model.Packets = {4, 2, 2, 0, 2};
  model.Source.Datagrams = 1;
  TFindingEntry tags;
  tags.Cause = TFindingCause::EtherType;
  tags.Key = 0x88A8 + kTagAroundNotShown;
  tags.Count = 2;
  model.Findings = {DescribeFinding(tags)};
  model.DeriveFromFigures();
  EXPECT_EQ(model.Findings[0].Kind, TFindingKind::NotShown);
  EXPECT_FALSE(model.Findings[0].CostsFlows);
  EXPECT_EQ(model.Findings[0].Value.rfind("Ethernet type 0x88A8", 0), 0u) << model.Findings[0].Value;
  EXPECT_EQ(model.Verdict.Level, TVerdictLevel::CompatibleForFlows) << model.Verdict.Text;
}

TEST(Verdict, CompatibleForFlowsExitsZeroUnlessStrict) {
  EXPECT_EQ(ExitStatusOf(TVerdictLevel::CompatibleForFlows, false), 0);
  EXPECT_EQ(ExitStatusOf(TVerdictLevel::CompatibleForFlows, true), 1);
  EXPECT_EQ(ExitStatusOf(TVerdictLevel::Compatible, true), 0);
  EXPECT_EQ(ExitStatusOf(TVerdictLevel::UsableWithLosses, false), 1);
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
  model.Source.Datagrams = 1;         // the verdict is judged on what the run checked
  model.Packets = {10, 10, 0, 0, 9};  // sampled, shown, not shown, unknown, to flows
  model.SetResults(c, TSenderList(), "192.0.2.7", collector, TExporterHealth());
  ASSERT_EQ(model.Findings.size(), 4u);
  EXPECT_EQ(model.Findings[0].Cause, TFindingCause::OtherSender);
  EXPECT_EQ(model.Findings[0].Value, "sender x\\x0Ay");
  EXPECT_EQ(model.Findings[1].Value, "source id type 2 (physical entity)");
  EXPECT_EQ(model.Findings[2].Cause, TFindingCause::IpProtocol);  // not shown: before the harmless
  EXPECT_FALSE(model.Findings[2].CostsFlows) << "ICMP costs the exporter no flows";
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

// Every level gets a banner the page styles: "compatible for flows" green as "compatible",
// "incomplete" grey as "no data".
TEST(HtmlReport, EveryVerdictLevelGetsAStyledBanner) {
  const std::pair<TVerdictLevel, const char*> cases[] = {
      {TVerdictLevel::Compatible, "compatible"},
      {TVerdictLevel::CompatibleForFlows, "compatible"},
      {TVerdictLevel::UsableWithLosses, "usable-with-losses"},
      {TVerdictLevel::NotUsable, "not-usable"},
      {TVerdictLevel::NoData, "no-data"},
      {TVerdictLevel::Incomplete, "no-data"}};
  for (const auto& [level, cssClass] : cases) {
    SCOPED_TRACE(cssClass);
    THtmlReport r;
    r.Level = HtmlVerdictLevelOf(level);
    const std::string page = RenderHtmlReport(r);
    EXPECT_NE(page.find(std::string("<div class=\"verdict ") + cssClass + "\""), std::string::npos);
    EXPECT_NE(page.find(std::string(".verdict.") + cssClass + " { background:"), std::string::npos);
  }
}

// Items that cost no flow are labelled with why: harmless, or traffic Veltrix does not show.
TEST(HtmlReport, TheFunnelSaysInWordsWhyACauseCostsNoFlows) {
  TFindingsCollector collector;
  collector.Stage(TFindingCause::CounterSample, 2);  // rule 4, harmless
  collector.Stage(TFindingCause::IpProtocol, 1);     // rule 8, ICMP: not shown
  collector.Commit(UnixMsToDateTime(1797258125000), "192.0.2.7", 1);
  TReportModel model;
  TRuleCounters c = Counters(10, 9, 1);
  model.Source.Datagrams = 1;
  model.Packets = {10, 9, 1, 0, 9};
  model.SetResults(c, TSenderList(), "192.0.2.7", collector, TExporterHealth());
  const std::string page = RenderHtmlReport(model, {});
  auto label = [&page](int rule) {
    std::smatch m;
    const std::regex loss("class=\"funnel-loss[^\"]*\" data-rule=\"" + std::to_string(rule) +
                          "\"[^>]*>([^<]*)</text>");
    return std::regex_search(page, m, loss) ? m[1].str() : "(no label for rule " + std::to_string(rule) + ")";
  };
  EXPECT_TRUE(label(4).ends_with(", harmless (costs no flows)")) << label(4);
  EXPECT_TRUE(label(8).ends_with(", traffic Veltrix does not show (not counted against the exporter)"))
      << label(8);
}

// The counters wrap modulo 2^32 on a long run; the text and HTML rule tables show the count, as the
// window does and as the funnel and the "Failed:" line already did, never a negative number.
TEST(RuleTable, ACountPastTwoToTheThirtyFirstShowsAsTheCountInTextAndHtml) {
  TRuleCounters c;
  c.ok1 = c.ok2 = c.ok3 = std::numeric_limits<std::int32_t>::min();  // 2147483648 datagrams
  c.allsamples = c.ok4 = c.ok5 = c.ok6 = -2;                         // 4294967294
  c.allflows = -1;                                                   // 4294967295
  c.fail6 = 1;
  c.ok7 = c.ok8 = 2147483647;
  c.fail7 = std::numeric_limits<std::int32_t>::min() + 1;  // 2147483649
  TReportModel model;
  model.Source.Datagrams = 2147483648ull;
  model.SetResults(c, TSenderList(), "192.0.2.7", TFindingsCollector(), TExporterHealth());

  std::ostringstream text;
  WriteTextReport(text, model);
  const std::string report = text.str();
  const std::string table = report.substr(0, report.find("Findings"));
  EXPECT_EQ(table.find('-'), std::string::npos) << table;
  EXPECT_TRUE(std::regex_search(table, std::regex("\\(1\\) Sflow Version: +2147483648 +0\n"))) << table;
  EXPECT_TRUE(std::regex_search(table, std::regex("Flows: +4294967295\n"))) << table;
  EXPECT_TRUE(std::regex_search(table, std::regex("\\(7\\) Ethernet Type: +2147483647 +2147483649\n")))
      << table;

  const std::string page = RenderHtmlReport(model, {});
  const std::size_t at = page.find("<table class=\"counters\">");
  ASSERT_NE(at, std::string::npos);
  const std::string html = page.substr(at, page.find("</table>", at) - at);
  EXPECT_EQ(html.find(">-"), std::string::npos) << html;
  EXPECT_NE(html.find(">2147483648</td>"), std::string::npos) << html;
  EXPECT_NE(html.find(">4294967295</td>"), std::string::npos) << html;
  EXPECT_NE(html.find(">2147483649</td>"), std::string::npos) << html;
}

// A merged live report may claim any duration; the page shows one in hours, held at the 64-bit end,
// with no undefined conversion on the way (the sanitizer build fails on one).
TEST(HtmlReport, ALiveDurationOfAnySizeShowsInHours) {
  const std::pair<double, const char*> cases[] = {
      {0.25, "0.2 s"},
      {-5, "0.0 s"},
      {100000, "27 h 46 min 40 s"},
      {1e300, "5124095576030431 h 00 min 15 s"},
      {std::numeric_limits<double>::infinity(), "5124095576030431 h 00 min 15 s"},
      {std::numeric_limits<double>::quiet_NaN(), "0.0 s"},
  };
  for (const auto& [seconds, shown] : cases) {
    SCOPED_TRACE(seconds);
    TReportModel model;
    model.Source.SourceKind = TCheckSource::Kind::Live;
    model.Source.DurationSeconds = seconds;
    const std::string page = RenderHtmlReport(model, {});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page, m, std::regex("<th>Duration</th><td>([^<]*)</td>")));
    EXPECT_EQ(m[1].str(), std::string(shown));
  }
}

}  // namespace
}  // namespace dravik
