// Fuzz entry: a sequence of datagrams through one checker, so that the state kept between datagrams
// (remembered source, sequence numbers and pools per slot, expanded-sample source ids, the
// 600-second forgetting) is exercised. The input is read as common/SequenceCheck.h describes.

#include <cstdint>
#include <string_view>

#include "common/CheckerInvariants.h"
#include "common/SequenceCheck.h"

namespace {
constexpr std::string_view kSenders[4] = {"192.0.2.10", "192.0.2.11", "2001:db8::a", "2001:DB8::A"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using dravik::fuzz::Require;
  dravik::fuzz::SequenceCheck run;
  run.Run(data, size, kSenders);
  const dravik::TRuleCounters& counters = run.counters;
  // Every checked datagram counts once under rule 1, as passed or failed.
  Require(static_cast<std::uint64_t>(static_cast<std::uint32_t>(counters.ok1) +
                                     static_cast<std::uint32_t>(counters.fail1)) == run.folded,
          "rule 1 counts every check result once");
  Require(run.folded <= run.datagrams, "no more results than datagrams");
  return 0;
}
