// The HTML report as a reader's browser shows it: headless Chromium renders pages made from crafted
// runs; the page must show what the run was, load nothing and run nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "report/HtmlReport.h"
#include "report/HtmlText.h"
#include "testsupport/CheckerHarness.h"
#include "testsupport/HeadlessBrowser.h"

namespace dravik::test {
namespace {

std::size_t CountOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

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

class HtmlReportBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string reason = ChromiumMissingReason(); !reason.empty()) GTEST_SKIP() << reason;
    m_dir = std::filesystem::temp_directory_path() /
            ("dravik_html_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(m_dir);
  }
  void TearDown() override {
    if (!m_dir.empty() && !std::getenv("DRAVIK_KEEP_BROWSER_OUTPUT")) std::filesystem::remove_all(m_dir);
  }
  RenderedPage Render(const std::string& html) {
    std::string path = (m_dir / "report.html").string();
    std::ofstream(path) << html;
    RenderedPage page = RenderInChromium(path, (m_dir / "browser").string());
    EXPECT_TRUE(page.pageRequests.empty()) << "the report asked for " << page.pageRequests.front();
    EXPECT_TRUE(page.consoleMessages.empty()) << page.browserLog;
    return page;
  }
  std::filesystem::path m_dir;
};

TEST_F(HtmlReportBrowserTest, ASecondSenderAndAnAgentRestartShowInTheTimeline) {
  CraftedRun run;
  run.Run(60, 20, 40);
  THtmlReport report = run.Report();
  report.Markers = {{kStartUnixMs + 20000, "second sender 198.51.100.9"},
                    {kStartUnixMs + 40000, "sequence went back: agent restart"}};
  RenderedPage page = Render(RenderHtmlReport(report));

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

}  // namespace
}  // namespace dravik::test
