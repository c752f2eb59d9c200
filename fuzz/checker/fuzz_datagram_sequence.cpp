// Fuzz entry: a sequence of datagrams through one checker, so that the state kept between datagrams
// (remembered source, sequence numbers and pools per slot, expanded-sample source ids, the
// 600-second forgetting) is exercised. The input is read as common/SequenceInput.h describes.

#include <cstdint>
#include <string_view>
#include <vector>

#include "checker/sfdecode.h"
#include "collect/Tally.h"
#include "common/CheckerInvariants.h"
#include "common/SequenceInput.h"
#include "environment/DateTime.h"

namespace {
constexpr std::string_view kSenders[4] = {"192.0.2.10", "192.0.2.11", "2001:db8::a", "2001:DB8::A"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using dravik::fuzz::Require;
  std::int64_t nowMs = 1768471200000;
  dravik::TSFlowThread checker([&nowMs] { return dravik::UnixMsToDateTime(nowMs); },
                               dravik::FixedTimeFormatter());
  dravik::TRuleCounters counters;
  std::vector<dravik::TSFlowInfo> taken;
  std::uint64_t datagrams = 0, folded = 0;
  dravik::fuzz::ForEachSequencedDatagram(
      data, size, nowMs, [&](const std::uint8_t* payload, std::size_t length, std::size_t sender) {
        dravik::fuzz::CheckDatagram(checker, payload, length, kSenders[sender]);
        ++datagrams;
        checker.TakeInfos(taken);
        folded += taken.size();
        counters.FoldAll(taken);
        dravik::fuzz::DrainDebugList(checker);
      });
  // Every checked datagram counts once under rule 1, as passed or failed.
  Require(static_cast<std::uint64_t>(static_cast<std::uint32_t>(counters.ok1) +
                                     static_cast<std::uint32_t>(counters.fail1)) == folded,
          "rule 1 counts every check result once");
  Require(folded <= datagrams, "no more results than datagrams");
  return 0;
}
