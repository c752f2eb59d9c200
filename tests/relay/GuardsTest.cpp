#include <gtest/gtest.h>

#include <chrono>

#include "relay/LoopGuard.h"
#include "sflowgen/Profiles.h"
#include "testsupport/CheckerHarness.h"

namespace dravik::test {
namespace {

using relay::LoopGuard;
using relay::RateLimit;

TEST(LoopGuard, KnowsADatagramByAgentSubAgentSequenceNumberAndUptimeOnly) {
  LoopGuard guard;
  DatagramSpec sent = Datagram({FlowSample(3, 1, 1000)});
  guard.Sent(EncodeDatagram(sent));
  DatagramSpec sameKeyOtherSamples = Datagram({FlowSample(4, 9, 5000)});
  EXPECT_TRUE(guard.SentBefore(EncodeDatagram(sameKeyOtherSamples)));
  DatagramSpec nextSequence = sent;
  nextSequence.sequence = 2;
  DatagramSpec otherSubAgent = sent;
  otherSubAgent.subAgent = 1;
  DatagramSpec otherAgent = sent;
  otherAgent.agent = {192, 0, 2, 2};
  // The agent restarted: its sequence numbers start again, its uptime with them.
  DatagramSpec restarted = sent;
  restarted.uptime = 1200;
  for (const DatagramSpec& d : {nextSequence, otherSubAgent, otherAgent, restarted})
    EXPECT_FALSE(guard.SentBefore(EncodeDatagram(d)));
  // Nothing to key a datagram by: never taken for the relay's own.
  EXPECT_FALSE(guard.SentBefore(Bytes{0, 0, 0, 5}));
  EXPECT_FALSE(LoopGuard::KeyOf(Bytes(40, 0)));
}

// send's restarting agent restarts as a real one does: the relay takes none of its datagrams for a
// duplicate, before the restart or after it (each time past the kept cycle of datagrams, too).
TEST(LoopGuard, TakesNoDatagramOfTheRestartingProfileForADuplicate) {
  for (std::uint64_t planned : {200u, 2600u}) {
    SCOPED_TRACE(planned);
    sflowgen::ProfileGenerator generator(*sflowgen::FindProfile("sequence-reset"), planned);
    LoopGuard guard;
    sflowgen::Outgoing out;
    for (std::uint64_t i = 0; i < planned; ++i) {
      generator.Next(out);
      ASSERT_FALSE(guard.SentBefore(out.payload)) << "datagram " << i;
      guard.Sent(out.payload);
    }
  }
}

TEST(RateLimit, LetsATenthOfASecondsWorthThroughAtOnceThenTheRate) {
  using Clock = RateLimit::Clock;
  RateLimit limit(100);
  const Clock::time_point t0{};
  int allowed = 0;
  for (int i = 0; i < 50; ++i) allowed += limit.Allow(t0) ? 1 : 0;
  // 100 per second times a tenth of a second is 10. After 5 ms only half a permit has come back,
  // after 11 ms 1.1.
  EXPECT_EQ(allowed, 10);
  EXPECT_FALSE(limit.Allow(t0 + std::chrono::milliseconds(5)));
  EXPECT_TRUE(limit.Allow(t0 + std::chrono::milliseconds(11)));
  // A quiet second refills the burst, never more.
  allowed = 0;
  for (int i = 0; i < 50; ++i) allowed += limit.Allow(t0 + std::chrono::seconds(2)) ? 1 : 0;
  EXPECT_EQ(allowed, 10);
  // A rate of 0 means no limit.
  RateLimit none(0);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(none.Allow(t0));
}

}  // namespace
}  // namespace dravik::test
