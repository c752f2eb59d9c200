// What the checker remembers between datagrams: sequence numbers and pools per slot, the slots of
// expanded-sample indexes, the remembered source and its forget rule, senders, and list bounds.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testsupport/CheckerHarness.h"

namespace dravik::test {
namespace {

using Lines = std::vector<std::string>;

const std::string kDg = "14:22:05,192.0.2.7,1";

std::string Hex8(std::uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// ---------------------------------------------------------------------------------------------
// Sequence numbers and pools

struct SequenceStep {
  std::uint32_t sequence;
  std::uint32_t pool;
  bool sequenced;
  const char* volume;  // the flow line's volume when sequenced
};

struct SequenceCase {
  const char* name;
  std::vector<SequenceStep> steps;
};

TEST(CheckerSequence, SequenceAndPoolSeriesAtOneSlot) {
  const SequenceCase cases[] = {
      {"sequence 0 at a fresh slot is stored, then 1 is ascending",
       {{0, 100, false, ""}, {1, 130, true, "45000"}}},
      {"7, 7, 8: the repeat fails, the next passes",
       {{7, 100, true, "0"}, {7, 110, false, ""}, {8, 120, true, "15000"}}},
      {"a wrap to 0 fails once, then 1 passes",
       {{4294967295u, 100, true, "0"}, {0, 101, false, ""}, {1, 102, true, "1500"}}},
      {"the first sequenced sample has no pool difference",
       {{5, 4294967040u, true, "0"}, {6, 256, true, "768000"}}},
      {"a stored pool of 0 means none", {{1, 0, true, "0"}, {2, 500, true, "0"}, {3, 530, true, "45000"}}},
      {"the pool difference wraps and the volume is a 64-bit product",
       {{1, 1, true, "0"}, {2, 0, true, "6442450942500"}}},
      {"a lower sequence number is not ascending and still stored",
       {{10, 100, true, "0"}, {4, 200, false, ""}, {5, 230, true, "45000"}}},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    CheckerHarness h;
    for (const SequenceStep& step : c.steps) {
      SCOPED_TRACE("sequence " + std::to_string(step.sequence));
      const std::size_t flowsBefore = h.checker.Flows().Count();
      h.Send(Datagram({FlowSample(3, step.sequence, step.pool)}));
      ASSERT_EQ(h.checker.Infos().size(), 1u);
      EXPECT_EQ(h.LastInfo().SequencedSamples, step.sequenced ? 1u : 0u);
      const Lines fresh = h.NewDebug();
      ASSERT_EQ(fresh.size(), 1u);
      if (step.sequenced) {
        ASSERT_EQ(h.checker.Flows().Count(), flowsBefore + 1);
        EXPECT_EQ(h.Flows().back(),
                  std::string("10.1.2.3:51000->10.4.5.6:80 P:6 IF/OF:3/7 14:22:05 ") + step.volume);
      } else {
        EXPECT_EQ(h.checker.Flows().Count(), flowsBefore);
        EXPECT_EQ(fresh[0], kDg + ",1,,00000003," + std::to_string(step.sequence));
      }
      std::vector<TSFlowInfo> taken;
      h.checker.TakeInfos(taken);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Slots

TEST(CheckerSequence, ASampleCutOffBeforeItsPoolStoresNothing) {
  CheckerHarness h;
  h.Send(Datagram({FlowSample(3, 5, 100)}));
  // Sequence 4 is not ascending; the datagram ends inside the pool field, which is read to be stored.
  const Bytes late = EncodeDatagram(Datagram({FlowSample(3, 4, 200)}));
  h.Send(Bytes(late.begin(), late.begin() + 28 + 22));
  const std::string sampleLine = kDg + ",1,," + Hex8(3) + ",4";
  EXPECT_EQ(h.Debug().back(), "Exception: " + sampleLine);
  // The slot still holds sequence 5: sequence 5 again is not ascending (it stores pool 100 once more),
  // 6 is, and counts its pool difference from 100.
  h.Send(Datagram({FlowSample(3, 5, 100)}));
  EXPECT_EQ(h.LastInfo().SequencedSamples, 0u);
  h.Send(Datagram({FlowSample(3, 6, 400)}));
  ASSERT_EQ(h.LastInfo().SequencedSamples, 1u);
  EXPECT_TRUE(h.Flows().back().ends_with(" 450000")) << h.Flows().back();  // 1500 x (400 - 100)
}

TEST(CheckerSlots, ExpandedIndexesGetSlotsInOrderOfFirstAppearance) {
  CheckerHarness h;
  h.Send(Datagram({ExpandedSample(7, 1, 100), ExpandedSample(9, 1, 100), ExpandedSample(7, 2, 100)}));
  const std::string tail = ",1,0800,6,3,7,1500";
  EXPECT_EQ(h.Debug(),
            (Lines{kDg + ",3,0,00000000/00000007,1,100" + tail, kDg + ",3,0,00000001/00000009,1,100" + tail,
                   kDg + ",3,0,00000000/00000007,2,100" + tail}));
  EXPECT_EQ(h.LastInfo().SequencedSamples, 3u);
}

TEST(CheckerSlots, FlowSampleIdAndExpandedIndexAtTheSamePositionShareASlot) {
  CheckerHarness h;
  // Index 42 is the first expanded index, so it takes slot 0, the slot of flow-sample source id 0.
  h.Send(Datagram({FlowSample(0, 5, 100), ExpandedSample(42, 5, 120), ExpandedSample(42, 6, 130)}));
  EXPECT_EQ(h.Debug(), (Lines{kDg + ",1,,00000000,5,100,1,0800,6,3,7,1500", kDg + ",3,0,00000000/0000002A,5",
                              kDg + ",3,0,00000000/0000002A,6,130,1,0800,6,3,7,1500"}));
  // The pool difference runs across both formats: 130 - 120 (the not-ascending sample still stored its pool).
  EXPECT_EQ(h.Flows().back(), "10.1.2.3:51000->10.4.5.6:80 P:6 IF/OF:3/7 14:22:05 15000");
}

TEST(CheckerSlots, AnIndexBeyondTheLastSlotFailsRule5AndIsNotRemembered) {
  CheckerHarness h;
  // One datagram of 65536 record-less expanded samples takes every slot; the last one (slot 65535)
  // carries sequence 0 so that its sample line shows the slot.
  DatagramSpec fill;
  for (std::uint32_t i = 0; i < 65536; ++i) {
    SampleSpec s = ExpandedSample(100000 + i, i == 65535 ? 0 : 1, 100);
    s.records.clear();
    fill.samples.push_back(std::move(s));
  }
  h.Send(fill);
  EXPECT_EQ(h.NewDebug(), Lines{kDg + ",3,0,0000FFFF/" + Hex8(100000 + 65535) + ",0"});
  EXPECT_EQ(h.LastInfo().SequencedSamples, 65535u);

  h.Send(Datagram({ExpandedSample(5000000, 1, 100)}));
  EXPECT_EQ(h.NewDebug(), Lines{kDg + ",3,0,00010000/004C4B40"});
  EXPECT_EQ(CountsOf(h.LastInfo()), (Counts{1, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(h.checker.Flows().Count(), 0u);

  // Had 5000000 been remembered, the next new index would show slot 00010001.
  h.Send(Datagram({ExpandedSample(6000000, 1, 100), ExpandedSample(5000000, 1, 100)}));
  EXPECT_EQ(h.NewDebug(), (Lines{kDg + ",3,0,00010000/005B8D80", kDg + ",3,0,00010000/004C4B40"}));

  // Known indexes keep working.
  h.Send(Datagram({ExpandedSample(100000, 2, 100)}));
  EXPECT_EQ(h.NewDebug(), Lines{kDg + ",3,0,00000000/000186A0,2,100,1,0800,6,3,7,1500"});
}

// ---------------------------------------------------------------------------------------------
// The remembered source and the forget rule

constexpr const char* kOther = "192.0.2.8";

TEST(CheckerSource, AnotherSenderFailsRule2UntilTheSourceIsSilentForMoreThan600Seconds) {
  CheckerHarness h;
  h.Send(Datagram({FlowSample(3, 5, 100)}));
  EXPECT_FALSE(h.LastInfo().SourceChanged);
  h.NewDebug();

  struct Step {
    std::int64_t afterMs;  // since the remembered source's datagram
    const char* peer;
    bool sourceChanged;
    Lines debug;
  };
  const Step steps[] = {
      {10000, kOther, true, {"14:22:15,192.0.2.7"}},
      {600999, kOther, true, {"14:32:05,192.0.2.7"}},  // 600 whole seconds: not more than 600
      // 601 s: the other sender becomes the source with both arrays zeroed, so sequence 5 is
      // ascending again and its pool difference is 0.
      {601000, kOther, false, {"14:32:06,192.0.2.8,1,1,,00000003,5,100,1,0800,6,3,7,1500"}},
      {602000, kSender, true, {"14:32:07,192.0.2.8"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.afterMs);
    h.nowMs = kStartUnixMs + step.afterMs;
    h.Send(Datagram({FlowSample(3, 5, 100)}), step.peer);
    const TSFlowInfo& info = h.LastInfo();
    EXPECT_TRUE(info.VersionOk);
    EXPECT_EQ(info.SourceChanged, step.sourceChanged);
    EXPECT_EQ(info.AgentIsIPv4, !step.sourceChanged);
    if (step.sourceChanged) {
      EXPECT_EQ(CountsOf(info), (Counts{0, 0, 0, 0, 0, 0, 0}));
    }
    EXPECT_EQ(h.NewDebug(), step.debug);
  }
  EXPECT_EQ(h.Flows().back(), "10.1.2.3:51000->10.4.5.6:80 P:6 IF/OF:3/7 14:32:06 0");
}

TEST(CheckerSource, WhatMovesTheLastPacketTime) {
  struct Case {
    const char* name;
    Bytes second;  // from the remembered source, 500 s after its first datagram
    bool otherFailsRule2At601;
  };
  DatagramSpec agent2 = Datagram({});
  agent2.agentType = 2;
  DatagramSpec v4 = Datagram({});
  v4.version = 4;
  const Bytes whole = EncodeDatagram(Datagram({}));
  const Bytes cut(whole.begin(), whole.begin() + 10);
  const Case cases[] = {
      {"a version-5 datagram failing rule 3 moves it", EncodeDatagram(agent2), true},
      {"a version-5 datagram cut off after the agent type moves it", cut, true},
      {"a version-4 datagram does not", EncodeDatagram(v4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckerHarness h;
    h.Send(Datagram({}));
    h.nowMs += 500000;
    h.Send(c.second);
    h.nowMs += 101000;  // 601 s after the first datagram, 101 s after the second
    h.Send(Datagram({}), kOther);
    EXPECT_EQ(h.LastInfo().SourceChanged, c.otherFailsRule2At601);
  }
}

TEST(CheckerSource, ADatagramCutOffAfterTheVersionStillSetsTheSource) {
  CheckerHarness h;
  const Bytes full = EncodeDatagram(Datagram({}));
  h.Send(Bytes(full.begin(), full.begin() + 6), kOther);
  h.nowMs += 10000;
  h.Send(Datagram({}));
  EXPECT_TRUE(h.LastInfo().SourceChanged);
  EXPECT_EQ(h.Debug(), (Lines{"Exception: 14:22:05,192.0.2.8", "14:22:15,192.0.2.8"}));
}

TEST(CheckerSource, ASilentSourceThatResumesKeepsItsSlotState) {
  CheckerHarness h;
  h.Send(Datagram({FlowSample(3, 5, 100)}));
  h.nowMs += 700000;
  h.Send(Datagram({FlowSample(3, 5, 100)}));
  EXPECT_FALSE(h.LastInfo().SourceChanged);
  EXPECT_EQ(h.LastInfo().SequencedSamples, 0u);
}

TEST(CheckerSource, TheForgetRuleKeepsExpandedIndexSlots) {
  CheckerHarness h;
  h.Send(Datagram({ExpandedSample(9, 1, 100), ExpandedSample(7, 1, 100)}));
  h.NewDebug();
  h.nowMs += 601000;
  h.Send(Datagram({ExpandedSample(7, 1, 100)}), kOther);
  EXPECT_EQ(h.NewDebug(), Lines{"14:32:06,192.0.2.8,1,3,0,00000001/00000007,1,100,1,0800,6,3,7,1500"});
}

TEST(CheckerSource, AVersion4DatagramDoesNotSetTheSource) {
  CheckerHarness h;
  DatagramSpec v4 = Datagram({});
  v4.version = 4;
  h.Send(v4, kOther);
  h.nowMs += 1000;
  h.Send(Datagram({}), kSender);
  EXPECT_FALSE(h.LastInfo().SourceChanged);
  h.Send(Datagram({}), kOther);
  EXPECT_TRUE(h.LastInfo().SourceChanged);
  EXPECT_EQ(h.Debug(), (Lines{"14:22:05", "14:22:06,192.0.2.7"}));
}

// ---------------------------------------------------------------------------------------------
// Senders and list bounds

TEST(CheckerSenders, CountsEverySenderInArrivalOrderIgnoringLetterCase) {
  CheckerHarness h;
  const Bytes v4{0, 0, 0, 4};
  for (const char* peer : {"192.0.2.7", "FE80::1", "fe80::1", "10.0.0.1", "192.0.2.7", "Fe80::1"})
    h.Send(v4, peer);
  const TSenderList& ips = h.checker.IPs();
  ASSERT_EQ(ips.Size(), 3u);
  EXPECT_EQ(ips[0].Address, "192.0.2.7");
  EXPECT_EQ(ips[0].Count, 2u);
  EXPECT_EQ(ips[1].Address, "FE80::1");  // the first spelling is kept
  EXPECT_EQ(ips[1].Count, 3u);
  EXPECT_EQ(ips[2].Address, "10.0.0.1");
  EXPECT_EQ(ips[2].Count, 1u);
}

TEST(CheckerSenders, ManySendersKeepTheirOrderAndCounts) {
  CheckerHarness h;
  const Bytes v4{0, 0, 0, 4};
  const int kSenders = 3000;
  auto name = [](int i, bool upper) {
    char buf[32];
    std::snprintf(buf, sizeof buf, upper ? "FD00::%X" : "fd00::%x", i * 2654435761u % 1000003u);
    return std::string(buf);
  };
  for (int i = 0; i < kSenders; ++i) h.Send(v4, name(i, true));
  for (int i = kSenders - 1; i >= 0; --i) h.Send(v4, name(i, false));
  const TSenderList& ips = h.checker.IPs();
  ASSERT_EQ(ips.Size(), static_cast<std::size_t>(kSenders));
  for (int i = 0; i < kSenders; ++i) {
    ASSERT_EQ(ips[i].Address, name(i, true));
    ASSERT_EQ(ips[i].Count, 2u) << ips[i].Address;
  }
}

TEST(CheckerLists, The1001stFlowLineDropsTheFirst) {
  CheckerHarness h;
  for (std::uint32_t seq = 1; seq <= 1001; ++seq) {
    PacketSpec p;
    p.sourcePort = static_cast<std::uint16_t>(seq);
    h.Send(Datagram({FlowSample(3, seq, 0, p)}));
  }
  const TFlowList& flows = h.checker.Flows();
  ASSERT_EQ(flows.Count(), 1000u);
  EXPECT_EQ(flows[0], "10.1.2.3:2->10.4.5.6:80 P:6 IF/OF:3/7 14:22:05 0");
  EXPECT_EQ(flows[999], "10.1.2.3:1001->10.4.5.6:80 P:6 IF/OF:3/7 14:22:05 0");
  EXPECT_EQ(h.checker.DebugList().Count(), 1001u) << "the debug lines of all flows stay";
}

TEST(CheckerLists, DebugListKeepsTheNewestLinesUpToItsBound) {
  CheckerHarness h;
  const TLineList& debug = h.checker.DebugList();
  ASSERT_EQ(debug.MaxLines(), kMaxDebugLines);
  h.Send(Bytes{0, 0, 0, 4});  // appends "14:22:05"
  for (std::size_t i = 1; i < kMaxDebugLines; ++i) h.checker.AddDebugHeader();
  h.nowMs += 1000;
  h.Send(Bytes{0, 0, 0, 4});  // appends "14:22:06"
  EXPECT_EQ(debug.Count(), kMaxDebugLines);
  EXPECT_EQ(debug.Dropped(), 1u);
  EXPECT_EQ(debug[0], kDebugHeaderLine);
  EXPECT_EQ(debug[kMaxDebugLines - 1], "14:22:06");

  h.checker.ClearDebugList();
  EXPECT_TRUE(debug.Empty());
  EXPECT_EQ(debug.Dropped(), 0u);
}

TEST(CheckerLists, TakingTheInfosHandsThemOverOldestFirstAndLeavesNoneBehind) {
  CheckerHarness h;
  h.Send(Bytes{0, 0, 0, 4});
  h.nowMs += 1000;
  h.Send(Datagram({}));
  std::vector<TSFlowInfo> taken(3);  // whatever it held is replaced
  h.checker.TakeInfos(taken);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_FALSE(taken[0].VersionOk);
  EXPECT_TRUE(taken[1].AgentIsIPv4);
  EXPECT_TRUE(h.checker.Infos().empty());
}

}  // namespace
}  // namespace dravik::test
