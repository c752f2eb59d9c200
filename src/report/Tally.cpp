/*
 * Folds per-datagram check results into passed and failed counters for eight rules. Rules 1 to 3
 * count datagrams, and the first failure ends the fold; the later rules count samples or flows.
 */
#include "report/Tally.h"

namespace dravik {

namespace {
// Two's-complement wrap-around, as the counters are defined to wrap modulo 2^32.
inline void Add(std::int32_t& counter, std::uint32_t value) {
  counter = static_cast<std::int32_t>(static_cast<std::uint32_t>(counter) + value);
}
}  // namespace

void TRuleCounters::Fold(const TSFlowInfo& r) {
  if (!r.VersionOk) {
    Add(fail1, 1);
    return;
  }
  Add(ok1, 1);
  if (r.SourceChanged) {
    Add(fail2, 1);
    return;
  }
  Add(ok2, 1);
  if (!r.AgentIsIPv4) {
    Add(fail3, 1);
    return;
  }
  Add(ok3, 1);
  Add(allsamples, r.Samples);
  Add(ok4, r.SupportedSamples);
  // Failures are what the previous stage passed minus what this one passes: 10 samples, 8
  // supported and 6 sequenced give fail4 = 2 and fail5 = 2.
  Add(fail4, r.Samples - r.SupportedSamples);
  Add(ok5, r.SequencedSamples);
  Add(fail5, r.SupportedSamples - r.SequencedSamples);
  Add(allflows, r.FlowRecords);
  Add(ok6, r.RawHeaderFlows);
  Add(fail6, r.FlowRecords - r.RawHeaderFlows);
  Add(ok7, r.IPFlows);
  Add(fail7, r.RawHeaderFlows - r.IPFlows);
  Add(ok8, r.TcpUdpFlows);
  Add(fail8, r.IPFlows - r.TcpUdpFlows);
}

void TRuleCounters::FoldAll(std::vector<TSFlowInfo>& infos) {
  for (const TSFlowInfo& r : infos) Fold(r);
  // Emptying the list keeps a later call from counting the same results twice.
  infos.clear();
}

std::int32_t TRuleCounters::Ok(int rule) const {
  const std::int32_t v[8] = {ok1, ok2, ok3, ok4, ok5, ok6, ok7, ok8};
  // A rule outside 1 to 8 yields 0.
  return rule >= 1 && rule <= 8 ? v[rule - 1] : 0;
}

std::int32_t TRuleCounters::Failed(int rule) const {
  const std::int32_t v[8] = {fail1, fail2, fail3, fail4, fail5, fail6, fail7, fail8};
  return rule >= 1 && rule <= 8 ? v[rule - 1] : 0;
}

}  // namespace dravik
