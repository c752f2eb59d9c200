// The fleet report's renderers: the text table (worst first, 100 columns, cut to a number of rows),
// the fleet JSON document and the fleet HTML page, the latter also as headless Chromium shows it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/Utf8.h"
#include "fleet/FleetRun.h"
#include "report/FleetHtmlReport.h"
#include "report/FleetJsonReport.h"
#include "report/FleetTextReport.h"
#include "report/JsonReport.h"
#include "testsupport/BrowserTest.h"
#include "testsupport/DecimalCommaLocale.h"
#include "testsupport/FleetTraffic.h"

namespace dravik::test {
namespace {

// Counts code points, not bytes: the ellipsis that ends a cut line is three bytes in UTF-8 but one
// column, so a byte count would report a full line as too wide.
std::size_t Columns(const std::string& line) { return Utf8ToCodePoints(line).size(); }

/// A fleet of senders, each sending `perSender` datagrams of its profile, interleaved.
struct Fleet {
  // Options can be called here, before any member of the fleet is built, because it is static. A
  // test passes a small bound to push some senders past it; the source fields set below come back
  // in the JSON report's "source" object.
  explicit Fleet(std::size_t maxExporters = kMaxFleetExporters) : run(Options(maxExporters)) {
    run.Source().CaptureFile = "fleet.pcap";
    run.Source().LinkName = "Ethernet";
  }
  static TFleetRun::Options Options(std::size_t maxExporters) {
    TFleetRun::Options o;
    o.Formatter = FixedTimeFormatter();
    o.MaxExporters = maxExporters;
    return o;
  }
  /// One datagram a second, numbered on from the datagrams sent before.
  void Send(const std::vector<std::pair<std::string, std::string>>& senders, int perSender) {
    // Times are in days, so one datagram a second is a step of 1/86400. After a first call that
    // sent 200 datagrams, the next batch starts at 46000 + 201/86400, which keeps time moving
    // forward across calls.
    const std::vector<SentDatagram> traffic =
        InterleavedTraffic(senders, perSender, 46000 + static_cast<double>(packet + 1) / 86400.0, 1000);
    for (const SentDatagram& d : traffic)
      run.CheckAt(d.time, packet + d.packet, d.payload.data(), d.payload.size(), d.sender);
    // Moves on only after the whole batch is checked, because the start time and each packet
    // number above are computed from the count before this batch.
    packet += traffic.size();
  }
  TFleetRun run;
  // Datagrams sent by earlier calls of Send, over all senders; 0 for a new fleet.
  std::uint64_t packet = 0;
};

/// Five exporters of five levels of a verdict, and the order the table must show them in.
const std::vector<std::pair<std::string, std::string>> kMixedFleet = {{"compatible", "192.0.2.1"},
                                                                      {"qinq", "192.0.2.2"},
                                                                      {"vlan-source", "192.0.2.3"},
                                                                      {"ipv6-traffic", "192.0.2.4"},
                                                                      {"sequence-reset", "192.0.2.5"}};

TEST(FleetTextReport, TableShowsEveryExporterWorstFirstWithinOneHundredColumns) {
  Fleet fleet;
  // Five senders with 40 datagrams each make the 200 datagrams the last line of this test looks
  // for.
  fleet.Send(kMixedFleet, 40);
  const TFleetReport& report = fleet.run.Report();
  std::ostringstream out;
  WriteFleetTextReport(out, report);
  const std::string text = out.str();
  SCOPED_TRACE(text);

  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The limit holds for every line of the output, the summary and advice lines included, not
    // just for the table's rows.
    EXPECT_LE(Columns(line), kFleetTableWidth) << line;
    lines.push_back(line);
  }
  // The not usable exporter first, the compatible one last; each with its top finding and advice.
  std::vector<std::string> order;
  for (const std::string& line : lines)
    if (line.rfind("192.0.2.", 0) == 0) order.push_back(line.substr(0, 9));
  EXPECT_EQ(order,
            (std::vector<std::string>{"192.0.2.3", "192.0.2.2", "192.0.2.5", "192.0.2.4", "192.0.2.1"}));
  EXPECT_NE(text.find("Exporter   Datagrams  Verdict"), std::string::npos);
  EXPECT_TRUE(
      std::regex_search(text, std::regex("192\\.0\\.2\\.3 +40  not usable +0%  rule 5: source id type")));
  EXPECT_TRUE(std::regex_search(text, std::regex("192\\.0\\.2\\.2 +40  usable with losses +50%  rule 7: ")));
  // The newline right after the share shows that a compatible exporter's row ends there, with
  // neither a finding nor trailing spaces.
  EXPECT_TRUE(std::regex_search(text, std::regex("192\\.0\\.2\\.1 +40  compatible +100%\n")));
  EXPECT_TRUE(std::regex_search(text, std::regex("\n    change: [^\n]*\xE2\x80\xA6\n")))
      << "long advice is cut with an ellipsis";
  EXPECT_NE(text.find("Fleet: 1 compatible, 1 compatible for flows, 2 usable with losses, 1 not usable\n"),
            std::string::npos);
  EXPECT_NE(text.find("Datagrams checked: 200"), std::string::npos);
}

TEST(FleetTextReport, ACutTableSumsUpTheRestAndOtherExportersHaveALine) {
  // The senders take turns, so the first three of the mixed fleet fill the bound: compatible, qinq
  // and vlan-source. The ipv6-traffic and sequence-reset senders fall outside it, and their 2 x 10
  // datagrams are the 20 counted but not judged.
  Fleet fleet(3);
  fleet.Send(kMixedFleet, 10);
  const TFleetReport& report = fleet.run.Report();
  // One row within 80 columns. The four lines are the heading, that row, the sum of the two rows
  // left out and the line for the other exporters. The last of these is exactly 80 columns long,
  // so the width check has no slack.
  const std::vector<std::string> lines = FleetTableLines(report, {1, 80, false});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].substr(0, 9), "192.0.2.3");
  EXPECT_EQ(lines[2], "and 2 more exporters (1 usable with losses, 1 compatible)");
  EXPECT_EQ(lines[3], "other exporters: 2 senders beyond the bound, 20 datagrams counted but not judged");
  for (const std::string& line : lines) EXPECT_LE(Columns(line), 80u) << line;
  // Without data, the no data level shows in the summary; four levels are always named.
  TFleetReport empty;
  EXPECT_EQ(FleetSummaryText(empty),
            "0 compatible, 0 compatible for flows, 0 usable with losses, 0 not usable");
  // Only the heading is left: with nothing cut and no sender beyond the bound, neither closing
  // line appears.
  EXPECT_EQ(FleetTableLines(empty).size(), 1u);
}

TEST(FleetTextReport, VeltrixShareNeverRoundsALossToAllOrSomeToNone) {
  // The cases near the 64-bit limit catch careless arithmetic. Multiplying such a count by 100
  // overflows, and a double cannot tell kMax - 7 from kMax, so it would turn a loss of seven
  // packets into 100%. Shares are cut, not rounded: 2 of 3 is 66%, and kMax / 2 of kMax is 49%.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t shown, toFlows;
    const char* text;
  } cases[] = {{0, 0, "-"},          {1000, 1000, "100%"},    {1000, 999, "99%"},
               {1000, 3, "<1%"},     {10, 0, "0%"},           {3, 2, "66%"},
               {kMax, kMax, "100%"}, {kMax, kMax - 7, "99%"}, {kMax, kMax / 2, "49%"},
               {kMax, 1, "<1%"}};
  for (const Case& c : cases) {
    TSampledPackets p;
    // Sampled and Shown are kept equal, so the cases differ only in how much of the shown traffic
    // reaches ToFlows.
    p.Sampled = p.Shown = c.shown;
    p.ToFlows = c.toFlows;
    EXPECT_EQ(VeltrixShareText(p), c.text) << c.shown << " " << c.toFlows;
    // The verdict's own words give the same share.
    const std::string percent = c.text[0] == '-' ? "0%" : c.text[0] == '<' ? "less than 1%" : c.text;
    // The two texts differ in two cases only: "-" for no packets is "0%" in the verdict's words,
    // and "<1%" is "less than 1%".
    EXPECT_EQ(ShownPacketsPercent(p), percent) << c.shown << " " << c.toFlows;
  }
}

TEST(FleetJsonReport, OneDocumentWithTheSummaryAndEachExportersOwnReport) {
  // With room for four, the fifth sender, sequence-reset, is the one left out. That is why the
  // summary has one exporter usable with losses where the full mixed fleet has two.
  Fleet fleet(4);
  fleet.Send(kMixedFleet, 10);
  const TFleetReport& report = fleet.run.Report();
  const nlohmann::json j = nlohmann::json::parse(FleetJsonReportText(report, "1.1.2"));
  EXPECT_EQ(j["format"], "dravik-fleet-report");
  EXPECT_EQ(j["format_version"], 1);
  EXPECT_EQ(j["dravik_version"], "1.1.2");
  EXPECT_EQ(j["source"]["file"], "fleet.pcap");
  // Counts 5 x 10 datagrams, including the ten from the sender beyond the bound.
  EXPECT_EQ(j["source"]["datagrams"], 50);
  const nlohmann::json& s = j["summary"];
  EXPECT_EQ(s["exporters"], 4);
  EXPECT_EQ(s["compatible"], 1);
  EXPECT_EQ(s["compatible_for_flows"], 1);
  EXPECT_EQ(s["usable_with_losses"], 1);
  EXPECT_EQ(s["not_usable"], 1);
  EXPECT_EQ(s["no_data"], 0);
  EXPECT_EQ(s["incomplete"], 0);
  EXPECT_EQ(s["other_exporters"], 1);
  EXPECT_EQ(s["other_exporters_at_least"], false);
  EXPECT_EQ(s["other_exporters_datagrams"], 10);
  // Has to stop the test on a mismatch: the document is const, and indexing a const JSON array
  // past its end is undefined behaviour.
  ASSERT_EQ(j["exporters"].size(), 4u);
  for (std::size_t i = 0; i < report.Exporters.size(); ++i) {
    EXPECT_EQ(j["exporters"][i]["exporter"], report.Exporters[i].Address);
    // Each exporter's report is the very document a single check writes.
    EXPECT_EQ(j["exporters"][i]["report"], nlohmann::json::parse(JsonReportText(*report.Exporters[i].Model)));
  }
  EXPECT_EQ(j["exporters"][0]["exporter"], "192.0.2.3");

  const std::string line = FleetJsonReportLine(report, "1.1.2", {12.5, 40, 0, false, {}});
  // Exactly one newline means the document itself contains none, so a reader can take a stream of
  // such reports line by line.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_EQ(nlohmann::json::parse(line)["live"]["elapsed_seconds"], 12.5);
}

/// The page of a fleet: its table links, sections and collapsed exporters.
struct PageParts {
  std::vector<std::string> links, sections, collapsed;
  explicit PageParts(const std::string& html) {
    // The patterns expect class, href and id in exactly this order and spelling. A change to the
    // page's markup that reorders attributes leaves the lists empty even if the page still works.
    const std::regex link("<a href=\"#([^\"]+)\">"),
        section("<section class=\"fleet-exporter\" id=\"([^\"]+)\""),
        details("<details class=\"fleet-exporter\" id=\"([^\"]+)\"");
    // The regexes are named locals because a regex iterator keeps a pointer to its regex, which
    // must outlive the walk. Matches are stored in page order, so the tests can compare order as
    // well as content.
    for (auto [re, into] : {std::pair{&link, &links}, {&section, &sections}, {&details, &collapsed}})
      for (auto it = std::sregex_iterator(html.begin(), html.end(), *re); it != std::sregex_iterator(); ++it)
        into->push_back((*it)[1]);
  }
};

// The verdict bar's widths (five exporters: 200.00 each) and every exporter's charts are written
// alike whatever the user's locale.
TEST(FleetHtmlReport, ADecimalCommaLocaleChangesNothingOnThePage) {
  Fleet fleet;
  fleet.Send(kMixedFleet, 20);
  const TFleetReport& report = fleet.run.Report();
  const std::string html = RenderFleetHtmlReport(report, {"V1.1.2", false, kFleetHtmlFullSections});
  // Makes sure the page has a fraction to write; without one, the comparison under the other
  // locale would prove nothing.
  ASSERT_NE(html.find("width=\"200.00\""), std::string::npos);

  // The page to compare with must be rendered before this point, while the decimal point is still
  // in use.
  DecimalCommaLocale comma;
  if (!comma.Active()) GTEST_SKIP() << "no locale with a decimal comma is installed";
  EXPECT_EQ(RenderFleetHtmlReport(report, {"V1.1.2", false, kFleetHtmlFullSections}), html);
}

TEST(FleetHtmlReport, EveryRowLinksToItsExporterWhoseWorstOnesAreWholeAndTheRestCollapsed) {
  Fleet fleet;
  fleet.Send(kMixedFleet, 20);
  const TFleetReport& report = fleet.run.Report();
  // The 2 is the number of exporters shown whole; the other three are collapsed. Ids count from 1
  // in the report's order, worst first.
  const std::string html = RenderFleetHtmlReport(report, {"V1.1.2", false, 2});
  const PageParts parts(html);
  EXPECT_EQ(parts.links,
            (std::vector<std::string>{"exporter-1", "exporter-2", "exporter-3", "exporter-4", "exporter-5"}));
  EXPECT_EQ(parts.sections, (std::vector<std::string>{"exporter-1", "exporter-2"}));
  EXPECT_EQ(parts.collapsed, (std::vector<std::string>{"exporter-3", "exporter-4", "exporter-5"}));
  // The whole reports have their funnel and timeline, with ids of their own.
  EXPECT_EQ(CountOf(html, "<svg class=\"funnel\""), 2u);
  EXPECT_EQ(CountOf(html, "<svg class=\"timeline\""), 2u);
  EXPECT_EQ(CountOf(html, "id=\"exporter-2-funnel-title\""), 1u);
  std::set<std::string> ids;
  // The leading space keeps out attributes whose names merely end in "id". Whole reports share one
  // page, so an id that is not prefixed per exporter would occur twice and make links ambiguous.
  const std::regex id(" id=\"([^\"]+)\"");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), id); it != std::sregex_iterator(); ++it)
    EXPECT_TRUE(ids.insert((*it)[1]).second) << "id used twice: " << (*it)[1];
  // The bar of levels: one part per level seen, worst first.
  const std::regex bar("<rect class=\"([a-z-]+)\" data-count=\"(\\d)\"");
  std::string levels;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), bar); it != std::sregex_iterator(); ++it)
    levels += std::string((*it)[1]) + "=" + std::string((*it)[2]) + " ";
  // The counts add up to the five exporters, and a level that none of them has gets no part. The
  // pattern reads a single digit, so it suits fleets with at most nine exporters per level.
  EXPECT_EQ(levels, "not-usable=1 usable-with-losses=2 compatible-for-flows=1 compatible=1 ");
  EXPECT_EQ(html.find("<script"), std::string::npos);
}

TEST(FleetHtmlReport, ThousandsOfExportersMakeAPageOfSaneSize) {
  Fleet fleet;
  std::vector<std::pair<std::string, std::string>> senders;
  // The index is split over two address bytes to keep all 4096 senders distinct: 257 becomes
  // 10.1.1.1. The profiles repeat every five senders.
  for (int i = 0; i < 4096; ++i)
    senders.emplace_back(kMixedFleet[i % kMixedFleet.size()].first,
                         "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1");
  fleet.Send(senders, 2);
  const TFleetReport& report = fleet.run.Report();
  // Also needs the default bound to admit 4096 exporters; otherwise the counts below would not
  // hold.
  ASSERT_EQ(report.Exporters.size(), 4096u);
  const std::string html = RenderFleetHtmlReport(report, {"V1.1.2", false, kFleetHtmlFullSections});
  const PageParts parts(html);
  EXPECT_EQ(parts.links.size(), 4096u);
  EXPECT_EQ(parts.sections.size(), kFleetHtmlFullSections);
  EXPECT_EQ(parts.collapsed.size(), 4096u - kFleetHtmlFullSections);
  // 16 MiB over 4096 exporters is an average of 4096 bytes each, with the whole sections included
  // in that budget.
  EXPECT_LT(html.size(), 16u * 1024 * 1024) << "bytes per exporter: " << html.size() / 4096;
}

using FleetHtmlBrowserTest = BrowserTest;

TEST_F(FleetHtmlBrowserTest, TheFleetPageShowsTheTableAndSectionsAndSenderTextsStayText) {
  // Sender texts reach the page from merged documents too, where they may hold anything.
  const std::string hostile = "<script>alert(1)</script><img src=\"http://127.0.0.1:9/x\">";
  Fleet fleet;
  // The markup takes the place of a sender's address. It goes with the vlan-source profile, the
  // worst of the three, so it lands in a whole section and not only in a table row.
  fleet.Send({{"qinq", "192.0.2.2"}, {"vlan-source", hostile}, {"compatible", "192.0.2.1"}}, 20);
  const std::string html = RenderFleetHtmlReport(fleet.run.Report(), {"V1.1.2", false, 2});
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("<img"), std::string::npos);

  // The markup is checked before and after the browser parses it, since text that looks harmless
  // in the source could still become an element in the DOM.
  RenderedPage page = RenderReport(html, "fleet.html");
  EXPECT_EQ(page.dom.find("<script"), std::string::npos);
  EXPECT_EQ(page.dom.find("<img"), std::string::npos);
  // The hostile sender is the worst exporter: its row, its section's heading and its sender table.
  EXPECT_GE(CountOf(page.dom, "&lt;script&gt;alert(1)&lt;/script&gt;"), 3u);
  // Reads the DOM as Chromium writes it out, so the same patterns must match there as in the
  // rendered source.
  const PageParts parts(page.dom);
  EXPECT_EQ(parts.links, (std::vector<std::string>{"exporter-1", "exporter-2", "exporter-3"}));
  EXPECT_EQ(parts.sections, (std::vector<std::string>{"exporter-1", "exporter-2"}));
  EXPECT_EQ(parts.collapsed, (std::vector<std::string>{"exporter-3"}));
  EXPECT_NE(
      page.dom.find("3 exporters: 1 compatible, 0 compatible for flows, 1 usable with losses, 1 not usable"),
      std::string::npos);
  // Two whole reports, each starting a new page, after the page with the table give at least
  // three.
  EXPECT_GE(page.pdfPages, 3);  // each whole report begins a page of its own
}

}  // namespace
}  // namespace dravik::test
