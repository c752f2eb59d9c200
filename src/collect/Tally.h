#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "collect/FlowInfo.h"

namespace dravik {

/// What one check result adds to each rule. A datagram failing rule 1, 2 or 3 counts there and
/// nowhere further; otherwise its samples and flow records count in rules 4 to 8.
struct TRuleOutcome {
  std::array<std::uint32_t, 8> Ok{};
  std::array<std::uint32_t, 8> Failed{};
  std::uint32_t Samples = 0;      // all samples of a datagram that passed rules 1 to 3
  std::uint32_t FlowRecords = 0;  // all flow records of its samples that passed rules 4 and 5
};

/// The rule cascade of one check result, the one the rule table and the timeline both count by.
TRuleOutcome OutcomeOf(const TSFlowInfo& r);

/// The eighteen counters of the rule table. 32-bit signed, as shown; sums wrap modulo 2^32.
struct TRuleCounters {
  std::int32_t ok1 = 0, ok2 = 0, ok3 = 0, ok4 = 0, ok5 = 0, ok6 = 0, ok7 = 0, ok8 = 0;
  std::int32_t allsamples = 0, allflows = 0;
  std::int32_t fail1 = 0, fail2 = 0, fail3 = 0, fail4 = 0, fail5 = 0, fail6 = 0, fail7 = 0, fail8 = 0;

  /// Adds one check result by OutcomeOf.
  void Fold(const TSFlowInfo& r);
  /// Folds every pending result, oldest first, then empties the list.
  void FoldAll(std::vector<TSFlowInfo>& infos);

  std::int32_t Ok(int rule) const;      // rule 1..8
  std::int32_t Failed(int rule) const;  // rule 1..8
};

/// The count a counter stands for, as the window shows it: the counters wrap modulo 2^32, so one
/// past 2147483647 is 2147483648, never a negative number.
constexpr std::uint32_t CountOf(std::int32_t counter) { return static_cast<std::uint32_t>(counter); }

/// The sampled packets of a run, split by what Veltrix makes of them (see TSFlowInfo).
struct TSampledPackets {
  std::uint64_t Sampled = 0;
  std::uint64_t Shown = 0;
  std::uint64_t NotShown = 0;
  std::uint64_t Unknown = 0;
  std::uint64_t ToFlows = 0;

  void Fold(const TSFlowInfo& r);
  /// Packets Veltrix would show (or might: unknown ones count against the exporter).
  std::uint64_t Showable() const { return Shown + Unknown; }
  /// Showable packets that did not become a flow: lost through the exporter.
  std::uint64_t Lost() const { return Showable() > ToFlows ? Showable() - ToFlows : 0; }
  /// Showable packets that became a flow (at most all of them).
  std::uint64_t ShownToFlows() const { return ToFlows < Showable() ? ToFlows : Showable(); }
  /// Of the showable packets, the whole percent that became flows, rounded down (0 when none is
  /// showable).
  std::uint64_t ToFlowsPercent() const;
};

/// Row captions of the rule table, as the window shows them.
inline constexpr const char* kRuleCaptions[8] = {
    "(1) Sflow Version:",        "(2) IP Source:",   "(3) IP Version:",    "(4) Sample Format:",
    "(5) Source ID / Sequence:", "(6) Data Format:", "(7) Ethernet Type:", "(8) Protocol Type"};

}  // namespace dravik
