#pragma once

// The two pictures of the HTML report, drawn as inline SVG: the funnel of the eight rules and the
// timeline of datagrams and failures.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "collect/Tally.h"
#include "collect/Timeline.h"

namespace dravik {

/// The main cause of a rule's failures, as the findings name it.
struct TFunnelCause {
  std::string Text;       // from the network: escaped when drawn; empty when unknown
  bool Harmless = false;  // Veltrix loses no flow by the items: drawn grey, not red
  std::string Why;        // when Harmless, why, in words: "traffic Veltrix does not show ..."
};

/// Items a rule removed on the way into a funnel step, with the cause the findings give.
struct TFunnelLoss {
  int Rule = 0;  // 1..8
  std::uint64_t Count = 0;
  TFunnelCause Cause;
};

/// One step of the funnel: what is left after the rules before it.
struct TFunnelStep {
  const char* Key;   // stable name for the page's markup, e.g. "sequenced"
  const char* Name;  // caption, e.g. "Sequenced samples"
  const char* Unit;  // "datagrams", "samples" or "flow records"
  std::uint64_t Value = 0;
  std::vector<TFunnelLoss> Losses;  // rules failed between the step before and this one
};

/// The nine steps datagrams -> accepted datagrams -> samples -> supported -> sequenced -> flow
/// records -> raw headers -> IPv4 -> TCP/UDP from the 18 counters; causes[rule - 1] labels the loss
/// of each rule.
std::vector<TFunnelStep> FunnelSteps(const TRuleCounters& counters,
                                     const std::array<TFunnelCause, 8>& causes);
/// idPrefix keeps the picture's ids unique where a page shows several reports.
std::string FunnelSvg(const std::vector<TFunnelStep>& steps, std::string_view idPrefix = {});

/// A moment worth marking on the timeline, e.g. a second sender's first datagram.
struct TTimelineMarker {
  std::int64_t UnixMs = 0;
  std::string Label;  // from the network: escaped when drawn
};

/// Datagrams and TCP/UDP flows per second, and one strip per rule with failures per second (grey
/// where causes[rule - 1] is harmless); captureTime says whether the times are the capture's or
/// the wall clock's (both UTC). Markers are drawn numbered from 1, in the order given, in as many
/// rows as keep their numbers apart; MarkerLegend lists them.
std::string TimelineSvg(const TTimeline& timeline, const std::vector<TTimelineMarker>& markers,
                        const std::array<TFunnelCause, 8>& causes, bool captureTime,
                        std::string_view idPrefix = {});

/// The numbered list of what the timeline's markers stand for, as HTML: each with its time of day,
/// and its date too when the timeline covers more than one day (UTC).
std::string MarkerLegend(const std::vector<TTimelineMarker>& markers, const TTimeline& timeline);

/// "14:22:05" and "2026-12-14" of a time in milliseconds since the Unix epoch, in UTC.
std::string UtcTimeOfDay(std::int64_t unixMs);
std::string UtcDate(std::int64_t unixMs);

}  // namespace dravik
