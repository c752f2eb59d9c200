// dravik-cli check --report on captures of real exporters, read the way a recipient reads the file:
// rendered by headless Chromium, which must show the verdict, the eight rules' funnel with the
// counts of the check, a timeline of the capture's seconds, and must load and run nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "cli/CommandLine.h"
#include "reception/CaptureReader.h"
#include "reception/Decapsulate.h"
#include "testsupport/CaptureBuilder.h"
#include "testsupport/CheckerHarness.h"
#include "testsupport/Files.h"
#include "testsupport/HeadlessBrowser.h"

namespace dravik::cli {
namespace {

namespace fs = std::filesystem;
using test::RenderedPage;

const fs::path kExporterCaptures = fs::path(DRAVIK_SHARED_TESTDATA) / "exporter-captures";

/// Seconds of capture time from the first to the last sFlow datagram, both counted.
std::uint64_t CaptureSeconds(const std::string& path) {
  // Walks the whole capture and keeps only the times of the first and last packet that
  // decapsulates to a datagram. The span follows file order, so it fits captures written in time
  // order.
  reception::CaptureReader reader(path);
  reception::CapturedPacket packet;
  // -1 means no datagram seen yet. Datagrams at seconds 10 and 12 give 12 - 10 + 1 = 3, and a
  // capture without any leaves both at -1 and yields 1.
  std::int64_t first = -1, last = -1;
  while (reader.Next(packet)) {
    auto d = reception::Decapsulate(reader.Link(), packet.data, packet.captured, packet.wireLength, 6343);
    // Packets of other kinds must not stretch the span, because the result is compared with the
    // number of buckets in the timeline.
    if (d.kind != reception::PacketKind::Datagram) continue;
    if (first < 0) first = packet.unixSeconds;
    last = packet.unixSeconds;
  }
  return static_cast<std::uint64_t>(last - first + 1);
}

// Reads the funnel out of the rendered DOM as step name to count. A step that appears twice keeps
// its last count but still adds only one entry, and a step that does not match the pattern is
// simply absent.
std::map<std::string, std::uint64_t> FunnelOf(const std::string& dom) {
  std::map<std::string, std::uint64_t> steps;
  // The lazy gap stops at the first count text after the step's opening tag. In this regex grammar
  // a dot does not match a line break, so a step and its count have to stand on one line of the
  // DOM.
  std::regex step(
      "<g class=\"funnel-step\" data-step=\"(\\w+)\" data-value=\"(\\d+)\">.*?"
      "<text class=\"step-count\"[^>]*>(\\d+)</text>");
  // The iterator refers to both dom and step without copying them, so the pattern has to be a
  // named object that outlives the loop.
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), step); it != std::sregex_iterator(); ++it) {
    EXPECT_EQ((*it)[2], (*it)[3]) << "the count shown differs from the step's value";
    steps[(*it)[1]] = std::stoull((*it)[2]);
  }
  return steps;
}

// Counts the points of the datagram line by its commas, since each point is written as x,y: "64,10
// 75,12" has two commas and so two points. Returns 0 when the page has no such line.
std::size_t TimelinePoints(const std::string& dom) {
  std::smatch m;
  if (!std::regex_search(dom, m, std::regex("class=\"series datagrams\" points=\"([^\"]*)\""))) return 0;
  const std::string points = m[1];
  return static_cast<std::size_t>(std::count(points.begin(), points.end(), ','));
}

struct CaptureCase {
  // File name below kExporterCaptures. The part before the first dot also becomes the test's name,
  // so it has to differ between cases.
  const char* file;
  // Looked up as a substring of the rendered DOM, so it must match the page's wording exactly,
  // figures included.
  const char* verdict;
  // datagrams, accepted, samples, supported, sequenced, flow records, raw headers, IPv4, TCP/UDP
  std::array<std::uint64_t, 9> funnel;
  const char* lossText;  // a loss label the funnel must carry
};

class CheckReportTest : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(CheckReportTest, TheBrowserShowsVerdictFunnelAndTimelineAndLoadsNothing) {
  if (std::string reason = test::ChromiumMissingReason(); !reason.empty()) GTEST_SKIP() << reason;
  const fs::path capture = kExporterCaptures / GetParam().file;
  if (!fs::exists(capture)) GTEST_SKIP() << "shared capture missing: " << capture;
  test::TempFolder dir;
  const std::string report = (dir.Path() / "report.html").string();
  std::ostringstream out, err;
  int status =
      RunCli({"check", capture.string(), "--output-dir", dir.Str(), "--report", report}, out, err, {}, false);
  // Status 2 ends the test with the error text. Other statuses go on, because the captures are
  // judged differently and the verdict itself is checked on the page.
  ASSERT_NE(status, 2) << err.str();
  EXPECT_NE(out.str().find("Wrote " + report), std::string::npos) << out.str();

  RenderedPage page = test::RenderInChromium(report, (dir.Path() / "browser").string());
  // The message is evaluated only when the expectation fails, which means the list then has a
  // first entry to print.
  EXPECT_TRUE(page.pageRequests.empty()) << "the report asked for " << page.pageRequests.front();
  EXPECT_TRUE(page.consoleMessages.empty()) << page.browserLog;
  EXPECT_NE(page.dom.find(GetParam().verdict), std::string::npos) << GetParam().verdict;

  // The order has to follow CaptureCase::funnel, because the loop below pairs names and expected
  // counts by index.
  const char* keys[] = {"datagrams",   "accepted",   "samples", "supported", "sequenced",
                        "flowrecords", "rawheaders", "ipv4",    "tcpudp"};
  std::map<std::string, std::uint64_t> funnel = FunnelOf(page.dom);
  // Must come before the lookups: operator[] adds a missing step with the value 0, which would
  // pass unnoticed in the cases that expect 0.
  EXPECT_EQ(funnel.size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(funnel[keys[i]], GetParam().funnel[i]) << keys[i];
  EXPECT_NE(page.dom.find(GetParam().lossText), std::string::npos) << GetParam().lossText;

  const std::uint64_t seconds = CaptureSeconds(capture.string());
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(page.dom, m, std::regex("<svg class=\"timeline\"[^>]*data-buckets=\"(\\d+)\"")));
  EXPECT_EQ(std::stoull(m[1]), seconds);
  // One bucket per second and one point per bucket, so seconds without a datagram still need a
  // point on the line.
  EXPECT_EQ(TimelinePoints(page.dom), seconds);
  EXPECT_GE(page.pdfPages, 2);
}

// In the first case the verdict follows from the funnel: 248 raw headers less the 59 not shown
// leave 189, of which 181 reach the last step and 8 are lost. 181 / 189 is 95.8%, shown as 95%, so
// the percentage is cut and not rounded.
INSTANTIATE_TEST_SUITE_P(
    ExporterCaptures, CheckReportTest,
    ::testing::Values(
        CaptureCase{
            "pmacct-v4-rate1.pcap",
            "usable, with losses: 181 of 189 sampled packets Veltrix shows become flows (95%); 8 lost "
            "through the exporter; 59 are traffic Veltrix does not show",
            {36, 36, 248, 248, 248, 496, 248, 205, 181},
            "rule 7 (Ethernet Type)"},
        CaptureCase{
            "ovs-dummy-rate1.pcap", "not usable", {51, 51, 284, 274, 0, 0, 0, 0, 0}, "source id type 2"},
        CaptureCase{
            "pmacct-v6-agent.pcap", "not usable", {36, 0, 0, 0, 0, 0, 0, 0, 0}, "rule 3 (IP Version)"}),
    [](const auto& info) {
      // GoogleTest allows only letters, digits and underscores here, so "pmacct-v4-rate1.pcap"
      // becomes "pmacctv4rate1".
      std::string name = info.param.file;
      name = name.substr(0, name.find('.'));
      name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
      return name;
    });

// A rectangle in the browser's coordinates, where y grows downwards and top is therefore the
// smaller value.
struct Box {
  double left = 0, top = 0, right = 0, bottom = 0;
  // Strict comparisons let boxes share an edge: one ending at x 10 and one starting at x 10 do not
  // overlap. A vertical line, whose box has no width, still counts when its x lies strictly inside
  // the other box.
  bool Overlaps(const Box& o) const {
    return left < o.right && o.left < right && top < o.bottom && o.top < bottom;
  }
  bool Contains(double x, double y) const { return x > left && x < right && y > top && y < bottom; }
};

// The order left, top, right, bottom is the one the probe's box function returns; change both
// together.
Box BoxOf(const nlohmann::json& j) { return {j[0], j[1], j[2], j[3]}; }

// What the browser draws, measured: every box in page pixels, colours as computed.
constexpr const char* kChartProbe = R"JS(
  const box = (e) => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
  const svg = document.querySelector('svg.timeline');
  return {
    marks: [...svg.querySelectorAll('g.marker')].map((g) => ({
      number: box(g.querySelector('text')), line: box(g.querySelector('line')) })),
    legends: [...svg.querySelectorAll('text.legend')].map((t) => ({ text: t.textContent, box: box(t) })),
    lines: [...svg.querySelectorAll('polyline.series')].map((p) => {
      const m = p.getScreenCTM();
      return [...p.points].map((q) => { const s = new DOMPoint(q.x, q.y).matrixTransform(m); return [s.x, s.y]; });
    }),
    strips: [...svg.querySelectorAll('polyline.series.failures')].map((p) => ({
      rule: Number(p.dataset.rule), stroke: getComputedStyle(p).stroke })),
    findings: [...document.querySelectorAll('div.finding')].map((d) => ({
      title: d.querySelector('h3').textContent, border: getComputedStyle(d).borderLeftColor })),
  };
)JS";

/// The report of capture as the browser draws it (see kChartProbe); check must exit with status.
nlohmann::json ProbeChartsOf(const fs::path& capture, const test::TempFolder& dir, int status) {
  // Report and browser folder are named after the capture, so several captures can be probed in
  // one folder without overwriting each other.
  const std::string report = (dir.Path() / (capture.stem().string() + ".html")).string();
  std::ostringstream out, err;
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function has
  // to return one.
  EXPECT_EQ(
      RunCli({"check", capture.string(), "--output-dir", dir.Str(), "--report", report}, out, err, {}, false),
      status)
      << err.str();
  return nlohmann::json::parse(test::ProbeInChromium(
      report, (dir.Path() / ("probe-" + capture.stem().string())).string(), kChartProbe));
}

// The sample capture's losses all begin within a second, so their marks compete for one place.
TEST(CheckReportChartsTest, MarksBegunTogetherStandApart) {
  if (std::string reason = test::ChromiumMissingReason(); !reason.empty()) GTEST_SKIP() << reason;
  test::TempFolder dir;
  const nlohmann::json page =
      ProbeChartsOf(fs::path(DRAVIK_SOURCE_DIR) / "data" / "sample-sflow.pcap", dir, 1);
  const auto& marks = page["marks"];
  // With fewer than two marks the pair checks below would have nothing to compare and the test
  // would pass emptily.
  ASSERT_GE(marks.size(), 2u);
  for (std::size_t i = 0; i < marks.size(); ++i) {
    const Box number = BoxOf(marks[i]["number"]);
    // An element that is not rendered reports an empty box, which could pass the overlap checks,
    // so its width is checked first.
    EXPECT_GT(number.right - number.left, 0) << "mark " << i + 1 << " is drawn";
    // Goes through both orders of each pair, because the line check is one-sided: number i against
    // line k says nothing about number k against line i.
    for (std::size_t k = 0; k < marks.size(); ++k) {
      if (k == i) continue;
      EXPECT_FALSE(number.Overlaps(BoxOf(marks[k]["number"]))) << "marks " << i + 1 << " and " << k + 1;
      const Box line = BoxOf(marks[k]["line"]);
      EXPECT_FALSE(number.Overlaps(line)) << "the line of mark " << k + 1 << " runs through mark " << i + 1;
    }
  }
}

// The pmacct capture has harmless failures of rule 6, traffic Veltrix does not show under rules 7
// and 8, and one loss (QinQ frames, rule 7).
TEST(CheckReportChartsTest, LegendsClearOfTheLinesAndOnlyLossesRed) {
  if (std::string reason = test::ChromiumMissingReason(); !reason.empty()) GTEST_SKIP() << reason;
  const fs::path capture = kExporterCaptures / "pmacct-v4-rate1.pcap";
  if (!fs::exists(capture)) GTEST_SKIP() << "shared capture missing: " << capture;
  test::TempFolder dir;
  const nlohmann::json page = ProbeChartsOf(capture, dir, 1);

  // No line of the chart passes through a legend: every point along every segment, a pixel apart.
  ASSERT_GE(page["legends"].size(), 2u);
  for (const auto& legend : page["legends"]) {
    const Box b = BoxOf(legend["box"]);
    for (const auto& points : page["lines"]) {
      for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        const double x0 = points[i][0], y0 = points[i][1], x1 = points[i + 1][0], y1 = points[i + 1][1];
        // A segment 5.3 pixels long gets 6 steps, so the samples lie less than a pixel apart. The
        // added 1 also keeps the division below from being by zero when two points coincide.
        const int steps = 1 + static_cast<int>(std::hypot(x1 - x0, y1 - y0));
        // Runs up to and including steps, so both ends of the segment are tested.
        for (int s = 0; s <= steps; ++s) {
          const double f = static_cast<double>(s) / steps;
          ASSERT_FALSE(b.Contains(x0 + f * (x1 - x0), y0 + f * (y1 - y0)))
              << "a line crosses the legend \"" << legend["text"].get<std::string>() << "\"";
        }
      }
    }
  }

  // A rule's strip is red only where one of its causes loses packets, as in the funnel.
  const std::string grey = "rgb(140, 149, 159)", red = "rgb(229, 72, 77)";
  std::map<int, std::string> strips;
  for (const auto& s : page["strips"]) strips[s["rule"].get<int>()] = s["stroke"];
  // Comparing whole maps also fails on a missing strip or on one for a rule that should have none.
  EXPECT_EQ(strips, (std::map<int, std::string>{{6, grey}, {7, red}, {8, grey}}));
  int greyBorders = 0, losses = 0;
  for (const auto& f : page["findings"]) {
    const std::string title = f["title"];
    const bool loss = title.find("(loss)") != std::string::npos;
    EXPECT_EQ(f["border"], loss ? red : grey) << title;
    // The conditional picks the counter to increment. The totals checked afterwards show that both
    // colours really occurred among the findings.
    ++(loss ? losses : greyBorders);
  }
  EXPECT_GT(greyBorders, 0);
  EXPECT_EQ(losses, 1);
}

TEST(CheckReportCraftedTest, ASecondSenderAndAnAgentRestartShowInTheTimeline) {
  if (std::string reason = test::ChromiumMissingReason(); !reason.empty()) GTEST_SKIP() << reason;
  using namespace dravik::sflowgen;
  test::TempFolder dir;
  const std::string capture = (dir.Path() / "two-senders-restart.pcap").string();
  {
    test::PcapFileWriter pcap(capture, 1);        // Ethernet
    const std::int64_t start = 1797258125000000;  // 2026-12-14 14:22:05 UTC, in microseconds
    // The counters live outside the loops so that they run on from datagram to datagram; uptime
    // grows by 250 for each, matching the 250 ms between them.
    std::uint32_t sampleSeq = 1, datagramSeq = 1, uptime = 500000, otherSeq = 1;
    for (int s = 0; s < 60; ++s) {
      // The comma keeps all three resets under the if. The datagram sequence thus falls from 160,
      // the last one sent in second 39, back to 1, and uptime drops with it.
      if (s == 40) sampleSeq = datagramSeq = 1, uptime = 1000;  // the agent restarts
      for (int k = 0; k < 4; ++k) {
        const std::int64_t t = start + s * 1000000 + k * 250000;
        DatagramSpec d;
        d.sequence = datagramSeq++;
        d.uptime = uptime += 250;
        // Each datagram carries two consecutive samples with the third argument at 100 times the
        // sequence: 1 and 2 with 100 and 200, then 3 and 4 with 300 and 400.
        d.samples = {test::FlowSample(3, sampleSeq, sampleSeq * 100),
                     test::FlowSample(3, sampleSeq + 1, sampleSeq * 100 + 100)};
        sampleSeq += 2;
        pcap.Write(t, test::WithEthernet(0x0800, test::UdpOverIPv4({192, 0, 2, 7}, {192, 0, 2, 100}, 40000,
                                                                   6343, EncodeDatagram(d))));
        // The second sender adds one datagram a second from second 20 to 59, 40 in all.
        if (s >= 20 && k == 0) {
          DatagramSpec other;
          other.agent = {198, 51, 100, 9};
          other.sequence = otherSeq++;
          other.samples = {test::FlowSample(3, otherSeq, 1)};
          // One millisecond after the first sender's datagram and well before its next one, so the
          // file stays in time order.
          pcap.Write(t + 1000,
                     test::WithEthernet(0x0800, test::UdpOverIPv4({198, 51, 100, 9}, {192, 0, 2, 100}, 40000,
                                                                  6343, EncodeDatagram(other))));
        }
      }
    }
    // The writer is finished before the command below opens the same file.
    pcap.Close();
  }
  const std::string report = (dir.Path() / "report.html").string();
  std::ostringstream out, err;
  ASSERT_EQ(RunCli({"check", capture, "--output-dir", dir.Str(), "--report", report}, out, err, {}, false), 1)
      << err.str();
  RenderedPage page = test::RenderInChromium(report, (dir.Path() / "browser").string());
  EXPECT_TRUE(page.pageRequests.empty());
  EXPECT_TRUE(page.consoleMessages.empty()) << page.browserLog;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(page.dom, m, std::regex("<svg class=\"timeline\"[^>]*data-buckets=\"(\\d+)\"")));
  // The start is a whole second and the last datagram falls within second 59, so the capture
  // covers exactly 60 buckets.
  EXPECT_EQ(m[1], "60");
  // The second sender fails rule 2 from its first datagram on; the restart fails rule 5 once.
  EXPECT_NE(page.dom.find("class=\"series failures\" data-rule=\"2\""), std::string::npos);
  EXPECT_NE(page.dom.find("class=\"series failures\" data-rule=\"5\""), std::string::npos);
  // Each is marked where it was first seen, and the legend under the picture says what was seen.
  std::regex marker("<g class=\"marker\" data-marker=\"(\\d+)\"><line x1=\"([\\d.]+)\"");
  std::regex legend("<li data-marker=\"(\\d+)\">[0-9:]+ ([^<]*)</li>");
  // Marker positions and legend texts are collected separately and joined by the marker number, so
  // the order in which the page numbers them does not matter.
  std::map<std::string, double> xOf;
  for (auto it = std::sregex_iterator(page.dom.begin(), page.dom.end(), marker); it != std::sregex_iterator();
       ++it)
    xOf[(*it)[1]] = std::stod((*it)[2]);
  std::map<std::string, std::string> labelOf;
  for (auto it = std::sregex_iterator(page.dom.begin(), page.dom.end(), legend); it != std::sregex_iterator();
       ++it)
    labelOf[(*it)[1]] = (*it)[2];
  ASSERT_EQ(xOf.size(), 2u) << page.dom;
  ASSERT_EQ(labelOf.size(), 2u) << page.dom;
  // x of second 20 and second 40 of 60 on the 660-wide plot from x 64.
  auto near = [](double x, double second) { return std::abs(x - (64 + 660 * second / 60)) < 12; };
  for (const auto& [number, label] : labelOf) {
    // A second is 660 / 60 = 11 wide, so second 20 lies at 64 + 220 = 284 and second 40 at 504.
    // The tolerance of 12 allows a shift of about one second. A number without a marker gives 0
    // and fails both.
    const double x = xOf[number];
    if (label.rfind("rule 2", 0) == 0) {
      EXPECT_TRUE(near(x, 20)) << label << " at " << x;
    } else if (label.rfind("rule 5", 0) == 0) {
      EXPECT_TRUE(near(x, 40)) << label << " at " << x;
      // The restart has to be described as a sequence or clock going back, not merely as a failure
      // of the rule.
      EXPECT_NE(label.find("back"), std::string::npos) << label;
    } else {
      ADD_FAILURE() << "unexpected marker " << label;
    }
  }
}

}  // namespace
}  // namespace dravik::cli
