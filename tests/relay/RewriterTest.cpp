/*
 * Tests the rewriter that changes sFlow datagrams so that the checker's rules pass, or leaves them
 * alone and gives a reason. Nearly all tests go through RewriteOnce, which also runs CheckRewrite
 * on each input and output, so each rewrite is held to the named changes. A Rewriter remembers the
 * sources and agents it has seen, so the order of datagrams through one instance matters. Single
 * fixes are tested on built datagrams first, then generated profiles and captures run through
 * every fix set.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "collect/Tally.h"
#include "reception/CaptureReader.h"
#include "reception/Decapsulate.h"
#include "relay/Rewriter.h"
#include "sflowgen/Profiles.h"
#include "testsupport/CheckerHarness.h"
#include "testsupport/RelayTree.h"

namespace dravik::test {
namespace {

using relay::Fix;
using relay::FixSet;
using relay::LeftAlone;
using relay::Rewriter;
using relay::RewriteResult;

// Lists the fixes one by one, so a newly added fix is not part of it until it is put here.
constexpr unsigned kAll = static_cast<unsigned>(Fix::DropHarmless) |
                          static_cast<unsigned>(Fix::SourceAsIfIndex) |
                          static_cast<unsigned>(Fix::StripOuterTag) | static_cast<unsigned>(Fix::AgentMap);

// The agent mapping is filled in whatever the mask says, so a mask without AgentMap also shows
// that the mapping alone changes nothing. It maps the default IPv6 agent of DatagramSpec to
// 198.51.100.7.
FixSet Fixes(unsigned mask) {
  FixSet f;
  f.mask = mask;
  relay::AgentMapping m;
  const Ipv6Address agent6 = DatagramSpec{}.agent6;
  std::copy(agent6.begin(), agent6.end(), m.from.begin());
  m.to = {198, 51, 100, 7};
  f.agentMap.push_back(m);
  return f;
}
unsigned Bit(Fix f) { return static_cast<unsigned>(f); }

/// Rewrites one datagram with a fresh rewriter; the promise is checked on the way.
struct Rewritten {
  // A copy of the output, which stays valid when the rewriter is used for the next datagram.
  Bytes bytes;
  RewriteResult result;
};
// The caller passes the rewriter in, so what it learned from earlier datagrams carries over when
// the same one is used again. An empty text from CheckRewrite means that nothing was wrong.
Rewritten RewriteOnce(Rewriter& rewriter, const Bytes& in) {
  Rewritten r;
  auto out = rewriter.Rewrite(in, r.result);
  r.bytes.assign(out.begin(), out.end());
  EXPECT_EQ(CheckRewrite(in, r.bytes, r.result, rewriter.Fixes()), "");
  return r;
}

// Appends after the records the sample already has, so its raw header stays first.
SampleSpec WithRecords(SampleSpec s, std::vector<RecordSpec> more) {
  for (RecordSpec& r : more) s.records.push_back(std::move(r));
  return s;
}

/// The checker's failed count of each rule for one datagram.
std::vector<std::uint64_t> FailedRules(const Bytes& datagram) {
  // A new checker for each call keeps counts of one datagram out of the next.
  CheckerHarness h;
  h.Send(datagram);
  std::vector<TSFlowInfo> infos;
  h.checker.TakeInfos(infos);
  TRuleCounters counters;
  counters.FoldAll(infos);
  std::vector<std::uint64_t> failed;
  // Rules count from 1 and the vector from 0, so index 4 is rule 5.
  for (int rule = 1; rule <= 8; ++rule) failed.push_back(counters.Failed(rule));
  return failed;
}

TEST(Rewriter, DropHarmlessRemovesCounterSamplesAndRecordsBesideARawHeaderSoEveryRulePasses) {
  PacketSpec p;
  DatagramSpec d =
      Datagram({InterfaceCounterSample(1, 3),
                WithRecords(FlowSample(3, 1, 1000, p), {ExtendedSwitchRecord(10, 10), Ipv4DataRecord(p)}),
                InterfaceCounterSample(2, 4, true), FlowSample(4, 1, 1000, p)});
  const Bytes in = EncodeDatagram(d);
  Rewriter rewriter(Fixes(Bit(Fix::DropHarmless)));
  Rewritten r = RewriteOnce(rewriter, in);
  ASSERT_TRUE(r.result.changed);
  EXPECT_EQ(r.result.applied, Bit(Fix::DropHarmless));
  // The two counter samples go, as do the switch and IPv4 records of the first flow sample, whose
  // raw header stays.
  EXPECT_EQ(r.result.samplesDropped, 2u);
  EXPECT_EQ(r.result.recordsDropped, 2u);
  EXPECT_LT(r.bytes.size(), in.size());
  // Shows that the input did break a rule; otherwise the clean result after it would prove
  // nothing.
  EXPECT_NE(FailedRules(in), std::vector<std::uint64_t>(8, 0));
  EXPECT_EQ(FailedRules(r.bytes), std::vector<std::uint64_t>(8, 0));
  // Sequence numbers, pools and the sampled frames are those the exporter sent.
  d.samples = {FlowSample(3, 1, 1000, p), FlowSample(4, 1, 1000, p)};
  // Compares whole datagrams, so the sample count and the length fields must have been adjusted to
  // what was removed.
  EXPECT_EQ(r.bytes, EncodeDatagram(d));
}

// Covers both encodings. A plain sample packs type and index in one word, so type 2 with index
// 1000 is 0x020003E8 and becomes 0x000003E8. An expanded sample has a field of its own for the
// type, which becomes 0.
TEST(Rewriter, SourceAsIfIndexMakesTypes1And2IfIndexSourcesKeepingIndexAndSequence) {
  SampleSpec expanded = ExpandedSample(7, 41, 5000);
  expanded.sourceIdType = 1;
  DatagramSpec d = Datagram({FlowSample(SourceIdWord(2, 1000), 17, 1000), expanded});
  const Bytes in = EncodeDatagram(d);
  Rewriter rewriter(Fixes(Bit(Fix::SourceAsIfIndex)));
  Rewritten r = RewriteOnce(rewriter, in);
  ASSERT_TRUE(r.result.changed);
  EXPECT_EQ(r.result.sourcesRewritten, 2u);
  // Index 4 is rule 5, which both samples fail before the rewrite.
  EXPECT_EQ(FailedRules(in)[4], 2u);
  EXPECT_EQ(FailedRules(r.bytes), std::vector<std::uint64_t>(8, 0));
  d.samples[0].sourceId = 1000;
  d.samples[1].sourceIdType = 0;
  EXPECT_EQ(r.bytes, EncodeDatagram(d));
}

// Rewriting a source to type 0 drops what told it apart from a real ifIndex of the same number.
// Two sources with separate sequence numbers would then look like one, so the rewriter has to
// refuse when both exist for one agent and sub-agent.
TEST(Rewriter, SourceAsIfIndexRefusesAnIndexThatIsAlsoARealIfIndexOrAnotherTypeOfTheSameAgent) {
  struct Case {
    const char* name;
    std::vector<DatagramSpec> before;  // sent through the same rewriter first
    DatagramSpec datagram;
    LeftAlone expected;
  };
  // The same source number under sub-agent 9 is a different source and must not block the rewrite.
  DatagramSpec otherSubAgent = Datagram({FlowSample(1000, 1, 1000)});
  otherSubAgent.subAgent = 9;
  // In the row with both in one datagram the entity source comes first, so the rewriter must know
  // all sources of a datagram before it changes any. In the VLAN row the earlier source 5 was
  // itself rewritten to ifIndex 5, which the entity source 5 would then meet.
  const std::vector<Case> cases = {
      {"a real ifIndex 1000 seen earlier",
       {Datagram({FlowSample(1000, 1, 1000)})},
       Datagram({FlowSample(SourceIdWord(2, 1000), 2, 1000)}),
       LeftAlone::SourceCollision},
      {"a real ifIndex counter source seen earlier",
       {Datagram({InterfaceCounterSample(1, 1000)})},
       Datagram({FlowSample(SourceIdWord(2, 1000), 2, 1000)}),
       LeftAlone::SourceCollision},
      {"both in one datagram",
       {},
       Datagram({FlowSample(SourceIdWord(2, 1000), 2, 1000), FlowSample(1000, 1, 1000)}),
       LeftAlone::SourceCollision},
      {"a VLAN source and an entity source of one index",
       {Datagram({FlowSample(SourceIdWord(1, 5), 1, 1000)})},
       Datagram({FlowSample(SourceIdWord(2, 5), 1, 1000)}),
       LeftAlone::SourceCollision},
      {"the real ifIndex belongs to another sub-agent",
       {otherSubAgent},
       Datagram({FlowSample(SourceIdWord(2, 1000), 2, 1000)}),
       LeftAlone::NothingToFix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rewriter rewriter(Fixes(kAll));
    for (const DatagramSpec& b : c.before) RewriteOnce(rewriter, EncodeDatagram(b));
    Rewritten r = RewriteOnce(rewriter, EncodeDatagram(c.datagram));
    // NothingToFix marks the row where no collision is expected. There the datagram must be
    // changed, and the reason is not compared.
    if (c.expected == LeftAlone::NothingToFix) {
      EXPECT_TRUE(r.result.changed);
    } else {
      EXPECT_FALSE(r.result.changed);
      EXPECT_EQ(r.result.reason, c.expected);
      // Exactly one: the datagrams sent before must not have been refused for this reason
      // themselves.
      EXPECT_EQ(rewriter.Counts().LeftAloneBy(c.expected), 1u);
    }
  }
}

TEST(Rewriter, ADatagramOneFixIsRefusedForIsLeftWholeNeverHalfFixed) {
  Rewriter rewriter(Fixes(kAll));
  // Teaches the rewriter that ifIndex 1000 is real. This datagram needs no fix, so the count of
  // changed ones is still 0 at the end.
  RewriteOnce(rewriter, EncodeDatagram(Datagram({FlowSample(1000, 1, 1000)})));
  // The counter sample could go, but the source cannot be rewritten: nothing changes.
  const Bytes in =
      EncodeDatagram(Datagram({InterfaceCounterSample(1, 1000), FlowSample(SourceIdWord(2, 1000), 2, 1000)}));
  Rewritten r = RewriteOnce(rewriter, in);
  EXPECT_FALSE(r.result.changed);
  EXPECT_EQ(r.bytes, in);
  EXPECT_EQ(rewriter.Counts().changed, 0u);
  EXPECT_EQ(rewriter.Counts().LeftAloneBy(LeftAlone::SourceCollision), 1u);
}

// The second sample has an ordinary frame and must come through untouched, which is why one
// stripped tag is expected.
TEST(Rewriter, StripOuterTagTurnsAQinQFrameIntoASinglyTaggedOneKeepingItsFrameLength) {
  PacketSpec p;
  const Bytes in = EncodeDatagram(Datagram({FlowSample(3, 1, 1000, AsQinQ(p)), FlowSample(4, 1, 1000, p)}));
  Rewriter rewriter(Fixes(Bit(Fix::StripOuterTag)));
  Rewritten r = RewriteOnce(rewriter, in);
  ASSERT_TRUE(r.result.changed);
  EXPECT_EQ(r.result.tagsStripped, 1u);
  EXPECT_EQ(r.bytes.size(), in.size() - 4);
  // Index 6 is rule 7, failed by the QinQ sample only.
  EXPECT_EQ(FailedRules(in)[6], 1u);
  EXPECT_EQ(FailedRules(r.bytes), std::vector<std::uint64_t>(8, 0));
  // The frame now carries the customer tag alone; frame length as sent, stripped 4 more.
  const auto original = TreeOf(in);
  ASSERT_TRUE(original);
  // The raw header record has four words before the frame: protocol at 0, frame length at 4,
  // stripped bytes at 8 and header length at 12. The frame starts at 16.
  const TreeBytes& before = original->samples[0].records[0].body;
  const auto tree = TreeOf(r.bytes);
  ASSERT_TRUE(tree);
  const TreeBytes& body = tree->samples[0].records[0].body;
  EXPECT_EQ(TreeU32(body, 4), TreeU32(before, 4));
  // The removed tag is accounted for as 4 more stripped bytes, while the header length shrinks by
  // the same 4.
  EXPECT_EQ(TreeU32(body, 8), TreeU32(before, 8) + 4);
  EXPECT_EQ(TreeU32(body, 12), TreeU32(before, 12) - 4);
  const std::size_t frame = 16;
  EXPECT_TRUE(std::equal(body.begin() + frame, body.begin() + frame + 12, before.begin() + frame));  // MACs
  // The inner tag moves into the place of the outer one at byte 12, and the EtherType of IPv4
  // follows it at byte 16.
  EXPECT_EQ(body[frame + 12] << 8 | body[frame + 13], 0x8100);
  EXPECT_EQ(body[frame + 16] << 8 | body[frame + 17], 0x0800);
  // Everything from byte 12 on equals the old frame from byte 16 on. The new header length is 4
  // less than the old, so the shifted range ends at the old frame's last byte.
  EXPECT_TRUE(std::equal(body.begin() + frame + 12, body.begin() + frame + TreeU32(body, 12),
                         before.begin() + frame + 16));
}

TEST(Rewriter, StripOuterTagRefusesARawHeaderRecordWhoseLengthsDoNotAddUp) {
  Bytes in = EncodeDatagram(Datagram({FlowSample(3, 1, 1000, AsQinQ(PacketSpec{}))}));
  // The header length field of the one record (datagram header 28, flow sample fields 40, record 20):
  // 4 less than the bytes the record holds.
  constexpr std::size_t kHeaderLengthAt = 28 + 40 + 20;
  // The offset is 88. Only this field changes and the record's own length stays, so the two
  // contradict each other. Cutting the tag out by either one could damage the frame.
  SetU32(in, kHeaderLengthAt, TreeU32(in, kHeaderLengthAt) - 4);
  Rewriter rewriter(Fixes(kAll));
  Rewritten r = RewriteOnce(rewriter, in);
  EXPECT_FALSE(r.result.changed);
  EXPECT_EQ(r.result.reason, LeftAlone::BadRawHeader);
}

// Each block has its own rewriter, since an agent seen in one would change the result in another.
TEST(Rewriter, AgentMapSendsTheMappedIPv6AgentAsItsIPv4AddressUnlessAnIPv4AgentAlreadyUsesIt) {
  DatagramSpec v6 = Datagram({FlowSample(3, 1, 1000)});
  // Type 2 is an IPv6 agent address, type 1 an IPv4 one.
  v6.agentType = 2;
  const Bytes in = EncodeDatagram(v6);
  {
    Rewriter rewriter(Fixes(Bit(Fix::AgentMap)));
    Rewritten r = RewriteOnce(rewriter, in);
    ASSERT_TRUE(r.result.changed);
    // The agent address shrinks from 16 to 4 bytes.
    EXPECT_EQ(r.bytes.size(), in.size() - 12);
    // Index 2 is rule 3.
    EXPECT_EQ(FailedRules(in)[2], 1u);
    EXPECT_EQ(FailedRules(r.bytes), std::vector<std::uint64_t>(8, 0));
    DatagramSpec v4 = v6;
    v4.agentType = 1;
    v4.agent = {198, 51, 100, 7};
    EXPECT_EQ(r.bytes, EncodeDatagram(v4));
  }
  {
    Rewriter rewriter(Fixes(Bit(Fix::AgentMap)));
    DatagramSpec native = Datagram({FlowSample(3, 1, 1000)});
    native.agent = {198, 51, 100, 7};
    // Has to come first: the rewriter can only know that the IPv4 address is taken after it has
    // seen a datagram from it. Mapping onto it would merge two agents into one.
    RewriteOnce(rewriter, EncodeDatagram(native));
    Rewritten r = RewriteOnce(rewriter, in);
    EXPECT_FALSE(r.result.changed);
    EXPECT_EQ(r.result.reason, LeftAlone::AgentMapCollision);
  }
  {
    FixSet unmapped = Fixes(Bit(Fix::AgentMap));
    // Flips one bit of the mapped address, so the agent in the datagram no longer matches it.
    unmapped.agentMap[0].from[15] ^= 1;
    Rewriter rewriter(unmapped);
    Rewritten r = RewriteOnce(rewriter, in);
    EXPECT_FALSE(r.result.changed);
    EXPECT_EQ(r.result.reason, LeftAlone::NothingToFix);
  }
}

TEST(Rewriter, DatagramsThatDoNotDecodeWholeGoOutAsTheyCame) {
  // Holds an entity source and a counter sample, both of which the fixes would change. A case left
  // alone is therefore refused for its damage and not for want of work.
  const Bytes good =
      EncodeDatagram(Datagram({FlowSample(SourceIdWord(2, 9), 1, 1000), InterfaceCounterSample(1, 9)}));
  auto cut = [&](std::size_t n) {
    return Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
  };
  Bytes trailing = good;
  // One whole 4-byte word, so the length stays aligned and only the sample count shows that it
  // does not belong.
  trailing.insert(trailing.end(), 4, 0);
  Bytes moreSamples = good;
  // The sample count is the last word of the 28-byte header; the datagram really has two samples.
  SetU32(moreSamples, 24, 3);
  Bytes moreRecords = good;
  // The record count is 36 bytes into the first sample, type and length words included; the sample
  // has one record.
  SetU32(moreRecords, 28 + 36, 2);
  Bytes version4 = good;
  SetU32(version4, 0, 4);
  Bytes agentType3 = good;
  SetU32(agentType3, 4, 3);
  Bytes hugeCount = good;
  // A count this large must end in a refusal as well, so it cannot be used as a size before the
  // bytes are there.
  SetU32(hugeCount, 24, 0xFFFFFFFF);
  const struct {
    const char* name;
    Bytes bytes;
    LeftAlone reason;
  } cases[] = {
      {"empty", {}, LeftAlone::NotDecodable},
      {"cut in the header", cut(20), LeftAlone::NotDecodable},
      {"cut in a record", cut(good.size() - 100), LeftAlone::NotDecodable},
      {"bytes after the last sample", trailing, LeftAlone::NotDecodable},
      {"a sample count too high", moreSamples, LeftAlone::NotDecodable},
      {"a record count too high", moreRecords, LeftAlone::NotDecodable},
      {"a sample count of 2^32-1", hugeCount, LeftAlone::NotDecodable},
      {"version 4", version4, LeftAlone::NotVersion5},
      {"agent address type 3", agentType3, LeftAlone::UnknownAgentType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With every fix on, no case can stay unchanged merely because its fix was off.
    Rewriter rewriter(Fixes(kAll));
    Rewritten r = RewriteOnce(rewriter, c.bytes);
    EXPECT_FALSE(r.result.changed);
    EXPECT_EQ(r.result.reason, c.reason);
  }
}

// Names are applied in order to a default set. A mapping turns AgentMap on by itself, so agent-map
// is refused as a name.
TEST(Rewriter, ParseFixesTakesNamesAddingToTheSoundDefaultsAndRefusesAmbiguousAgentMaps) {
  std::string error;
  auto set = relay::ParseFixes({}, {}, error);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->mask, relay::kSoundFixes);
  set = relay::ParseFixes({"source-as-ifindex", "strip-outer-tag"}, {"2001:db8::1=192.0.2.1"}, error);
  ASSERT_TRUE(set);
  // Two names were given and one mapping; drop-harmless comes from the defaults.
  EXPECT_EQ(set->mask, kAll);
  // The name none clears the defaults, and names after it add to the empty set.
  set = relay::ParseFixes({"none", "strip-outer-tag"}, {}, error);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->mask, Bit(Fix::StripOuterTag));
  set = relay::ParseFixes({"no-drop-harmless"}, {}, error);
  ASSERT_TRUE(set);
  // Taking drop-harmless out leaves nothing, so it is the one fix on by default.
  EXPECT_EQ(set->mask, 0u);

  const struct {
    std::vector<std::string> fixes, map;
    const char* error;
  } bad[] = {
      {{"renumber"},
       {},
       "unknown fix 'renumber': choose from drop-harmless, source-as-ifindex, strip-outer-tag"},
      {{"agent-map"}, {}, "unknown fix 'agent-map'"},
      {{}, {"2001:db8::1"}, "--agent-map '2001:db8::1' needs an IPv6 agent address, '=' and an IPv4 address"},
      {{}, {"192.0.2.1=2001:db8::1"}, "--agent-map '192.0.2.1=2001:db8::1' needs"},
      {{},
       {"2001:db8::1=192.0.2.1", "2001:db8::2=192.0.2.1"},
       "--agent-map maps two IPv6 agents to 192.0.2.1"},
      {{},
       {"2001:db8::1=192.0.2.1", "2001:db8::1=192.0.2.2"},
       "--agent-map maps the agent 2001:db8::1 twice"},
  };
  for (const auto& b : bad) {
    // Keeps the message of the previous case from satisfying this one.
    error.clear();
    EXPECT_FALSE(relay::ParseFixes(b.fixes, b.map, error));
    // A result of 0 means that the message starts with the expected text; what follows is free.
    EXPECT_EQ(error.rfind(b.error, 0), 0u) << error;
  }
}

/// Each fix alone and all together, as a relay run would apply them.
std::vector<FixSet> FixSetsToTry() {
  std::vector<FixSet> sets;
  // Follows the relay's own list, so a new fix is tried alone here without a change to this
  // function.
  for (std::size_t i = 0; i < relay::kFixCount; ++i) sets.push_back(Fixes(Bit(relay::FixAt(i))));
  sets.push_back(Fixes(kAll));
  return sets;
}

TEST(RewriterProperty, EverySendProfileDecodesToItsInputTreeWithOnlyTheNamedChanges) {
  for (const sflowgen::Profile& profile : sflowgen::Profiles()) {
    // The rewriter works on sFlow datagrams, so NetFlow profiles have nothing to test.
    if (profile.netflow) continue;
    for (const FixSet& fixes : FixSetsToTry()) {
      SCOPED_TRACE(std::string(profile.name) + " with fixes " + std::to_string(fixes.mask));
      // One rewriter for all 200 datagrams, so collisions with sources seen earlier can arise as
      // in a real run. The checks are those inside RewriteOnce.
      Rewriter rewriter(fixes);
      sflowgen::ProfileGenerator generator(profile, 200);
      for (int i = 0; i < 200; ++i) RewriteOnce(rewriter, generator.Next().payload);
      // Generated datagrams are well formed, so one that doesn't decode points to the decoder or
      // the generator.
      EXPECT_EQ(rewriter.Counts().LeftAloneBy(LeftAlone::NotDecodable), 0u);
    }
  }
}

TEST(RewriterProperty, EverySharedCaptureDecodesToItsInputTreeWithOnlyTheNamedChanges) {
  const std::filesystem::path root(DRAVIK_SHARED_TESTDATA);
  // The captures may be absent on a machine, which skips the test instead of failing it.
  if (!std::filesystem::exists(root)) GTEST_SKIP() << "no shared captures at " << root;
  std::uint64_t changed = 0, datagrams = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".pcap" && ext != ".pcapng") continue;
    for (const FixSet& fixes : FixSetsToTry()) {
      SCOPED_TRACE(entry.path().filename().string() + " with fixes " + std::to_string(fixes.mask));
      // Opened again for each fix set, because reading uses the packets up.
      reception::CaptureReader reader(entry.path().string());
      Rewriter rewriter(fixes);
      reception::CapturedPacket packet;
      while (reader.Next(packet)) {
        auto d = reception::Decapsulate(reader.Link(), packet.data, packet.captured, packet.wireLength, 6343);
        // Packets that hold no whole datagram for port 6343 are passed over and are not part of
        // the counts below.
        if (d.kind != reception::PacketKind::Datagram) continue;
        RewriteOnce(rewriter, Bytes(d.payload, d.payload + d.payloadSize));
      }
      changed += rewriter.Counts().changed;
      // Summed over all files and fix sets, so one captured datagram counts once for each set.
      datagrams += rewriter.Counts().datagrams;
    }
  }
  // The captures hold counter samples, entity sources and QinQ frames: the property was exercised.
  EXPECT_GT(datagrams, 100u);
  // At least a tenth of the rewrites must have changed something, or the property would hold
  // merely because the rewriter did nothing.
  EXPECT_GT(changed, datagrams / 10);
}

}  // namespace
}  // namespace dravik::test
