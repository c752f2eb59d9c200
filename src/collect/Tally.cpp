#include "collect/Tally.h"

#include <cstddef>

namespace dravik {

namespace {
// Two's-complement wrap-around, as the counters are defined to wrap modulo 2^32.
inline void Add(std::int32_t& counter, std::uint32_t value) {
  counter = static_cast<std::int32_t>(static_cast<std::uint32_t>(counter) + value);
}
}  // namespace

TRuleOutcome OutcomeOf(const TSFlowInfo& r) {
  TRuleOutcome o;
  if (!r.VersionOk) {
    o.Failed[0] = 1;
    return o;
  }
  o.Ok[0] = 1;
  if (r.SourceChanged) {
    o.Failed[1] = 1;
    return o;
  }
  o.Ok[1] = 1;
  if (!r.AgentIsIPv4) {
    o.Failed[2] = 1;
    return o;
  }
  o.Ok[2] = 1;
  o.Samples = r.Samples;
  o.Ok[3] = r.SupportedSamples;
  o.Failed[3] = r.Samples - r.SupportedSamples;
  o.Ok[4] = r.SequencedSamples;
  o.Failed[4] = r.SupportedSamples - r.SequencedSamples;
  o.FlowRecords = r.FlowRecords;
  o.Ok[5] = r.RawHeaderFlows;
  o.Failed[5] = r.FlowRecords - r.RawHeaderFlows;
  o.Ok[6] = r.IPFlows;
  o.Failed[6] = r.RawHeaderFlows - r.IPFlows;
  o.Ok[7] = r.TcpUdpFlows;
  o.Failed[7] = r.IPFlows - r.TcpUdpFlows;
  return o;
}

void TRuleCounters::Fold(const TSFlowInfo& r) {
  const TRuleOutcome o = OutcomeOf(r);
  std::int32_t* const ok[8] = {&ok1, &ok2, &ok3, &ok4, &ok5, &ok6, &ok7, &ok8};
  std::int32_t* const failed[8] = {&fail1, &fail2, &fail3, &fail4, &fail5, &fail6, &fail7, &fail8};
  for (std::size_t i = 0; i < 8; ++i) {
    Add(*ok[i], o.Ok[i]);
    Add(*failed[i], o.Failed[i]);
  }
  Add(allsamples, o.Samples);
  Add(allflows, o.FlowRecords);
}

void TSampledPackets::Fold(const TSFlowInfo& r) {
  Sampled += r.SampledPackets;
  Shown += r.ShownPackets;
  NotShown += r.NotShownPackets;
  Unknown += r.UnknownPackets;
  ToFlows += r.PacketsToFlows;
}

std::uint64_t TSampledPackets::ToFlowsPercent() const {
  // In 128 bits: flows * 100 passes 2^64 from some 1.8e17 packets on (summed reports).
  const std::uint64_t showable = Showable();
  return showable == 0
             ? 0
             : static_cast<std::uint64_t>(static_cast<unsigned __int128>(ShownToFlows()) * 100 / showable);
}

void TRuleCounters::FoldAll(std::vector<TSFlowInfo>& infos) {
  for (const TSFlowInfo& r : infos) Fold(r);
  infos.clear();
}

std::int32_t TRuleCounters::Ok(int rule) const {
  const std::int32_t v[8] = {ok1, ok2, ok3, ok4, ok5, ok6, ok7, ok8};
  return rule >= 1 && rule <= 8 ? v[rule - 1] : 0;
}

std::int32_t TRuleCounters::Failed(int rule) const {
  const std::int32_t v[8] = {fail1, fail2, fail3, fail4, fail5, fail6, fail7, fail8};
  return rule >= 1 && rule <= 8 ? v[rule - 1] : 0;
}

}  // namespace dravik
