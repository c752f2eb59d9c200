/*
 * Turns packet, sample and datagram descriptions into network-order bytes by appending each field
 * to a growing vector. A packet becomes a full Ethernet frame, which is cut to the sampled prefix
 * and wrapped in a record; records are encoded into samples and samples into a datagram. Each
 * level encodes its body first, so the length written before it is the real one unless an override
 * replaces it. The NetFlow and IPFIX builders at the end take the same packet descriptions but
 * write them as flow records. No state is kept between calls, so equal input gives equal bytes.
 */
#include "sflowgen/SFlowBuilder.h"

#include <algorithm>
#include <utility>

namespace dravik::sflowgen {

namespace {

// Both the frame and the decoded Ethernet record use these two addresses, so records made from one
// packet agree with each other.
constexpr std::array<std::uint8_t, 6> kDestinationMac{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr std::array<std::uint8_t, 6> kSourceMac{0x00, 0x66, 0x77, 0x88, 0x99, 0xAA};

// The high word goes first, which keeps the eight bytes in network order; the second cast keeps
// just the low 32 bits.
void PutU64(Bytes& b, std::uint64_t v) {
  PutU32(b, static_cast<std::uint32_t>(v >> 32));
  PutU32(b, static_cast<std::uint32_t>(v));
}

template <std::size_t N>
void PutArray(Bytes& b, const std::array<std::uint8_t, N>& a) {
  b.insert(b.end(), a.begin(), a.end());
}

/// A MAC address as sFlow carries it: six bytes padded to eight.
void PutMac(Bytes& b, const std::array<std::uint8_t, 6>& mac) {
  PutArray(b, mac);
  PutU16(b, 0);
}

constexpr std::uint8_t kProtocolIcmp = 1;
constexpr std::uint8_t kProtocolTcp = 6;
constexpr std::uint8_t kProtocolUdp = 17;
// These sizes must match what EthernetFrame writes for each protocol, because the payload length
// and the final frame size are computed from them.
constexpr std::size_t kTcpHeaderBytes = 20;
constexpr std::size_t kUdpHeaderBytes = 8;
constexpr std::size_t kIcmpEchoHeaderBytes = 8;
constexpr std::size_t kIpv6HeaderBytes = 40;
constexpr std::size_t kMinimumFrameBytes = 60;  // without the frame check sequence
// Added to reported frame lengths only; the check sequence itself is not among the frame bytes.
constexpr std::uint32_t kFrameCheckBytes = 4;

std::size_t EthernetHeaderBytes(const PacketSpec& p) {
  // Two addresses and the type make 14 bytes, and each tag adds 4, so a frame with two tags has a
  // 22-byte header.
  return 14u + 4u * static_cast<std::size_t>(p.vlanTags);
}

std::size_t IpHeaderBytes(const PacketSpec& p) {
  // The IPv4 header is never counted as shorter than 20 bytes: 5 words give 20, 6 give 24, and a
  // smaller word count still gives 20.
  return p.ipVersion == 6 ? kIpv6HeaderBytes
                          : std::max<std::size_t>(20, 4u * std::size_t{p.headerLengthWords});
}

std::size_t TransportHeaderBytes(const PacketSpec& p) {
  switch (p.protocol) {
    case kProtocolTcp:
      return kTcpHeaderBytes;
    case kProtocolUdp:
      return kUdpHeaderBytes;
    case kProtocolIcmp:
      return kIcmpEchoHeaderBytes;
    default:
      return 4;  // the port bytes
  }
}

/// The IP packet's length on the wire (IPv6: its 40-byte header included).
std::size_t IpPacketBytes(const PacketSpec& p) {
  // The lower bound leaves room for both headers when totalLength is too small, so later
  // subtractions cannot go below zero. A TCP packet with totalLength 30 counts as 20 + 20 = 40
  // bytes.
  return std::max<std::size_t>(p.totalLength, IpHeaderBytes(p) + TransportHeaderBytes(p));
}

/// The frame's length on the wire, padded to the Ethernet minimum, without the check sequence.
std::size_t WireFrameBytes(const PacketSpec& p) {
  // The default packet gives 14 + 1500 = 1514 bytes, while an untagged UDP packet of 28 bytes
  // gives 42 and is raised to 60.
  return std::max(kMinimumFrameBytes, EthernetHeaderBytes(p) + IpPacketBytes(p));
}

/// The one's complement sum of 16-bit words, an odd last byte padded with zero.
std::uint32_t AddWords(std::uint32_t sum, const std::uint8_t* data, std::size_t size) {
  // Carries collect in the upper half of the 32-bit sum and are folded in later. A sum may be
  // built over several calls as long as every piece but the last has an even size, since an odd
  // piece is padded at its end.
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += std::uint32_t{data[i]} << 8 | data[i + 1];
  if (size % 2) sum += std::uint32_t{data[size - 1]} << 8;
  return sum;
}

std::uint16_t FoldChecksum(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // Folding repeats because adding the carry can carry again: 0x2FFFE becomes 0x10000, then 1, and
  // the complement is 0xFFFE.
  return static_cast<std::uint16_t>(~sum);
}

// Overwrites two bytes that must already exist; it is used for fields whose value is known only
// after later bytes are written.
void SetU16(Bytes& b, std::size_t off, std::uint16_t v) {
  b[off] = static_cast<std::uint8_t>(v >> 8);
  b[off + 1] = static_cast<std::uint8_t>(v);
}

/// Appends what the application sent: a TLS application-data record to port 443 (as HTTPS
/// carries), else bytes that look encrypted.
void PutApplicationData(Bytes& f, const PacketSpec& p, std::size_t size) {
  const std::size_t start = f.size();
  f.resize(start + size);
  // The filler depends only on position and source port, so frames are reproducible. As 167 is
  // odd, the low byte runs through all 256 values before it repeats.
  for (std::size_t i = 0; i < size; ++i) f[start + i] = static_cast<std::uint8_t>(i * 167 + p.sourcePort);
  if (p.protocol == kProtocolTcp && p.destinationPort == 443 && size >= 5) {
    // The five-byte record header replaces the first filler bytes rather than adding to them, so
    // the payload size stays as asked. With 1460 bytes of data the record length is 1455.
    f[start] = 0x17;      // application data
    f[start + 1] = 0x03;  // TLS 1.2 record version
    f[start + 2] = 0x03;
    SetU16(f, start + 3, static_cast<std::uint16_t>(size - 5));
  }
}

/// Seeds for TCP sequence numbers: fixed per connection, so the same flow always looks the same.
std::uint32_t ConnectionSeed(const PacketSpec& p) {
  // The multiplication wraps modulo 2^32 and is done before the exclusive or, so the last source
  // address byte changes only the low 8 bits.
  return (std::uint32_t{p.sourcePort} << 16 | p.destinationPort) * 2654435761u ^ p.source[3];
}

}  // namespace

PacketSpec AsIpv6(PacketSpec p) {
  // EthernetFrame reads the IP version and the type separately, so both have to change together.
  // totalLength is kept: 1500 now means a 40-byte header and 1460 bytes of payload.
  p.ipVersion = 6;
  p.etherType = kEtherTypeIpv6;
  return p;
}

PacketSpec AsQinQ(PacketSpec p) {
  p.vlanTags = 2;
  // Only the first tag takes this type; the second is written as an ordinary VLAN tag, and
  // etherType still names what follows both.
  p.outerTagType = kEtherTypeQinQ;
  return p;
}

// Writes headers from the outside in, then the payload, then the transport checksum, and pads
// last. Each checksum field is written as zero and filled in once the bytes it covers are present.
Bytes EthernetFrame(const PacketSpec& p) {
  Bytes f;
  f.reserve(WireFrameBytes(p));
  PutArray(f, kDestinationMac);
  PutArray(f, kSourceMac);
  for (int i = 0; i < p.vlanTags; ++i) {
    PutU16(f, i == 0 ? p.outerTagType : kEtherTypeVlan);
    // The tags carry VLAN 100 and 101 from the outside in, with priority 0.
    PutU16(f, static_cast<std::uint16_t>(100 + i));  // TCI: VLAN id
  }
  PutU16(f, p.etherType);

  // Tags shift the IP header, so its checksum is placed relative to this offset.
  const std::size_t ipStart = f.size();
  const std::size_t ipBytes = IpPacketBytes(p);
  // Transport header and data together: 1480 bytes for a default IPv4 packet of 1500, 1460 over
  // IPv6.
  const std::size_t transportBytes = ipBytes - IpHeaderBytes(p);
  // The pseudo-header sum the TCP and UDP checksums start from.
  std::uint32_t pseudo = 0;
  if (p.ipVersion == 6) {
    PutU32(f, 0x60000000);  // version 6, no traffic class or flow label
    PutU16(f, static_cast<std::uint16_t>(transportBytes));
    PutU8(f, p.protocol);  // next header: no extension headers
    PutU8(f, 64);          // hop limit
    PutArray(f, p.source6);
    PutArray(f, p.destination6);
    pseudo = AddWords(pseudo, p.source6.data(), p.source6.size());
    pseudo = AddWords(pseudo, p.destination6.data(), p.destination6.size());
  } else {
    // Version 4 sits in the high nibble and the header length in words in the low one, giving 0x45
    // for the usual 20 bytes.
    PutU8(f, static_cast<std::uint8_t>(0x40 | (p.headerLengthWords & 0x0F)));
    PutU8(f, 0);  // DSCP/ECN
    PutU16(f, p.totalLength);
    PutU16(f, static_cast<std::uint16_t>(ConnectionSeed(p)));  // identification
    PutU16(f, 0x4000);                                         // don't fragment
    PutU8(f, 64);                                              // TTL
    PutU8(f, p.protocol);
    PutU16(f, 0);  // header checksum, set below
    PutArray(f, p.source);
    PutArray(f, p.destination);
    // Adds one zero word for each word beyond the fixed five. This has to come before the
    // checksum, which covers the options too.
    for (int i = 5; i < p.headerLengthWords; ++i) PutU32(f, 0);
    SetU16(f, ipStart + 10, FoldChecksum(AddWords(0, f.data() + ipStart, f.size() - ipStart)));
    pseudo = AddWords(pseudo, p.source.data(), p.source.size());
    pseudo = AddWords(pseudo, p.destination.data(), p.destination.size());
  }
  // Protocol and transport length complete the pseudo-header. They can be added as plain numbers
  // because the carries are folded at the end.
  pseudo += std::uint32_t{p.protocol} + static_cast<std::uint32_t>(transportBytes);

  const std::size_t transportStart = f.size();
  // Zero can stand for "none" because the Ethernet header always comes first, so no transport
  // field can be at offset 0.
  std::size_t checksumAt = 0;  // where the transport checksum goes in f; 0: it has none
  switch (p.protocol) {
    case kProtocolTcp: {
      const std::uint32_t seed = ConnectionSeed(p);
      // A segment that is only a header is sent as a bare ACK; anything longer gets PSH as well.
      const bool data = transportBytes > kTcpHeaderBytes;
      PutU16(f, p.sourcePort);
      PutU16(f, p.destinationPort);
      PutU32(f, seed);                // sequence number
      PutU32(f, seed * 2246822519u);  // acknowledgment number
      PutU8(f, 5 << 4);               // data offset: 5 words, no options
      PutU8(f, data ? 0x18 : 0x10);   // PSH+ACK with data, else ACK: an established connection
      PutU16(f, 502);                 // window
      checksumAt = f.size();
      PutU16(f, 0);
      PutU16(f, 0);  // urgent pointer
      break;
    }
    case kProtocolUdp:
      PutU16(f, p.sourcePort);
      PutU16(f, p.destinationPort);
      // The UDP length counts its own 8-byte header as well as the data.
      PutU16(f, static_cast<std::uint16_t>(transportBytes));
      checksumAt = f.size();
      PutU16(f, 0);
      break;
    case kProtocolIcmp:
      PutU8(f, 8);  // echo request, code 0
      PutU8(f, 0);
      checksumAt = f.size();
      PutU16(f, 0);
      PutU16(f, p.sourcePort);       // identifier
      PutU16(f, p.destinationPort);  // sequence number
      break;
    default:
      PutU16(f, p.sourcePort);
      PutU16(f, p.destinationPort);
      break;
  }
  // Fills what is left after the transport header: for the default TCP packet 1480 - 20 = 1460
  // bytes. The lower bound in IpPacketBytes keeps this from going negative.
  PutApplicationData(f, p, transportBytes - (f.size() - transportStart));
  if (checksumAt != 0) {
    // ICMP sums its message only; TCP and UDP add the pseudo-header.
    const std::uint32_t start = p.protocol == kProtocolIcmp ? 0 : pseudo;
    std::uint16_t checksum =
        FoldChecksum(AddWords(start, f.data() + transportStart, f.size() - transportStart));
    // In one's complement arithmetic 0xFFFF also stands for zero, so a receiver's check still
    // comes out right.
    if (checksum == 0 && p.protocol == kProtocolUdp) checksum = 0xFFFF;  // 0 would mean "no checksum"
    SetU16(f, checksumAt, checksum);
  }
  // Padding comes after the checksum because it belongs to Ethernet and not to the IP packet. The
  // bytes written so far equal the unpadded length, so this can only extend the frame.
  f.resize(WireFrameBytes(p), 0);  // Ethernet padding after a short packet
  return f;
}

SampledFrame SampleFrame(const PacketSpec& p) {
  SampledFrame s;
  s.header = EthernetFrame(p);
  // The length has to be taken before the cut, or it would report the sampled size. A default
  // packet gives 1518 here and a 128-byte header; a 60-byte frame is kept whole and reports 64.
  s.frameLength = static_cast<std::uint32_t>(s.header.size()) + kFrameCheckBytes;
  if (s.header.size() > p.headerBytes) s.header.resize(p.headerBytes);
  return s;
}

RecordSpec RawHeaderRecord(const PacketSpec& p) {
  SampledFrame s = SampleFrame(p);
  RecordSpec r{kRecordRawHeader, std::move(s.header), {}};
  // Passing the length on is needed because EncodeRecord would otherwise derive it from the cut
  // header.
  r.frameLength = s.frameLength;
  return r;
}

RecordSpec EthernetDataRecord(const PacketSpec& p) {
  RecordSpec r{kRecordEthernetData, {}, {}};
  PutU32(r.header, static_cast<std::uint32_t>(WireFrameBytes(p)) + kFrameCheckBytes);
  // The source address comes first here, the reverse of the order in the frame itself.
  PutMac(r.header, kSourceMac);
  PutMac(r.header, kDestinationMac);
  PutU32(r.header, p.etherType);
  return r;
}

RecordSpec Ipv4DataRecord(const PacketSpec& p) {
  RecordSpec r{kRecordIpv4Data, {}, {}};
  PutU32(r.header, p.totalLength);
  PutU32(r.header, p.protocol);
  PutArray(r.header, p.source);
  PutArray(r.header, p.destination);
  PutU32(r.header, p.sourcePort);
  PutU32(r.header, p.destinationPort);
  // These flags are the same for any TCP packet, whereas the built frame leaves out PSH when it
  // has no data.
  PutU32(r.header, p.protocol == 6 ? 0x18 : 0);  // TCP flags: ACK PSH
  PutU32(r.header, 0);                           // type of service
  return r;
}

RecordSpec Ipv6DataRecord(const PacketSpec& p) {
  RecordSpec r{kRecordIpv6Data, {}, {}};
  PutU32(r.header, p.totalLength);
  PutU32(r.header, p.protocol);
  PutArray(r.header, p.source6);
  PutArray(r.header, p.destination6);
  PutU32(r.header, p.sourcePort);
  PutU32(r.header, p.destinationPort);
  PutU32(r.header, p.protocol == 6 ? 0x18 : 0);
  PutU32(r.header, 0);  // priority
  return r;
}

RecordSpec ExtendedSwitchRecord(std::uint32_t sourceVlan, std::uint32_t destinationVlan,
                                std::uint32_t sourcePriority, std::uint32_t destinationPriority) {
  RecordSpec r{kRecordExtendedSwitch, {}, {}};
  // On the wire each VLAN is followed by its priority, unlike the parameter order, which groups
  // the two VLANs.
  PutU32(r.header, sourceVlan);
  PutU32(r.header, sourcePriority);
  PutU32(r.header, destinationVlan);
  PutU32(r.header, destinationPriority);
  return r;
}

RecordSpec ExtendedRouterRecord(Ipv4Address nextHop, std::uint32_t sourceMask,
                                std::uint32_t destinationMask) {
  RecordSpec r{kRecordExtendedRouter, {}, {}};
  PutU32(r.header, 1);  // next hop address type: IPv4
  PutArray(r.header, nextHop);
  PutU32(r.header, sourceMask);
  PutU32(r.header, destinationMask);
  return r;
}

Bytes EncodeRecord(const RecordSpec& r) {
  Bytes body;
  if (r.format == kRecordRawHeader) {
    PutU32(body, r.headerProtocol);
    // An agent strips the frame check sequence before it copies the header.
    PutU32(body, r.frameLength.value_or(static_cast<std::uint32_t>(r.header.size()) + kFrameCheckBytes));
    PutU32(body, kFrameCheckBytes);  // stripped
    // This is the size before padding, while the record length further down includes the zero
    // bytes that align the body to 4. A 62-byte header gives 16 + 62 = 78 bytes, padded to 80,
    // with 62 stored here.
    PutU32(body, static_cast<std::uint32_t>(r.header.size()));
    PutBytes(body, r.header);
    while (body.size() % 4) body.push_back(0);
  } else {
    // Other formats are sent exactly as built, with no alignment added, so a body set by hand must
    // bring its own padding.
    body = r.header;
  }
  Bytes out;
  PutU32(out, r.format);
  // An override changes only this field; the body keeps its real size, which is how a record with
  // a wrong length is made.
  PutU32(out, r.lengthOverride.value_or(static_cast<std::uint32_t>(body.size())));
  PutBytes(out, body);
  return out;
}

// The body has a fixed layout, so fields without an argument are still written as zeros; leaving
// one out would shift all that follow.
CounterRecordSpec GenericInterfaceCounters(std::uint32_t ifIndex, std::uint64_t inOctets,
                                           std::uint32_t inPackets, std::uint64_t outOctets,
                                           std::uint32_t outPackets) {
  CounterRecordSpec c{kCountersGenericInterface, {}};
  PutU32(c.body, ifIndex);
  PutU32(c.body, 6);               // ifType: ethernetCsmacd
  PutU64(c.body, 10'000'000'000);  // ifSpeed: 10 Gbit/s
  PutU32(c.body, 1);               // full duplex
  // Bit 0 is the administrative status and bit 1 the operational status, so 3 sets both.
  PutU32(c.body, 3);               // admin and operational status up
  PutU64(c.body, inOctets);
  PutU32(c.body, inPackets);
  for (int i = 0; i < 5; ++i) PutU32(c.body, 0);  // multicast, broadcast, discards, errors, unknown
  PutU64(c.body, outOctets);
  PutU32(c.body, outPackets);
  for (int i = 0; i < 5; ++i) PutU32(c.body, 0);  // multicast, broadcast, discards, errors, promiscuous
  return c;
}

CounterRecordSpec EthernetCounters() {
  CounterRecordSpec c{kCountersEthernet, {}};
  for (int i = 0; i < 13; ++i) PutU32(c.body, 0);
  return c;
}

SampleSpec InterfaceCounterSample(std::uint32_t sequence, std::uint32_t ifIndex, bool expanded) {
  SampleSpec s;
  s.format = expanded ? kExpandedCounterSample : kCounterSample;
  s.sequence = sequence;
  // The source is stored in both the compact and the split form, so EncodeSample finds the right
  // fields whichever format was chosen.
  s.sourceId = SourceIdWord(kSourceIdIfIndex, ifIndex);
  s.sourceIdType = kSourceIdIfIndex;
  s.sourceIdIndex = ifIndex;
  // Counters that grow with the sequence, as a busy port's do.
  s.counters.push_back(GenericInterfaceCounters(ifIndex, 1'500'000ull * sequence, 1000 * sequence,
                                                900'000ull * sequence, 800 * sequence));
  s.counters.push_back(EthernetCounters());
  return s;
}

Bytes EncodeSample(const SampleSpec& s) {
  Bytes body;
  // A counter format without counters fails this test and the next one, so it reaches the last
  // branch and sends its prepared body.
  if ((s.format == kCounterSample || s.format == kExpandedCounterSample) && !s.counters.empty()) {
    PutU32(body, s.sequence);
    if (s.format == kCounterSample) {
      PutU32(body, s.sourceId);
    } else {
      PutU32(body, s.sourceIdType);
      PutU32(body, s.sourceIdIndex);
    }
    // The override changes the announced count but not the records that follow, so the two can be
    // made to disagree.
    PutU32(body, s.recordCountOverride.value_or(static_cast<std::uint32_t>(s.counters.size())));
    for (const auto& c : s.counters) {
      PutU32(body, c.format);
      PutU32(body, static_cast<std::uint32_t>(c.body.size()));
      PutBytes(body, c.body);
    }
  } else if (s.format == kFlowSample || s.format == kExpandedFlowSample) {
    PutU32(body, s.sequence);
    if (s.format == 1) {
      PutU32(body, s.sourceId);
    } else {
      PutU32(body, s.sourceIdType);
      PutU32(body, s.sourceIdIndex);
    }
    PutU32(body, s.samplingRate);
    PutU32(body, s.pool);
    PutU32(body, s.drops);
    if (s.format == 1) {
      PutU32(body, s.input);
      PutU32(body, s.output);
    } else {
      // The expanded form writes each interface as a format and a value, and format 0 means the
      // value is an interface index. The compact form uses one word for each.
      PutU32(body, 0);
      PutU32(body, s.input);
      PutU32(body, 0);
      PutU32(body, s.output);
    }
    PutU32(body, s.recordCountOverride.value_or(static_cast<std::uint32_t>(s.records.size())));
    // Records are encoded with their own overrides, yet the sample length is taken from the bytes
    // they really produce.
    for (const auto& r : s.records) PutBytes(body, EncodeRecord(r));
  } else {
    body = s.body;
  }
  Bytes out;
  PutU32(out, s.format);
  // The length leaves out the eight bytes of the format and length fields themselves.
  PutU32(out, s.lengthOverride.value_or(static_cast<std::uint32_t>(body.size())));
  PutBytes(out, body);
  return out;
}

Bytes EncodeDatagram(const DatagramSpec& d) {
  Bytes out;
  PutU32(out, d.version);
  PutU32(out, d.agentType);
  // The type decides how many address bytes follow, 4 or 16, so the part before the samples is 28
  // or 40 bytes long.
  if (d.agentType == 1) {
    for (auto v : d.agent) PutU8(out, v);
  } else {
    PutArray(out, d.agent6);
  }
  PutU32(out, d.subAgent);
  PutU32(out, d.sequence);
  PutU32(out, d.uptime);
  PutU32(out, d.sampleCountOverride.value_or(static_cast<std::uint32_t>(d.samples.size())));
  for (const auto& s : d.samples) PutBytes(out, EncodeSample(s));
  return out;
}

DatagramSpec RealisticDatagram(std::uint32_t seq, std::uint32_t pool) {
  DatagramSpec d;
  d.sequence = seq;
  for (int i = 0; i < 7; ++i) {
    PacketSpec p;
    // Even numbers are TCP to port 443 and odd ones UDP to port 53. Frames 0, 3 and 6 are tagged,
    // so both protocols appear with and without a tag.
    p.protocol = (i % 2) ? 17 : 6;
    p.vlanTags = (i % 3 == 0) ? 1 : 0;
    // The last byte keeps the low 8 bits of seq, so addresses repeat after 256 datagrams.
    p.source = {10, 0, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(seq)};
    p.sourcePort = static_cast<std::uint16_t>(40000 + i);
    p.destinationPort = (i % 2) ? 53 : 443;
    // Lengths run from 64 to 1264 bytes in steps of 200. Even the smallest holds its headers, and
    // the larger frames are cut at the default 128 bytes.
    p.totalLength = static_cast<std::uint16_t>(64 + 200 * i);
    SampleSpec s;
    // All seven samples share this number but each has its own source id, so every source counts
    // separately.
    s.sequence = seq;
    s.sourceId = static_cast<std::uint32_t>(i + 1);
    // The pool grows with the sequence: at the default 1000, sequence 3 gives 3000, in step with
    // the default sampling rate of one in 1000.
    s.pool = pool * seq;
    s.input = static_cast<std::uint32_t>(i + 1);
    s.output = 7;
    s.records.push_back(RawHeaderRecord(p));
    d.samples.push_back(s);
  }
  return d;
}

namespace {

// The fields every NetFlow v9 and IPFIX record carries here, as (information element, width).
constexpr std::array<std::pair<std::uint16_t, std::uint16_t>, 7> kExportFields{{
    {8, 4},   // source IPv4 address
    {12, 4},  // destination IPv4 address
    {7, 2},   // source transport port
    {11, 2},  // destination transport port
    {4, 1},   // protocol
    {1, 4},   // octets
    {2, 4},   // packets
}};
// Data sets use the template's number as their set id, and numbers below 256 are reserved for
// other kinds of set.
constexpr std::uint16_t kTemplateId = 256;

Bytes ExportTemplate() {
  Bytes t;
  PutU16(t, kTemplateId);
  // The field count comes from the table, but ExportRecords writes its fields by hand. A change to
  // the table needs the same change there, in the same order and widths, or a collector will
  // misread the data.
  PutU16(t, static_cast<std::uint16_t>(kExportFields.size()));
  for (auto [element, width] : kExportFields) {
    PutU16(t, element);
    PutU16(t, width);
  }
  return t;
}

Bytes ExportRecords(const FlowExportSpec& spec) {
  Bytes data;
  for (const PacketSpec& p : spec.flows) {
    // Each record takes 4 + 4 + 2 + 2 + 1 + 4 + 4 = 21 bytes, and records follow each other
    // without padding.
    PutArray(data, p.source);
    PutArray(data, p.destination);
    PutU16(data, p.sourcePort);
    PutU16(data, p.destinationPort);
    PutU8(data, p.protocol);
    PutU32(data, p.totalLength);
    PutU32(data, 1);
  }
  return data;
}

/// A NetFlow v9 flowset or IPFIX set: id, length including these four bytes, body padded to 4.
void PutSet(Bytes& out, std::uint16_t id, Bytes body) {
  while ((body.size() + 4) % 4) body.push_back(0);
  PutU16(out, id);
  // The stored length includes the padding. One 21-byte record makes 25 bytes with the set header,
  // so three zeros bring it to 28; a remainder that short cannot be taken for another record.
  PutU16(out, static_cast<std::uint16_t>(body.size() + 4));
  PutBytes(out, body);
}

}  // namespace

Bytes NetflowV5Datagram(const FlowExportSpec& spec) {
  Bytes out;
  PutU16(out, 5);
  // The 24-byte header is followed by one fixed 48-byte record per flow. No template describes the
  // layout, so unused fields must still be written.
  PutU16(out, static_cast<std::uint16_t>(spec.flows.size()));
  PutU32(out, spec.uptimeMs);
  PutU32(out, spec.unixSeconds);
  PutU32(out, 0);  // nanoseconds
  PutU32(out, spec.sequence);
  PutU8(out, 0);   // engine type
  PutU8(out, 0);   // engine id
  PutU16(out, 0);  // sampling interval: not sampled
  for (const PacketSpec& p : spec.flows) {
    PutArray(out, p.source);
    PutArray(out, p.destination);
    PutU32(out, 0);  // next hop
    PutU16(out, 3);  // input interface
    PutU16(out, 7);  // output interface
    PutU32(out, 1);  // packets
    PutU32(out, p.totalLength);
    // The flow is shown as one second long, from 122456 to 123456 by default. The subtraction is
    // unsigned, so uptimeMs needs to be at least 1000.
    PutU32(out, spec.uptimeMs - 1000);  // first
    PutU32(out, spec.uptimeMs);         // last
    PutU16(out, p.sourcePort);
    PutU16(out, p.destinationPort);
    PutU8(out, 0);
    PutU8(out, p.protocol == 6 ? 0x18 : 0);
    PutU8(out, p.protocol);
    PutU8(out, 0);   // type of service
    PutU16(out, 0);  // source AS
    PutU16(out, 0);  // destination AS
    // Source and destination prefix lengths, in bits.
    PutU8(out, 24);
    PutU8(out, 24);
    PutU16(out, 0);
  }
  return out;
}

Bytes NetflowV9Datagram(const FlowExportSpec& spec) {
  Bytes out;
  PutU16(out, 9);
  // Version 9 counts records, not flowsets, and the template is one of them: three flows with a
  // template give 4.
  PutU16(out, static_cast<std::uint16_t>(spec.flows.size() + (spec.withTemplate ? 1 : 0)));
  PutU32(out, spec.uptimeMs);
  PutU32(out, spec.unixSeconds);
  PutU32(out, spec.sequence);
  PutU32(out, spec.sourceId);
  // Flowset id 0 marks templates in version 9. The template goes first so that a collector can
  // decode the data after it.
  if (spec.withTemplate) PutSet(out, 0, ExportTemplate());
  // With no flows the data flowset is left out entirely instead of being sent with an empty body.
  if (!spec.flows.empty()) PutSet(out, kTemplateId, ExportRecords(spec));
  return out;
}

Bytes IpfixMessage(const FlowExportSpec& spec) {
  Bytes out;
  PutU16(out, 10);
  PutU16(out, 0);  // message length, set below
  PutU32(out, spec.unixSeconds);
  PutU32(out, spec.sequence);
  PutU32(out, spec.sourceId);
  // IPFIX marks template sets with id 2; the template and data bodies are the same as in version
  // 9.
  if (spec.withTemplate) PutSet(out, 2, ExportTemplate());
  if (!spec.flows.empty()) PutSet(out, kTemplateId, ExportRecords(spec));
  // The total is known only after the sets are added, and it includes the 16-byte header. One flow
  // with its template gives 16 + 36 + 28 = 80 bytes.
  out[2] = static_cast<std::uint8_t>(out.size() >> 8);
  out[3] = static_cast<std::uint8_t>(out.size());
  return out;
}

}  // namespace dravik::sflowgen
