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
  std::uint32_t uptimeAtStart[2] = {60000, 60000};
  sflowgen::Outgoing out;  // reused, as the sender reuses its buffers
  for (std::uint64_t m = 0; m < 3 * kCycle + 7; ++m) {
    generator.Next(out);
    // A restarted agent has been up a shorter time, as after a reboot.
    if (profile->restartHalfway && m == GetParam().planned / 2) {
      expected[0] = counterSequence[0] = 0;
      uptimeAtStart[0] = 20000;
    }
    const std::uint32_t sequence = ++expected[out.sender];
    made.push_back(Read(out.payload));
    const Numbers& n = made.back();
    SCOPED_TRACE("datagram " + std::to_string(m));
    ASSERT_EQ(n.sequence, sequence);
    EXPECT_EQ(n.uptime, uptimeAtStart[out.sender] + sequence);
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

// NetFlow datagrams past the kept cycle: the header numbered as an exporter numbers it, the template
// in every 20th from the first, and the flowsets as a cycle earlier.
TEST(NetflowPastTheCycle, DatagramsAreNumberedAndRepeatTheCycleOtherwise) {
  ProfileGenerator generator(*sflowgen::FindProfile("netflow"), 0);
  constexpr std::uint64_t kCycle = ProfileGenerator::kRingDatagrams;
  std::vector<Bytes> made;
  sflowgen::Outgoing out;
  for (std::uint64_t m = 0; m < 2 * kCycle + 21; ++m) {
    generator.Next(out);
    SCOPED_TRACE("datagram " + std::to_string(m));
    const auto sequence = static_cast<std::uint32_t>(m + 1);
    ASSERT_GE(out.payload.size(), 24u);
    EXPECT_EQ(U32(out.payload, 0) >> 16, 9u);
    EXPECT_EQ(U32(out.payload, 4), 60000 + sequence);
    EXPECT_EQ(U32(out.payload, 8), 1797258125 + sequence / 1000);
    EXPECT_EQ(U32(out.payload, 12), sequence);
    EXPECT_EQ(U32(out.payload, 20) >> 16, sequence % 20 == 1 ? 0u : 256u) << "template flowset id 0 first";
    made.emplace_back(out.payload.begin() + 20, out.payload.end());
    if (m >= kCycle) {
      ASSERT_EQ(made[m], made[m - kCycle]);
    }
  }
}

// A generator sharing another's kept cycle with an agent address of its own makes, byte for byte,
// what a generator with that agent makes on its own: past the cycle, and across a restart.
TEST(SharedCycle, AGeneratorWithItsOwnAgentMakesWhatItWouldMakeAlone) {
  struct Shared {
    const char* profile;
    std::vector<std::uint8_t> agent;
    std::uint64_t planned;
  };
  const std::vector<Shared> cases{
      {"compatible", {127, 0, 0, 9}, 0},
      {"mixed", {127, 0, 1, 200}, 0},
      {"sequence-reset", {127, 0, 0, 3}, 1500},
      {"ipv6-agent", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, 0},
      {"netflow", {127, 0, 0, 4}, 0},
  };
  for (const Shared& c : cases) {
    SCOPED_TRACE(c.profile);
    const sflowgen::Profile& profile = *sflowgen::FindProfile(c.profile);
    ProfileGenerator first(profile, c.planned);
    ProfileGenerator shared(profile, c.planned, c.agent, first.Cycle());
    ProfileGenerator alone(profile, c.planned, c.agent);
    EXPECT_EQ(shared.Cycle(), first.Cycle()) << "the kept datagrams are shared, not copied";
    sflowgen::Outgoing a, b;
    for (std::uint64_t m = 0; m < 2 * ProfileGenerator::kRingDatagrams + 3; ++m) {
      shared.Next(a);
      alone.Next(b);
      ASSERT_EQ(a.payload, b.payload) << "datagram " << m;
    }
  }
}

// A fleet's datagrams come in runs of one exporter, round the fleet; each exporter numbers its own
// datagrams and carries its own agent address.
TEST(FleetGenerator, RunsOfEachExporterInTurnWithItsOwnNumbersAndAgent) {
  using Member = sflowgen::FleetGenerator::Member;
  const std::vector<Member> members{{sflowgen::FindProfile("compatible"), {127, 0, 0, 1}},
                                    {sflowgen::FindProfile("qinq"), {127, 0, 0, 2}},
                                    {sflowgen::FindProfile("compatible"), {127, 0, 0, 3}}};
  sflowgen::FleetGenerator fleet(members, 0, 4);
  std::uint32_t sequences[3] = {0, 0, 0};
  sflowgen::Outgoing out;
  for (int i = 0; i < 3 * 4 * 100; ++i) {
    fleet.Next(out);
    SCOPED_TRACE("datagram " + std::to_string(i));
    const int exporter = i / 4 % 3;
    ASSERT_EQ(out.sender, exporter);
    EXPECT_EQ(U32(out.payload, 8), 0x7F000001u + static_cast<std::uint32_t>(exporter)) << "agent address";
    EXPECT_EQ(Read(out.payload).sequence, ++sequences[exporter]);
  }
}

}  // namespace
}  // namespace dravik::test
