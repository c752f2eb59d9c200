#pragma once

// The input of the fuzz targets that check a sequence of datagrams: records of one control byte, a
// 16-bit big-endian length and that many payload bytes (cut at the end of the input). The control
// byte's low two bits pick the sender, the rest how far the clock moves before the datagram, in
// steps of 250 ms (63: 601 s, past the 600 seconds after which the checker forgets a source).

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "checker/sfdecode.h"
#include "collect/Tally.h"
#include "common/CheckerInvariants.h"
#include "environment/DateTime.h"

namespace dravik::fuzz {

/// Calls each(payload, length, sender index 0 to 3) for every record, with nowMs moved on first.
template <typename Each>
void ForEachSequencedDatagram(const std::uint8_t* data, std::size_t size, std::int64_t& nowMs, Each&& each) {
  for (std::size_t at = 0; at + 3 <= size;) {
    const std::uint8_t control = data[at];
    std::size_t length = std::size_t{data[at + 1]} << 8 | data[at + 2];
    at += 3;
    if (length > size - at) length = size - at;
    const std::uint32_t step = control >> 2;
    nowMs += step == 63 ? 601000 : step * 250;
    each(data + at, length, static_cast<std::size_t>(control & 3));
    at += length;
  }
}

/// One checker on the clock the input moves, fed every datagram of the input from the sender its
/// record picks, each checked with CheckDatagram and its results folded into the counters.
struct SequenceCheck {
  std::int64_t nowMs = 1768471200000;
  TSFlowThread checker{[this] { return UnixMsToDateTime(nowMs); }, FixedTimeFormatter()};
  TRuleCounters counters;
  std::uint64_t datagrams = 0, folded = 0;

  void Run(const std::uint8_t* data, std::size_t size, const std::string_view (&senders)[4]) {
    std::vector<TSFlowInfo> taken;
    ForEachSequencedDatagram(data, size, nowMs,
                             [&](const std::uint8_t* payload, std::size_t length, std::size_t sender) {
                               CheckDatagram(checker, payload, length, senders[sender]);
                               ++datagrams;
                               checker.TakeInfos(taken);
                               folded += taken.size();
                               counters.FoldAll(taken);
                               DrainDebugList(checker);
                             });
  }
};

}  // namespace dravik::fuzz
