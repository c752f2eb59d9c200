#include "report/ReportCharts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <tuple>

#include "base/Utf8.h"
#include "report/HtmlText.h"
#include "report/ReportModel.h"

namespace dravik {

namespace {

constexpr int kChartWidth = 760;
// Loss causes are shown in full in the findings; the picture keeps one line per loss.
constexpr std::size_t kMaxCauseBytes = 72;

/// Why a harmless cause loses no flow, in words; a cause made without them still says so.
std::string_view NoLossWords(const TFunnelCause& cause) {
  return cause.Why.empty() ? std::string_view("costs no flows") : std::string_view(cause.Why);
}

std::string Num(double v) { return FixedDecimal(v, 1); }

std::string Rate(double perSecond) {
  if (perSecond >= 100 || perSecond == static_cast<std::int64_t>(perSecond))
    return FixedDecimal(perSecond, 0);
  if (perSecond >= 0.01) return FixedDecimal(perSecond, perSecond >= 10 ? 1 : 2);
  // A few failures in wide buckets of a long run: two significant digits, never "0.00" for a rate
  // that is not zero.
  const int decimals = std::min(15, static_cast<int>(std::ceil(-std::log10(perSecond))) + 1);
  return FixedDecimal(perSecond, decimals);
}

/// "datagrams" -> "datagram", "flow records" -> "flow record".
std::string OneOf(std::string_view many) { return std::string(many.substr(0, many.size() - 1)); }

std::tm UtcTm(std::int64_t unixMs) {
  std::time_t t = static_cast<std::time_t>(UnixSecondOfMs(unixMs));
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm;
}

}  // namespace

std::string UtcTimeOfDay(std::int64_t unixMs) {
  std::tm tm = UtcTm(unixMs);
  char text[48];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::string UtcDate(std::int64_t unixMs) {
  std::tm tm = UtcTm(unixMs);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return text;
}

std::vector<TFunnelStep> FunnelSteps(const TRuleCounters& c, const std::array<TFunnelCause, 8>& causes) {
  auto loss = [&](int rule) { return TFunnelLoss{rule, CountOf(c.Failed(rule)), causes[rule - 1]}; };
  auto losses = [&](std::initializer_list<int> rules) {
    std::vector<TFunnelLoss> out;
    for (int rule : rules)
      if (c.Failed(rule) != 0) out.push_back(loss(rule));
    return out;
  };
  return {
      {"datagrams", "Datagrams", "datagrams", std::uint64_t{CountOf(c.ok1)} + CountOf(c.fail1), {}},
      {"accepted", "Accepted datagrams", "datagrams", CountOf(c.ok3), losses({1, 2, 3})},
      {"samples", "Samples", "samples", CountOf(c.allsamples), {}},
      {"supported", "Supported samples", "samples", CountOf(c.ok4), losses({4})},
      {"sequenced", "Sequenced samples", "samples", CountOf(c.ok5), losses({5})},
      {"flowrecords", "Flow records", "flow records", CountOf(c.allflows), {}},
      {"rawheaders", "Raw packet headers", "flow records", CountOf(c.ok6), losses({6})},
      {"ipv4", "IPv4 packets", "flow records", CountOf(c.ok7), losses({7})},
      {"tcpudp", "TCP/UDP flows", "flow records", CountOf(c.ok8), losses({8})},
  };
}

std::string FunnelSvg(const std::vector<TFunnelStep>& steps, std::string_view idPrefix) {
  constexpr int kNameX = 8, kLossX = 24, kCountX = 214, kBarX = 222, kBarWidth = 390, kUnitX = 620;
  // Room right of a loss line's start, and a generous width of one character of its 11-unit text
  // (DejaVu Sans averages 5.7 units on these lines; capitals and digits are wider).
  constexpr int kLossWidth = kChartWidth - kLossX - 4;
  constexpr double kLossCharWidth = 6.2;
  constexpr int kRowHeight = 24, kLossHeight = 16, kBarHeight = 16;
  int height = 8;
  for (const TFunnelStep& s : steps) height += kRowHeight + static_cast<int>(s.Losses.size()) * kLossHeight;
  height += 8;

  std::string svg;
  svg += "<svg class=\"funnel\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
         std::to_string(kChartWidth) + " " + std::to_string(height) + "\" role=\"img\" aria-labelledby=\"" +
         std::string(idPrefix) + "funnel-title\">";
  svg += "<title id=\"" + std::string(idPrefix) + "funnel-title\">What is left after each rule</title>";
  int y = 8;
  double groupMax = 0;
  double previousWidth = 0;
  const char* unit = "";
  for (const TFunnelStep& s : steps) {
    const bool newUnit = std::string_view(unit) != s.Unit;
    if (newUnit) {
      unit = s.Unit;
      groupMax = static_cast<double>(s.Value);
      previousWidth = kBarWidth;
    }
    const double width = groupMax > 0 ? kBarWidth * static_cast<double>(s.Value) / groupMax : 0;
    svg += "<g class=\"funnel-step\" data-step=\"" + std::string(s.Key) + "\" data-value=\"" +
           std::to_string(s.Value) + "\">";
    const int textY = y + 13;
    svg += "<text class=\"step-name\" x=\"" + std::to_string(kNameX) + "\" y=\"" + std::to_string(textY) +
           "\">" + s.Name + "</text>";
    svg += "<text class=\"step-count\" x=\"" + std::to_string(kCountX) + "\" y=\"" + std::to_string(textY) +
           "\" text-anchor=\"end\">" + std::to_string(s.Value) + "</text>";
    svg += "<rect class=\"track\" x=\"" + std::to_string(kBarX) + "\" y=\"" + std::to_string(y + 2) +
           "\" width=\"" + std::to_string(kBarWidth) + "\" height=\"" + std::to_string(kBarHeight) + "\"/>";
    if (!newUnit && previousWidth > width) {
      const bool harmless = std::all_of(s.Losses.begin(), s.Losses.end(),
                                        [](const TFunnelLoss& l) { return l.Cause.Harmless; });
      svg += std::string("<rect class=\"lost") + (harmless ? " harmless" : "") + "\" x=\"" +
             Num(kBarX + width) + "\" y=\"" + std::to_string(y + 2) + "\" width=\"" +
             Num(previousWidth - width) + "\" height=\"" + std::to_string(kBarHeight) + "\"/>";
    }
    svg += "<rect class=\"kept\" x=\"" + std::to_string(kBarX) + "\" y=\"" + std::to_string(y + 2) +
           "\" width=\"" + Num(width) + "\" height=\"" + std::to_string(kBarHeight) + "\"/>";
    if (newUnit) {
      svg += "<text class=\"unit\" x=\"" + std::to_string(kUnitX) + "\" y=\"" + std::to_string(textY) +
             "\">per " + OneOf(s.Unit) + "</text>";
    }
    y += kRowHeight;
    for (const TFunnelLoss& l : s.Losses) {
      std::string label = "\xE2\x88\x92" + std::to_string(l.Count) + " " +
                          (l.Count == 1 ? OneOf(s.Unit) : std::string(s.Unit)) + ", rule " +
                          std::to_string(l.Rule) + " (" + std::string(RuleName(l.Rule)) + ")";
      if (!l.Cause.Text.empty()) label += ": " + ShortenedUtf8(l.Cause.Text, kMaxCauseBytes);
      if (l.Cause.Harmless) label += ", " + std::string(NoLossWords(l.Cause));
      svg += std::string("<text class=\"funnel-loss") + (l.Cause.Harmless ? " harmless" : "") +
             "\" data-rule=\"" + std::to_string(l.Rule) + "\" data-count=\"" + std::to_string(l.Count) +
             "\" x=\"" + std::to_string(kLossX) + "\" y=\"" + std::to_string(y + 11) + "\"";
      // A long cause with its "costs no flows" words runs past the picture's right edge, where the
      // browser cuts it off: such a line is drawn closer set to fit the width.
      if (static_cast<double>(Utf8ToCodePoints(label).size()) * kLossCharWidth > kLossWidth)
        svg += " textLength=\"" + std::to_string(kLossWidth) + "\" lengthAdjust=\"spacingAndGlyphs\"";
      svg += ">" + HtmlEscaped(label) + "</text>";
      y += kLossHeight;
    }
    svg += "</g>";
    previousWidth = width;
  }
  svg += "</svg>";
  return svg;
}

namespace {

constexpr int kPlotLeft = 64, kPlotWidth = 660;
constexpr int kMainHeight = 110, kStripHeight = 30, kStripGap = 20;
// The legend row above everything, then the rows of marker numbers, then the plots.
constexpr int kLegendY = 12, kFirstMarkerY = 30, kMarkerRowHeight = 15;
// Marker numbers are bold 11-unit text: about 7 units per digit, kept apart by a small gap.
constexpr double kMarkerDigitWidth = 7.5, kMarkerGap = 3;
constexpr std::int64_t kTickSeconds[] = {1,   2,    5,    10,   15,    30,    60,    120,   300,    600,
                                         900, 1800, 3600, 7200, 10800, 21600, 43200, 86400, 172800, 604800};

struct Series {
  std::string cssClass;
  int rule = 0;  // failures: the rule
  std::vector<double> perSecond;
};

/// A polyline through one point per bucket, scaled to [top, top + height] with max at the top.
std::string Polyline(const Series& s, double max, int top, int height, std::size_t buckets) {
  std::string line = "<polyline class=\"series " + s.cssClass + "\"";
  if (s.rule != 0) line += " data-rule=\"" + std::to_string(s.rule) + "\"";
  line += " points=\"";
  const double step = static_cast<double>(kPlotWidth) / static_cast<double>(buckets);
  for (std::size_t i = 0; i < s.perSecond.size(); ++i) {
    const double x = kPlotLeft + (static_cast<double>(i) + 0.5) * step;
    const double y = top + height - (max > 0 ? s.perSecond[i] / max * height : 0);
    if (i) line += ' ';
    line += Num(x) + "," + Num(y);
  }
  line += "\"/>";
  return line;
}

double Max(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

struct MarkerPlace {
  double x = 0;
  double halfWidth = 0;  // of its number
  int row = 0;
};

/// Rows for the marker numbers, in the order given: each takes the first row where its number
/// overlaps no other number (so n markers need at most n rows).
std::vector<MarkerPlace> PlaceMarkers(const std::vector<double>& xs, const std::vector<std::size_t>& digits) {
  std::vector<MarkerPlace> placed;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    MarkerPlace m{xs[i], kMarkerDigitWidth * static_cast<double>(digits[i]) / 2, 0};
    const auto fits = [&](int row) {
      return std::none_of(placed.begin(), placed.end(), [&](const MarkerPlace& p) {
        return p.row == row && std::abs(p.x - m.x) < p.halfWidth + m.halfWidth + kMarkerGap;
      });
    };
    while (!fits(m.row)) ++m.row;
    placed.push_back(m);
  }
  return placed;
}

}  // namespace

std::string TimelineSvg(const TTimeline& timeline, const std::vector<TTimelineMarker>& markers,
                        const std::array<TFunnelCause, 8>& causes, bool captureTime,
                        std::string_view idPrefix) {
  const std::size_t buckets = timeline.Buckets().size();
  if (buckets == 0) return {};
  const double seconds = static_cast<double>(timeline.BucketSeconds());
  const std::int64_t startMs = timeline.StartUnixMs();
  const std::int64_t spanMs = static_cast<std::int64_t>(buckets * timeline.BucketSeconds() * 1000);

  Series datagrams{"datagrams", 0, {}};
  Series flows{"flows", 0, {}};
  std::vector<Series> failures;
  for (const TTimelineBucket& b : timeline.Buckets()) {
    datagrams.perSecond.push_back(static_cast<double>(b.Datagrams) / seconds);
    flows.perSecond.push_back(static_cast<double>(b.Flows) / seconds);
  }
  for (int rule = 1; rule <= 8; ++rule) {
    // Failures that cost no flow are grey, as in the funnel.
    Series s{causes[rule - 1].Harmless ? "failures harmless" : "failures", rule, {}};
    bool any = false;
    for (const TTimelineBucket& b : timeline.Buckets()) {
      s.perSecond.push_back(static_cast<double>(b.Failed[rule - 1]) / seconds);
      any = any || b.Failed[rule - 1] != 0;
    }
    if (any) failures.push_back(std::move(s));
  }

  const auto xOfMs = [&](std::int64_t ms) {
    double f = spanMs > 0 ? static_cast<double>(ms - startMs) / static_cast<double>(spanMs) : 0;
    return kPlotLeft + std::clamp(f, 0.0, 1.0) * kPlotWidth;
  };
  std::vector<double> markerXs;
  std::vector<std::size_t> markerDigits;
  for (std::size_t i = 0; i < markers.size(); ++i) {
    markerXs.push_back(xOfMs(markers[i].UnixMs));
    markerDigits.push_back(std::to_string(i + 1).size());
  }
  const std::vector<MarkerPlace> places = PlaceMarkers(markerXs, markerDigits);
  int markerRows = 0;
  for (const MarkerPlace& m : places) markerRows = std::max(markerRows, m.row + 1);
  const int mainTop =
      markerRows == 0 ? kLegendY + 10 : kFirstMarkerY + (markerRows - 1) * kMarkerRowHeight + 8;
  const int stripsTop = mainTop + kMainHeight + 10;
  const int stripsHeight =
      failures.empty() ? 20 : static_cast<int>(failures.size()) * (kStripHeight + kStripGap);
  const int axisY = stripsTop + stripsHeight;
  const int height = axisY + 36;

  std::string svg = "<svg class=\"timeline\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                    std::to_string(kChartWidth) + " " + std::to_string(height) + "\" data-buckets=\"" +
                    std::to_string(buckets) + "\" data-bucket-seconds=\"" +
                    std::to_string(timeline.BucketSeconds()) + "\" role=\"img\" aria-labelledby=\"" +
                    std::string(idPrefix) + "timeline-title\">";
  svg += "<title id=\"" + std::string(idPrefix) +
         "timeline-title\">Datagrams and failures per second over time</title>";

  // Main panel: datagrams and flows per second.
  const double mainMax = std::max(Max(datagrams.perSecond), Max(flows.perSecond));
  svg += "<rect class=\"plot\" x=\"" + std::to_string(kPlotLeft) + "\" y=\"" + std::to_string(mainTop) +
         "\" width=\"" + std::to_string(kPlotWidth) + "\" height=\"" + std::to_string(kMainHeight) + "\"/>";
  svg += "<text class=\"axis\" x=\"" + std::to_string(kPlotLeft - 4) + "\" y=\"" +
         std::to_string(mainTop + 9) + "\" text-anchor=\"end\">" + Rate(mainMax) + "/s</text>";
  svg += "<text class=\"axis\" x=\"" + std::to_string(kPlotLeft - 4) + "\" y=\"" +
         std::to_string(mainTop + kMainHeight) + "\" text-anchor=\"end\">0</text>";
  svg += Polyline(flows, mainMax, mainTop, kMainHeight, buckets);
  svg += Polyline(datagrams, mainMax, mainTop, kMainHeight, buckets);
  // The legend sits above the plot and the marker numbers, where no line can cross it.
  for (auto [series, x, text] : {std::tuple{"datagrams", kPlotLeft, "datagrams/s"},
                                 std::tuple{"flows", kPlotLeft + 110, "TCP/UDP flows/s"}}) {
    svg += "<line class=\"series " + std::string(series) + "\" x1=\"" + std::to_string(x) + "\" x2=\"" +
           std::to_string(x + 14) + "\" y1=\"" + std::to_string(kLegendY - 4) + "\" y2=\"" +
           std::to_string(kLegendY - 4) + "\"/>";
    svg += "<text class=\"legend " + std::string(series) + "\" x=\"" + std::to_string(x + 18) + "\" y=\"" +
           std::to_string(kLegendY) + "\">" + text + "</text>";
  }

  // One strip per rule that failed.
  int top = stripsTop;
  if (failures.empty()) {
    svg += "<text class=\"legend\" x=\"" + std::to_string(kPlotLeft) + "\" y=\"" + std::to_string(top + 12) +
           "\">No rule failed at any time.</text>";
  }
  for (const Series& s : failures) {
    const double max = Max(s.perSecond);
    svg += "<text class=\"legend " + s.cssClass + "\" x=\"" + std::to_string(kPlotLeft) + "\" y=\"" +
           std::to_string(top + 12) + "\">rule " + std::to_string(s.rule) + " (" +
           HtmlEscaped(RuleName(s.rule)) + ") failures/s, at most " + Rate(max) + "/s" +
           (causes[s.rule - 1].Harmless ? ", " + HtmlEscaped(NoLossWords(causes[s.rule - 1])) : "") +
           "</text>";
    const int plotTop = top + kStripGap - 4;
    svg += "<rect class=\"plot\" x=\"" + std::to_string(kPlotLeft) + "\" y=\"" + std::to_string(plotTop) +
           "\" width=\"" + std::to_string(kPlotWidth) + "\" height=\"" + std::to_string(kStripHeight) +
           "\"/>";
    svg += Polyline(s, max, plotTop, kStripHeight, buckets);
    top += kStripHeight + kStripGap;
  }

  // Time axis with round ticks.
  // Spans beyond seven weeks (captures with damaged timestamps reach years) tick at whole weeks,
  // still at most seven ticks: one a week would make a page of millions of labels.
  constexpr std::int64_t kWeek = kTickSeconds[std::size(kTickSeconds) - 1];
  std::int64_t tick = (spanMs / (kWeek * 1000) + 6) / 7 * kWeek;
  for (std::int64_t t : kTickSeconds) {
    if (spanMs / (t * 1000) <= 7) {
      tick = t;
      break;
    }
  }
  const std::int64_t tickMs = tick * 1000;
  // Ticks a whole number of days apart all fall at midnight: they are told apart by their dates.
  const bool dayTicks = tick % 86400 == 0;
  for (std::int64_t t = (startMs + tickMs - 1) / tickMs * tickMs; t <= startMs + spanMs; t += tickMs) {
    const std::string x = Num(xOfMs(t));
    svg += "<line class=\"tick\" x1=\"" + x + "\" x2=\"" + x + "\" y1=\"" + std::to_string(axisY - 4) +
           "\" y2=\"" + std::to_string(axisY + 2) + "\"/>";
    svg += "<text class=\"axis\" x=\"" + x + "\" y=\"" + std::to_string(axisY + 14) +
           "\" text-anchor=\"middle\">" + (dayTicks ? UtcDate(t) : UtcTimeOfDay(t)) + "</text>";
  }
  svg += "<line class=\"tick\" x1=\"" + std::to_string(kPlotLeft) + "\" x2=\"" +
         std::to_string(kPlotLeft + kPlotWidth) + "\" y1=\"" + std::to_string(axisY - 4) + "\" y2=\"" +
         std::to_string(axisY - 4) + "\"/>";
  svg += "<text class=\"axis\" x=\"" + std::to_string(kPlotLeft) + "\" y=\"" + std::to_string(axisY + 30) +
         "\">" + (captureTime ? "Capture time" : "Wall time") + " (UTC) from " + UtcDate(startMs) + " " +
         UtcTimeOfDay(startMs) + ", " + std::to_string(timeline.BucketSeconds()) + " s per point</text>";

  // Markers over the whole height, numbered; the page lists what each number stands for. The lines
  // start below the rows of numbers, so that none runs through another marker's number.
  for (std::size_t i = 0; i < markers.size(); ++i) {
    const std::string x = Num(places[i].x);
    const int labelY = kFirstMarkerY + places[i].row * kMarkerRowHeight;
    svg += "<g class=\"marker\" data-marker=\"" + std::to_string(i + 1) + "\"><line x1=\"" + x + "\" x2=\"" +
           x + "\" y1=\"" + std::to_string(mainTop - 3) + "\" y2=\"" + std::to_string(axisY - 4) +
           "\"/><text x=\"" + x + "\" y=\"" + std::to_string(labelY) + "\" text-anchor=\"middle\">" +
           std::to_string(i + 1) + "</text></g>";
  }
  svg += "</svg>";
  return svg;
}

std::string MarkerLegend(const std::vector<TTimelineMarker>& markers, const TTimeline& timeline) {
  if (markers.empty()) return {};
  // Over more than one day a time of day alone does not say when a finding was first seen.
  const std::int64_t startMs = timeline.StartUnixMs();
  const auto spanMs = static_cast<std::int64_t>(timeline.Buckets().size() * timeline.BucketSeconds() * 1000);
  const bool withDate = timeline.Empty() || UtcDate(startMs) != UtcDate(startMs + spanMs - 1);
  std::string out = "<ol class=\"marker-legend\">";
  for (std::size_t i = 0; i < markers.size(); ++i) {
    const std::int64_t ms = markers[i].UnixMs;
    out += "<li data-marker=\"" + std::to_string(i + 1) + "\">" +
           (withDate ? UtcDate(ms) + " " + UtcTimeOfDay(ms) : UtcTimeOfDay(ms)) + " ";
    AppendHtmlEscaped(out, markers[i].Label);
    out += "</li>";
  }
  out += "</ol>";
  return out;
}

}  // namespace dravik
