// The builder's datagrams are well-formed sFlow (every length and count lines up, every record has
// the size the standard gives it), the sampled frames are whole packets cut as an agent cuts them,
// and the checker reads each shape as the fault it stands for.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sflowgen/SFlowBuilder.h"
#include "testsupport/CheckerHarness.h"

namespace dravik::test {
namespace {

using Lines = std::vector<std::string>;

/// An independent walk of an encoded datagram by its own lengths: fails the test where a length
/// or count does not line up, and lists what it found.
struct Walk {
  // The format word of each sample, in datagram order.
  std::vector<std::uint32_t> sampleFormats;
  // Records of all samples in one flat list. Flow and counter records number their formats
  // separately, so format 1 with 144 bytes is a raw header while format 1 with 88 bytes is generic
  // counters.
  std::vector<std::pair<std::uint32_t, std::size_t>> records;  // (format, body length), flow and counter
};

// Reads a big-endian word. A read past the end fails the test but returns 0 instead of stopping,
// so a truncated datagram is reported without reading outside the buffer.
std::uint32_t U32(const Bytes& b, std::size_t off) {
  EXPECT_LE(off + 4, b.size()) << "read past the end at " << off;
  if (off + 4 > b.size()) return 0;
  return std::uint32_t{b[off]} << 24 | std::uint32_t{b[off + 1]} << 16 | std::uint32_t{b[off + 2]} << 8 |
         b[off + 3];
}

// Steps through the datagram using only the lengths and counts written in it, so a wrong one shows
// up as a mismatch at a record, sample or datagram end. The checks sit inside the walk, so calling
// it and dropping the result is still a test.
Walk WalkDatagram(const Bytes& d) {
  Walk w;
  std::size_t off = 4;
  std::uint32_t agentType = U32(d, off);
  // Skips the address type, the address, and three words (sub-agent id, sequence number, uptime)
  // to reach the sample count. With an IPv4 agent that is 4 + 4 + 4 + 12 = offset 24, with an IPv6
  // agent 36.
  off += 4 + (agentType == 1 ? 4 : 16) + 12;
  std::uint32_t samples = U32(d, off);
  off += 4;
  for (std::uint32_t i = 0; i < samples; ++i) {
    std::uint32_t format = U32(d, off);
    // The length word does not count itself or the format word, hence the 8.
    std::size_t end = off + 8 + U32(d, off + 4);
    w.sampleFormats.push_back(format);
    // The record count follows the fixed fields, whose size depends on the format: seven words in
    // a flow sample, two in a counter sample, ten in an expanded flow sample and three in an
    // expanded counter sample. Any other format is walked as the last of these.
    std::size_t count = off + 8 + (format == 1 ? 28 : format == 2 ? 8 : format == 3 ? 40 : 12);
    std::uint32_t records = U32(d, count);
    std::size_t r = count + 4;
    for (std::uint32_t k = 0; k < records; ++k) {
      std::uint32_t length = U32(d, r + 4);
      w.records.push_back({U32(d, r), length});
      EXPECT_EQ(length % 4, 0u) << "record bodies are padded to 4 bytes";
      r += 8 + length;
    }
    EXPECT_EQ(r, end) << "sample " << i << ": its records fill its length exactly";
    // Moves on by the declared length, not by where the records ended, so one bad sample does not
    // shift the reading of the next.
    off = end;
  }
  EXPECT_EQ(off, d.size()) << "the samples fill the datagram exactly";
  return w;
}

TEST(SFlowBuilder, EveryRecordAndSampleHasItsStandardSizeAndTheLengthsLineUp) {
  PacketSpec tcp;
  DatagramSpec d;
  d.agentType = 2;
  d.agent6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The sample already holds a raw header record, so the two pushed below come second and third in
  // the expected list.
  SampleSpec flow = FlowSample(SourceIdWord(kSourceIdVlan, 100), 1, 1000, AsQinQ(tcp));
  flow.records.push_back(ExtendedSwitchRecord(100, 200));
  flow.records.push_back(ExtendedRouterRecord({10, 0, 0, 1}, 24, 16));
  SampleSpec expanded = ExpandedSample(7, 1, 1000, AsIpv6(tcp));
  // Replaces the records, so each of the four flow data formats appears once, in the order 1, 2,
  // 3, 4.
  expanded.records = {RawHeaderRecord(AsIpv6(tcp)), EthernetDataRecord(tcp), Ipv4DataRecord(tcp),
                      Ipv6DataRecord(AsIpv6(tcp))};
  d.samples = {flow, expanded, InterfaceCounterSample(5, 3), InterfaceCounterSample(6, 3, true)};
  const Bytes bytes = EncodeDatagram(d);

  Walk w = WalkDatagram(bytes);
  EXPECT_EQ(w.sampleFormats, (std::vector<std::uint32_t>{1, 3, 2, 4}));
  // Raw headers: 16 bytes of fields plus the 1,514-byte frame cut at the agent's 128-byte header size.
  std::vector<std::pair<std::uint32_t, std::size_t>> expected{
      {1, 16 + 128}, {1001, 16}, {1002, 16}, {1, 16 + 128}, {2, 24}, {3, 32},
      {4, 56},       {1, 88},    {2, 52},    {1, 88},       {2, 52}};
  EXPECT_EQ(w.records, expected);
  // The IPv6 agent address sits where the IPv4 one would, 16 bytes long.
  EXPECT_EQ(U32(bytes, 4), 2u);
  // The address takes bytes 8 to 23: its first word is read here and its last, holding the final
  // 1, at 8 + 12 = 20.
  EXPECT_EQ(U32(bytes, 8), 0x20010db8u);
  EXPECT_EQ(U32(bytes, 20), 1u);
}

// Reads encoded samples at fixed offsets. The compact one has its source id at 12, its record
// count at 16 and its first record body at 28. The expanded one splits the source id into two
// words, which moves everything after it 4 bytes on, to a body at 32.
TEST(SFlowBuilder, CountersGrowWithTheSequenceAndCarryTheirSource) {
  Bytes one = EncodeSample(InterfaceCounterSample(1, 12));
  Bytes two = EncodeSample(InterfaceCounterSample(2, 12, true));
  EXPECT_EQ(U32(one, 0), 2u);
  EXPECT_EQ(U32(one, 12), 12u) << "compact source id: ifIndex 12";
  EXPECT_EQ(U32(one, 28), 12u) << "generic counters: ifIndex";
  EXPECT_EQ(U32(two, 0), 4u);
  EXPECT_EQ(U32(two, 12), 0u) << "expanded: source id type";
  EXPECT_EQ(U32(two, 16), 12u) << "expanded: source id index";
  // ifInOctets (64-bit, after index, type, speed, direction and status) doubles from sequence 1 to 2.
  EXPECT_EQ(U32(one, 28 + 24 + 4), 1'500'000u);
  // The added 4 picks the low word of the 64-bit counter, as these values fit in 32 bits.
  EXPECT_EQ(U32(two, 32 + 24 + 4), 3'000'000u);
}

// Reads a big-endian 16-bit value without a bounds check, so callers must have made sure of the
// size first.
std::uint16_t U16(const Bytes& b, std::size_t off) {
  return static_cast<std::uint16_t>(b[off] << 8 | b[off + 1]);
}

/// The one's complement sum over [begin, end) plus start, folded: 0xFFFF when a checksum inside verifies.
std::uint16_t OnesSum(const Bytes& b, std::size_t begin, std::size_t end, std::uint32_t start = 0) {
  // Wide enough to gather carries for a whole packet: 750 words of at most 0xFFFF stay far below
  // 32 bits. Folding has to repeat because it can carry again: 0x1FFFF gives 0x10000, then 1.
  std::uint32_t sum = start;
  // A last odd byte counts as the high half of a word whose low half is zero.
  for (std::size_t i = begin; i < end; i += 2) sum += i + 1 < end ? U16(b, i) : std::uint32_t{b[i]} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// The name also becomes part of the test name, so it must stay unique after its punctuation turns
// into underscores.
struct FrameCase {
  const char* name;
  PacketSpec packet;
};

// Each case reaches a different branch of the frame test: header version, tag count, transport
// protocol, padding, or the payload of port 443.
std::vector<FrameCase> FrameCases() {
  PacketSpec tcp;  // 1500 bytes of TCP to port 80
  PacketSpec udp;
  udp.protocol = 17;
  udp.destinationPort = 53;
  udp.totalLength = 333;  // odd: the checksum pads the last byte
  PacketSpec bareAck = tcp;
  bareAck.totalLength = 40;  // no data: padded to the Ethernet minimum
  PacketSpec icmp = tcp;
  icmp.protocol = 1;
  icmp.totalLength = 84;
  PacketSpec vlanUdp = udp;
  vlanUdp.vlanTags = 1;
  PacketSpec https = tcp;
  https.destinationPort = 443;
  https.totalLength = 777;
  return {{"TCP over IPv4", tcp},
          {"UDP with an odd length", udp},
          {"bare TCP ACK", bareAck},
          {"ICMP echo request", icmp},
          {"UDP behind a VLAN tag", vlanUdp},
          {"TCP over IPv6", AsIpv6(tcp)},
          {"UDP in QinQ", AsQinQ(udp)},
          {"TLS over TCP", https}};
}

class BuilderFrames : public ::testing::TestWithParam<FrameCase> {};

// Recomputes every offset from the spec and checks the frame against it, then checks that the raw
// header record carries the start of that same frame.
TEST_P(BuilderFrames, AreWholePacketsWithTheirLengthsAndChecksumsRight) {
  const PacketSpec& p = GetParam().packet;
  const Bytes f = EthernetFrame(p);
  // Each VLAN tag pushes the IP header 4 bytes on: 14 untagged, 18 with one tag, 22 for QinQ.
  const std::size_t ip = 14 + 4 * static_cast<std::size_t>(p.vlanTags);
  const bool v6 = p.ipVersion == 6;
  const std::size_t ipBytes = p.totalLength;
  // Fatal on a mismatch, because the reads below index the frame unchecked. The bare ACK shows the
  // minimum: 14 + 40 = 54 bytes, padded to 60.
  ASSERT_EQ(f.size(), std::max<std::size_t>(60, ip + ipBytes)) << "the frame holds the whole packet";
  std::size_t l4 = ip + 20;
  std::uint32_t pseudo = 0;
  if (v6) {
    l4 = ip + 40;
    // IPv6 leaves its own 40-byte header out of the length field, while totalLength in the spec
    // includes it.
    EXPECT_EQ(U16(f, ip + 4), ipBytes - 40) << "payload length";
    // The pseudo-header starts with both addresses: 32 bytes here, 8 bytes in the IPv4 branch.
    pseudo = OnesSum(f, ip + 8, ip + 40);
  } else {
    EXPECT_EQ(U16(f, ip + 2), ipBytes) << "total length";
    EXPECT_EQ(OnesSum(f, ip, ip + 20), 0xFFFF) << "IPv4 header checksum";
    pseudo = OnesSum(f, ip + 12, ip + 20);
  }
  // Counted from the IP length and not the frame size, so Ethernet padding stays out: 20 bytes for
  // the bare ACK, not 26.
  const std::size_t l4Bytes = ip + ipBytes - l4;
  // Protocol and transport length complete the pseudo-header that the TCP and UDP checksums cover.
  pseudo += p.protocol + static_cast<std::uint32_t>(l4Bytes);
  if (p.protocol == 6) {
    EXPECT_EQ(f[l4 + 12] >> 4, 5) << "data offset";
    EXPECT_EQ(f[l4 + 13], l4Bytes > 20 ? 0x18 : 0x10) << "PSH+ACK with data, ACK without";
    EXPECT_EQ(OnesSum(f, l4, ip + ipBytes, pseudo), 0xFFFF) << "TCP checksum";
  } else if (p.protocol == 17) {
    EXPECT_EQ(U16(f, l4 + 4), l4Bytes) << "UDP length";
    // Needed beside the sum below: zero means no checksum was computed, yet in one's complement it
    // can verify just as 0xFFFF does.
    EXPECT_NE(U16(f, l4 + 6), 0) << "a UDP checksum is set";
    EXPECT_EQ(OnesSum(f, l4, ip + ipBytes, pseudo), 0xFFFF) << "UDP checksum";
  } else {
    EXPECT_EQ(f[l4], 8) << "echo request";
    // ICMP over IPv4 has no pseudo-header, so the sum starts from zero.
    EXPECT_EQ(OnesSum(f, l4, ip + ipBytes), 0xFFFF) << "ICMP checksum";
  }
  if (p.destinationPort == 443) {
    EXPECT_EQ(f[l4 + 20], 0x17) << "a TLS application data record";
    // The record's length field leaves out the 20-byte TCP header and the 5-byte record header:
    // for 777 bytes of IP, 757 - 20 - 5 = 732.
    EXPECT_EQ(U16(f, l4 + 23), l4Bytes - 20 - 5) << "that fills the segment";
  }

  // The agent's record: the frame cut at its header size, the length on the wire with the check sequence.
  const Bytes record = EncodeRecord(RawHeaderRecord(p));
  // The encoded record begins with format, length and header protocol, so the frame length is at
  // 12 and the header bytes start at 24. A 1,514-byte frame is reported as 1,518.
  EXPECT_EQ(U32(record, 12), f.size() + 4) << "frame length";
  EXPECT_EQ(U32(record, 16), 4u) << "stripped";
  const std::size_t header = std::min<std::size_t>(128, f.size());
  ASSERT_EQ(U32(record, 20), header) << "header length";
  EXPECT_TRUE(std::equal(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(header), record.begin() + 24));
}

// GoogleTest accepts only letters, digits and underscores in these names, so the generator
// replaces everything else.
INSTANTIATE_TEST_SUITE_P(All, BuilderFrames, ::testing::ValuesIn(FrameCases()), [](const auto& info) {
  std::string name;
  for (char ch : std::string(info.param.name))
    name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

// One datagram with the debug lines and counters the checker must produce for it.
struct ShapeCase {
  const char* name;
  DatagramSpec datagram;
  Lines debug;
  Counts counts;
};

// The start shared by the debug lines of datagrams with an IPv4 agent; its last field is the agent
// address type.
const std::string kDg = "14:22:05,192.0.2.7,1";

// In the shapes the checker turns down, the last debug line ends with the value that sets the
// shape apart, such as the sample format, source id, EtherType or record format.
std::vector<ShapeCase> ShapeCases() {
  PacketSpec tcp;
  std::vector<ShapeCase> cases;
  cases.push_back(
      {"counter sample", Datagram({InterfaceCounterSample(1, 3)}), {kDg + ",2"}, {1, 0, 0, 0, 0, 0, 0}});
  cases.push_back({"expanded counter sample",
                   Datagram({InterfaceCounterSample(1, 3, true)}),
                   {kDg + ",4"},
                   {1, 0, 0, 0, 0, 0, 0}});
  // The type fills the top byte of the source id and the index the rest: type 1 with index 10
  // gives 0100000A.
  cases.push_back({"VLAN source id (type 1)",
                   Datagram({FlowSample(SourceIdWord(kSourceIdVlan, 10), 1, 1000)}),
                   {kDg + ",1,,0100000A"},
                   {1, 1, 0, 0, 0, 0, 0}});
  cases.push_back({"physical entity source id (type 2)",
                   Datagram({FlowSample(SourceIdWord(kSourceIdPhysicalEntity, 1), 1, 1000)}),
                   {kDg + ",1,,02000001"},
                   {1, 1, 0, 0, 0, 0, 0}});
  cases.push_back({"IPv6 frame",
                   Datagram({FlowSample(3, 1, 1000, AsIpv6(tcp))}),
                   {kDg + ",1,,00000003,1,1000,1,86DD"},
                   {1, 1, 1, 1, 1, 0, 0}});
  cases.push_back({"QinQ frame: service tag outside",
                   Datagram({FlowSample(3, 1, 1000, AsQinQ(tcp))}),
                   {kDg + ",1,,00000003,1,1000,1,88A8"},
                   {1, 1, 1, 1, 1, 0, 0}});
  SampleSpec decodedOnly = FlowSample(3, 1, 1000);
  decodedOnly.records = {Ipv4DataRecord(tcp)};
  cases.push_back({"IPv4 data record only",
                   Datagram({decodedOnly}),
                   {kDg + ",1,,00000003,1,1000,3"},
                   {1, 1, 1, 1, 0, 0, 0}});
  // One sample with two records yields two debug lines, the good record first and the extended
  // switch record after it.
  SampleSpec beside = FlowSample(3, 1, 1000);
  beside.records.push_back(ExtendedSwitchRecord(100, 100));
  cases.push_back({"extended switch beside a raw header",
                   Datagram({beside}),
                   {kDg + ",1,,00000003,1,1000,1,0800,6,3,7,1500", kDg + ",1,,00000003,1,1000,1001"},
                   {1, 1, 1, 2, 1, 1, 1}});
  DatagramSpec agent6 = Datagram({FlowSample(3, 1, 1000)});
  agent6.agentType = 2;
  cases.push_back({"IPv6 agent", agent6, {"14:22:05,192.0.2.7,2"}, {0, 0, 0, 0, 0, 0, 0}});
  return cases;
}

class BuilderShapes : public ::testing::TestWithParam<ShapeCase> {};

// Walks the datagram first, so a malformed encoding is not mistaken for the checker's reading of
// the shape.
TEST_P(BuilderShapes, TheCheckerReadsTheShapeAsItsFault) {
  const ShapeCase& c = GetParam();
  WalkDatagram(EncodeDatagram(c.datagram));
  CheckerHarness h;
  h.Send(c.datagram);
  EXPECT_EQ(h.Debug(), c.debug);
  ASSERT_EQ(h.checker.Infos().size(), 1u);
  EXPECT_EQ(CountsOf(h.LastInfo()), c.counts);
}

INSTANTIATE_TEST_SUITE_P(All, BuilderShapes, ::testing::ValuesIn(ShapeCases()), [](const auto& info) {
  std::string name;
  for (char ch : std::string(info.param.name))
    name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

TEST(SFlowBuilder, NetflowAndIpfixHeadersHaveTheirVersionCountAndLengths) {
  FlowExportSpec spec;
  spec.sequence = 77;
  spec.flows = {PacketSpec{}, PacketSpec{}, PacketSpec{}};

  Bytes v5 = NetflowV5Datagram(spec);
  EXPECT_EQ(U16(v5, 0), 5);
  EXPECT_EQ(U16(v5, 2), 3);
  // A 24-byte header and 48 bytes per flow: 168 bytes for three.
  EXPECT_EQ(v5.size(), 24u + 3 * 48);
  EXPECT_EQ(U32(v5, 16), 77u);

  for (bool ipfix : {false, true}) {
    SCOPED_TRACE(ipfix ? "IPFIX" : "NetFlow v9");
    Bytes m = ipfix ? IpfixMessage(spec) : NetflowV9Datagram(spec);
    const std::size_t header = ipfix ? 16 : 20;
    EXPECT_EQ(U16(m, 0), ipfix ? 10 : 9);
    if (ipfix) {
      EXPECT_EQ(U16(m, 2), m.size()) << "IPFIX carries its message length";
    } else {
      EXPECT_EQ(U16(m, 2), 4) << "v9 counts the template and the three data records";
    }
    // Template set, then a data set for template 256 of three 21-byte records padded to 4.
    std::size_t off = header;
    // The template set has id 0 in NetFlow v9 and 2 in IPFIX.
    EXPECT_EQ(U16(m, off), ipfix ? 2 : 0);
    // Set header, template header, then seven fields of 4 bytes each: 36 bytes.
    EXPECT_EQ(U16(m, off + 2), 4u + 4 + 7 * 4);
    off += U16(m, off + 2);
    EXPECT_EQ(U16(m, off), 256);
    // Three records take 63 bytes, padded to 64, after the 4-byte set header. The data set must
    // then end exactly at the message end.
    EXPECT_EQ(U16(m, off + 2), 4u + 64);
    EXPECT_EQ(off + U16(m, off + 2), m.size());
  }
}

TEST(SFlowBuilder, NetflowSentToTheSflowPortFailsTheVersionRule) {
  // These formats start with a 16-bit version where sFlow has a 32-bit one. A NetFlow v5 header
  // therefore reads as 5 << 16 plus its count, at least 327,680, and cannot pass for sFlow version
  // 5.
  for (const Bytes& m : {NetflowV5Datagram({}), NetflowV9Datagram({}), IpfixMessage({})}) {
    // A new harness for each message keeps the count of infos at one.
    CheckerHarness h;
    h.Send(m);
    ASSERT_EQ(h.checker.Infos().size(), 1u);
    EXPECT_FALSE(h.LastInfo().VersionOk);
    EXPECT_EQ(h.Debug(), Lines{"14:22:05"});
  }
}

}  // namespace
}  // namespace dravik::test
