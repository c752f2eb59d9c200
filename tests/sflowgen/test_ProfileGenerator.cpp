// The profile generator's datagrams past its kept cycle: numbered exactly as an agent numbers them
// (datagram sequence, uptime, sample sequences and pools rise by one datagram each, and start again
// after a restart; counter samples carry their own rising sequence and counters), and otherwise the
// same bytes as the datagram one cycle earlier.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "sflowgen/Profiles.h"

namespace dravik::test {
namespace {

using sflowgen::Bytes;
using sflowgen::ProfileGenerator;

std::uint32_t U32(const Bytes& b, std::size_t off) {
  if (off + 4 > b.size()) {
    ADD_FAILURE() << "read past the end at " << off;
    return 0;
  }
  return std::uint32_t{b[off]} << 24 | std::uint32_t{b[off + 1]} << 16 | std::uint32_t{b[off + 2]} << 8 |
         b[off + 3];
}

/// The numbers an agent puts into one datagram, read by an independent walk, and the datagram with
/// those numbers zeroed (what must repeat from one cycle to the next).
struct Numbers {
  std::uint32_t sequence = 0;
  std::uint32_t uptime = 0;
  std::vector<std::uint32_t> flowSequences, pools;
  Bytes counterSample;  // the whole counter sample, when there is one
  Bytes rest;
};

Numbers Read(const Bytes& d) {
  Numbers n;
  n.rest = d;
  auto zero = [&n](std::size_t off) {
    for (std::size_t i = 0; i < 4; ++i) n.rest[off + i] = 0;
  };
  std::size_t off = 8 + (U32(d, 4) == 1 ? 4 : 16) + 4;
  n.sequence = U32(d, off);
  n.uptime = U32(d, off + 4);
  zero(off);
  zero(off + 4);
  const std::uint32_t samples = U32(d, off + 8);
  off += 12;
  for (std::uint32_t i = 0; i < samples && off < d.size(); ++i) {
    const std::uint32_t format = U32(d, off);
    if (format == sflowgen::kFlowSample || format == sflowgen::kExpandedFlowSample) {
      const std::size_t pool = off + 8 + (format == sflowgen::kExpandedFlowSample ? 16 : 12);
      n.flowSequences.push_back(U32(d, off + 8));
      n.pools.push_back(U32(d, pool));
      zero(off + 8);
      zero(pool);
    } else {
      const std::size_t end = std::min(d.size(), off + 8 + U32(d, off + 4));
      n.counterSample.assign(d.begin() + static_cast<std::ptrdiff_t>(off),
                             d.begin() + static_cast<std::ptrdiff_t>(end));
      for (std::size_t i = off; i < end; ++i) n.rest[i] = 0;
    }
    off += 8 + U32(d, off + 4);
  }
  EXPECT_EQ(off, d.size()) << "the samples fill the datagram exactly";
  return n;
}

struct Case {
  const char* profile;
  std::uint64_t planned;  // where sequence-reset restarts: half of it
};

class PastTheCycle : public ::testing::TestWithParam<Case> {};

TEST_P(PastTheCycle, DatagramsAreNumberedAsAnAgentNumbersThemAndRepeatTheCycleOtherwise) {
  const sflowgen::Profile* profile = sflowgen::FindProfile(GetParam().profile);
  ASSERT_NE(profile, nullptr);
  ProfileGenerator generator(*profile, GetParam().planned);
  constexpr std::uint64_t kCycle = ProfileGenerator::kRingDatagrams;
  std::vector<Numbers> made;
  std::uint32_t expected[2] = {0, 0};
  std::uint32_t counterSequence[2] = {0, 0};
  sflowgen::Outgoing out;  // reused, as the sender reuses its buffers
  for (std::uint64_t m = 0; m < 3 * kCycle + 7; ++m) {
    generator.Next(out);
    if (profile->restartHalfway && m == GetParam().planned / 2) expected[0] = counterSequence[0] = 0;
    const std::uint32_t sequence = ++expected[out.sender];
    made.push_back(Read(out.payload));
    const Numbers& n = made.back();
    SCOPED_TRACE("datagram " + std::to_string(m));
    ASSERT_EQ(n.sequence, sequence);
    EXPECT_EQ(n.uptime, 60000 + sequence);
    ASSERT_EQ(n.flowSequences.size(), static_cast<std::size_t>(sflowgen::kSamplesPerDatagram));
    for (std::size_t i = 0; i < n.flowSequences.size(); ++i) {
      EXPECT_EQ(n.flowSequences[i], sequence);
      EXPECT_EQ(n.pools[i], sequence * sflowgen::kSamplingRate);
    }
    if (profile->counterEvery > 0 && sequence % static_cast<std::uint32_t>(profile->counterEvery) == 0) {
      const std::uint32_t c = ++counterSequence[out.sender];
      const Bytes expect = sflowgen::EncodeSample(sflowgen::InterfaceCounterSample(
          c, 1 + c % sflowgen::kSamplesPerDatagram, profile->sampleFormat == sflowgen::kExpandedFlowSample));
      ASSERT_EQ(n.counterSample, expect) << "counter sample " << c;
    } else {
      ASSERT_TRUE(n.counterSample.empty());
    }
    if (m >= kCycle) {
      ASSERT_EQ(n.rest, made[m - kCycle].rest) << "the same frames, sender and fields as a cycle earlier";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, PastTheCycle,
                         ::testing::Values(Case{"compatible", 0}, Case{"expanded", 0},
                                           Case{"extended-records", 0}, Case{"no-raw-header", 0},
                                           Case{"ipv6-agent", 0}, Case{"two-agents", 0},
                                           Case{"sequence-reset", 2500}, Case{"with-counters", 0},
                                           Case{"mixed", 0}),
                         [](const auto& info) {
                           std::string name = info.param.profile;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

}  // namespace
}  // namespace dravik::test
