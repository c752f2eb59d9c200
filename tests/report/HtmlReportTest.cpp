// The HTML report as a reader's browser shows it: headless Chromium renders pages made from crafted
// runs; the page must show what the run was, load nothing and run nothing.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <string>

#include "report/HtmlReport.h"
#include "report/HtmlText.h"
#include "testsupport/BrowserTest.h"
#include "testsupport/CheckerHarness.h"
#include "testsupport/DecimalCommaLocale.h"

namespace dravik::test {
namespace {

/// A run of `seconds` seconds at 4 datagrams a second from one exporter; from secondSenderAt a
/// second exporter sends too, and at restartAt the first one restarts its sequence numbers.
struct CraftedRun {
  CheckerHarness h;
  TRuleCounters counters;
  TTimeline timeline;

  void Run(int seconds, int secondSenderAt, int restartAt) {
    std::uint32_t seq = 1;
    for (int s = 0; s < seconds; ++s) {
      if (s == restartAt) seq = 1;  // the agent starts counting again: sequence numbers went back
      for (int k = 0; k < 4; ++k) {
        h.nowMs = kStartUnixMs + s * 1000 + k * 250;
        h.Send(Datagram({FlowSample(3, seq, seq * 100), FlowSample(3, seq + 1, seq * 100 + 100)}));
        seq += 2;
        if (s >= secondSenderAt && k == 0) h.Send(Datagram({FlowSample(3, seq, 1)}), "198.51.100.9");
      }
      Fold();
    }
  }
  void Fold() {
    std::vector<TSFlowInfo> pending;
    h.checker.TakeInfos(pending);
    timeline.AddAll(pending);
    counters.FoldAll(pending);
  }
  THtmlReport Report() {
    THtmlReport r;
    r.Level = THtmlVerdictLevel::UsableWithLosses;
    r.VerdictTitle = "usable, with losses";
    r.VerdictText = "some flow records would be used";
    r.Version = "V1.1.2";
    r.Counters = counters;
    r.Timeline = timeline;
    for (const TSenderCount& s : h.checker.IPs()) r.Senders.push_back(s);
    r.FlowLines = h.Flows();
    r.FlowLinesTotal = r.FlowLines.size();
    if (r.FlowLines.size() > kHtmlReportFlowLines) r.FlowLines.resize(kHtmlReportFlowLines);
    return r;
  }
};

TEST(HtmlTextTest, MarkupAndControlBytesCannotLeaveTheirText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"\"><img src=x onerror='a'>", "&quot;&gt;&lt;img src=x onerror=&#39;a&#39;&gt;"},
      {"R&D &amp;", "R&amp;D &amp;amp;"},
      {std::string("nul\0esc\x1b[31mdel\x7f", 16), "nul\\x00esc\\x1B[31mdel\\x7F"},
      {"tab\tline\r\n", "tab\\x09line\\x0D\\x0A"},
      {"Zürich \xE2\x88\x92 \xFF", "Zürich \xE2\x88\x92 \xFF"},  // UTF-8 and stray bytes pass
  };
  for (const Case& c : cases) EXPECT_EQ(HtmlEscaped(c.in), c.out) << c.in;
  EXPECT_EQ(ShortenedUtf8("aü", 2), "a\xE2\x80\xA6");  // never half a character
  EXPECT_EQ(ShortenedUtf8("abc", 3), "abc");
}

TEST(TimelineSvgTest, MarksCloseInTimeTakeRowsOfTheirOwnAndDistantOnesShareTheFirst) {
  CraftedRun run;
  run.Run(60, 100, 100);
  const std::vector<TTimelineMarker> markers{{kStartUnixMs + 10000, "a"},
                                             {kStartUnixMs + 10000, "b"},
                                             {kStartUnixMs + 10300, "c"},
                                             {kStartUnixMs + 50000, "d"}};
  const std::string svg = TimelineSvg(run.timeline, markers, {}, true);
  std::vector<std::string> rows;
  const std::regex number(
      "<g class=\"marker\" data-marker=\"\\d+\"><line [^>]*/><text x=\"[\\d.]+\" y=\"(\\d+)\"");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), number); it != std::sregex_iterator(); ++it)
    rows.push_back((*it)[1]);
  EXPECT_EQ(rows, (std::vector<std::string>{"30", "45", "60", "30"}));
}

TEST(TimelineSvgTest, ADamagedTimestampYearsAwayKeepsTheAxisToAFewTicks) {
  // A capture whose timestamps jump by decades or millennia: the timeline spans them in coarse
  // buckets, and the axis must stay a handful of labels, not one a week.
  for (const std::int64_t yearsLater : {0, 1, 80, 30000}) {
    SCOPED_TRACE(yearsLater);
    TTimeline timeline;
    TTimelineBucket b;
    b.Datagrams = 10;
    timeline.AddBucket(kStartUnixMs, 1, b);
    timeline.AddBucket(kStartUnixMs + yearsLater * 365 * 86400000LL + 60000, 1, b);
    const std::string svg = TimelineSvg(timeline, {}, {}, true);
    std::size_t ticks = 0;
    for (std::size_t at = 0; (at = svg.find("text-anchor=\"middle\">", at)) != std::string::npos; ++at)
      ++ticks;
    EXPECT_GE(ticks, 1u);
    EXPECT_LE(ticks, 9u);
    EXPECT_LT(svg.size(), 20000u);
  }
}

TEST(TimelineSvgTest, DateAndTimeTextsOfMomentsBeforeTheEpochFallInThePast) {
  // A merged report may carry any 64-bit time: the most negative ones must read as the far past
  // they are, not as a date some 292 million years ahead.
  struct Case {
    std::int64_t unixMs;
    std::string date, time;
  };
  for (const Case& c : {Case{-1, "1969-12-31", "23:59:59"}, Case{-1001, "1969-12-31", "23:59:58"},
                        Case{-86400000, "1969-12-31", "00:00:00"}}) {
    EXPECT_EQ(UtcDate(c.unixMs), c.date) << c.unixMs;
    EXPECT_EQ(UtcTimeOfDay(c.unixMs), c.time) << c.unixMs;
  }
  for (const std::int64_t farPast :
       {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min() + 1}) {
    EXPECT_EQ(UtcDate(farPast).front(), '-') << farPast;
  }
}

TEST(TimelineSvgTest, AxisAndMarkersOfARunOverDaysTellTheDaysApart) {
  // Ticks a day or more apart all fall at 00:00:00; the labels and the marker legend must say which
  // day. A run within one day keeps times of day.
  struct Case {
    std::int64_t spanSeconds;
    std::regex label;
    std::string legend;
  } cases[] = {
      {12 * 86400, std::regex("^\\d{4}-\\d\\d-\\d\\d$"), "<li data-marker=\"1\">2026-12-16 06:24:37 m</li>"},
      {20 * 60, std::regex("^\\d\\d:\\d\\d:\\d\\d$"), "<li data-marker=\"1\">06:24:37 m</li>"},
  };
  const std::int64_t start = 1797229477000;  // 2026-12-14 06:24:37 UTC
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spanSeconds);
    TTimeline timeline;
    TTimelineBucket b;
    b.Datagrams = 10;
    timeline.AddBucket(start, 1, b);
    timeline.AddBucket(start + c.spanSeconds * 1000, 1, b);
    const std::string svg = TimelineSvg(timeline, {}, {}, true);
    std::vector<std::string> labels;
    const std::regex tick("text-anchor=\"middle\">([^<]*)</text>");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), tick); it != std::sregex_iterator(); ++it)
      labels.push_back((*it)[1]);
    ASSERT_GE(labels.size(), 2u);
    for (const std::string& label : labels) EXPECT_TRUE(std::regex_match(label, c.label)) << label;
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(std::adjacent_find(labels.begin(), labels.end()), labels.end()) << "two ticks read the same";
    const std::int64_t markerAt = c.spanSeconds > 86400 ? start + 2 * 86400000 : start;
    EXPECT_NE(MarkerLegend({{markerAt, "m"}}, timeline).find(c.legend), std::string::npos)
        << MarkerLegend({{markerAt, "m"}}, timeline);
  }
}

TEST(TimelineSvgTest, ARareFailureInWideBucketsIsNeverShownAsARateOfZero) {
  // Twelve days in buckets of half an hour or more: one failure of rule 7 per bucket is well below
  // 0.01 per second, and the strip must not say "at most 0.00/s" over its own spikes.
  TTimeline timeline;
  TTimelineBucket b;
  b.Datagrams = 1;
  b.Failed[6] = 1;
  const std::int64_t start = 1797229477000;
  timeline.AddBucket(start, 1, b);
  timeline.AddBucket(start + 12 * 86400000LL, 1, b);
  ASSERT_GE(timeline.BucketSeconds(), 1800u);
  const std::string svg = TimelineSvg(timeline, {}, {}, true);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(svg, m, std::regex("rule 7 \\(Ethernet Type\\) failures/s, at most ([0-9.]+)/s")));
  const double shown = std::stod(m[1]);
  const double actual = 1.0 / static_cast<double>(timeline.BucketSeconds());
  EXPECT_NEAR(shown, actual, actual * 0.05) << m[1];
  EXPECT_EQ(svg.find(">0.00/s<"), std::string::npos);
}

// The page's numbers, SVG geometry included, are written the same whatever the user's locale: a
// decimal comma would turn "x=12.5" into "x=12,5" and a polyline's "12.5,3.0" into four numbers.
TEST(HtmlReportTest, ADecimalCommaLocaleChangesNothingOnThePage) {
  CraftedRun run;
  run.Run(60, 20, 40);
  THtmlReport report = run.Report();
  report.Markers = {{kStartUnixMs + 20000, "second sender 198.51.100.9"}};
  const std::string page = RenderHtmlReport(report);
  ASSERT_NE(page.find("points=\""), std::string::npos);
  ASSERT_TRUE(std::regex_search(page, std::regex("=\"\\d+\\.\\d\"")));  // there are fractions to write

  DecimalCommaLocale comma;
  if (!comma.Active()) GTEST_SKIP() << "no locale with a decimal comma is installed";
  EXPECT_EQ(RenderHtmlReport(report), page);
}

using HtmlReportBrowserTest = BrowserTest;

TEST_F(HtmlReportBrowserTest, ASecondSenderAndAnAgentRestartShowInTheTimeline) {
  CraftedRun run;
  run.Run(60, 20, 40);
  THtmlReport report = run.Report();
  report.Markers = {{kStartUnixMs + 20000, "second sender 198.51.100.9"},
                    {kStartUnixMs + 40000, "sequence went back: agent restart"}};
  RenderedPage page = RenderReport(RenderHtmlReport(report));

  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(page.dom, m, std::regex("<svg class=\"timeline\"[^>]*data-buckets=\"(\\d+)\"")));
  EXPECT_EQ(m[1], "60");
  // The datagrams line has a point per second; rules 2 and 5 each have a strip of their own.
  ASSERT_TRUE(std::regex_search(page.dom, m, std::regex("class=\"series datagrams\" points=\"([^\"]*)\"")));
  EXPECT_EQ(CountOf(m[1], ","), 60u);
  EXPECT_EQ(CountOf(page.dom, "class=\"series failures\" data-rule=\"2\""), 1u);
  EXPECT_EQ(CountOf(page.dom, "class=\"series failures\" data-rule=\"5\""), 1u);
  EXPECT_EQ(CountOf(page.dom, "class=\"series failures\""), 2u);
  EXPECT_NE(page.dom.find("second sender 198.51.100.9"), std::string::npos);
  EXPECT_NE(page.dom.find("sequence went back: agent restart"), std::string::npos);
  EXPECT_GE(page.pdfPages, 1);
}

TEST_F(HtmlReportBrowserTest, EveryFunnelLossLineStaysInsideThePicture) {
  // Causes as long as the funnel keeps them, with the words on why they cost no flows behind: the
  // browser must draw each line whole, not cut it off at the picture's right edge.
  TRuleCounters c;
  c.ok1 = c.ok2 = c.ok3 = 36;
  c.allsamples = c.ok4 = c.ok5 = 248;
  c.allflows = 496;
  c.ok6 = 248, c.fail6 = 248;
  c.ok7 = 205, c.fail7 = 43;
  c.ok8 = 181, c.fail8 = 24;
  std::array<TFunnelCause, 8> causes{};
  causes[5] = {"extended switch (enterprise 0, format 1001), beside a raw packet header", true,
               "harmless (costs no flows)"};
  causes[6] = {"Ethernet type 0x8100 (IEEE 802.1Q VLAN (C-Tag)), a second VLAN tag (QinQ)", false, ""};
  causes[7] = {"IP protocol 1 (ICMP) and 1 other cause", true,
               "traffic Veltrix does not show (not counted against the exporter)"};
  const std::string svg = FunnelSvg(FunnelSteps(c, causes));
  // The page's own style for its pictures, at the width the viewBox gives, and a script that
  // writes where each loss line ends.
  const std::string page =
      "<html><head><style>svg { width: 760px; height: auto; font: 11px \"DejaVu Sans\", Arial, "
      "sans-serif; }</style></head><body>" +
      svg +
      "<pre id=\"ends\"></pre><script>var o = '';"
      "document.querySelectorAll('text.funnel-loss').forEach(function (t) {"
      "  var b = t.getBBox(); o += Math.ceil(b.x + b.width) + ' '; });"
      "document.getElementById('ends').textContent = o;</script></body></html>";
  const RenderedPage shown = RenderInChromium(WritePage(page), (m_dir / "browser").string());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(shown.dom, m, std::regex("<pre id=\"ends\">([\\d ]*)</pre>")))
      << shown.browserLog;
  std::istringstream ends(m[1].str());
  int lines = 0;
  for (int end; ends >> end; ++lines) EXPECT_LE(end, 760) << "line " << lines + 1 << " runs past the edge";
  EXPECT_EQ(lines, 3);
}

TEST_F(HtmlReportBrowserTest, ValuesFromTheNetworkShowAsTextAndInjectNothing) {
  const std::string hostile =
      "</title></style><script>alert(1)</script><img src=\"http://127.0.0.1:9/x\" onerror=\"alert(2)\">"
      "<a href='https://evil.invalid/'>&amp;</a>\x1b[31m";
  CraftedRun run;
  run.Run(3, 1, 2);
  THtmlReport r = run.Report();
  r.VerdictTitle = r.VerdictText = hostile;
  r.Exporter = {{"Agent address", hostile}};
  r.Checked = {{"Capture", hostile}};
  r.Version = hostile;
  r.LossCauses.fill({hostile, true, hostile});
  r.Markers = {{kStartUnixMs + 1000, hostile}};
  r.Senders.push_back({hostile, 1});
  r.Findings = {{5, hostile, {hostile}, hostile, {hostile}}};
  r.Health = {hostile};
  r.FlowLines.push_back(hostile);
  r.DebugAppendix = true;
  const std::string html = RenderHtmlReport(r);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_EQ(html.find("<a "), std::string::npos);
  EXPECT_EQ(html.find('\x1b'), std::string::npos);

  RenderedPage page = RenderReport(html);  // also: no request, no console message
  EXPECT_EQ(page.dom.find("<script"), std::string::npos);
  EXPECT_EQ(page.dom.find("<img"), std::string::npos);
  EXPECT_EQ(page.dom.find("<a "), std::string::npos);
  // The hostile text is there, as text, in every place that shows it.
  EXPECT_GE(CountOf(page.dom, "&lt;script&gt;alert(1)&lt;/script&gt;"), 14u);
}

}  // namespace
}  // namespace dravik::test
