#pragma once

// Crafts sFlow version 5 datagrams field by field, and the headers of NetFlow v5/v9 and IPFIX for
// exporters pointed at the wrong collector port. Every length and count is filled in from the parts
// given unless a caller overrides it to build a malformed shape. Defaults give what a well-behaved
// agent sends; each field can be changed to show one fault.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace dravik::sflowgen {

using Bytes = std::vector<std::uint8_t>;

inline void PutU8(Bytes& b, std::uint8_t v) { b.push_back(v); }
inline void PutU16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void PutU32(Bytes& b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void PutBytes(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
inline void SetU32(Bytes& b, std::size_t off, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

using Ipv4Address = std::array<std::uint8_t, 4>;
using Ipv6Address = std::array<std::uint8_t, 16>;

/// Source id types of a sampling source (the top byte of a compact source id word).
inline constexpr std::uint32_t kSourceIdIfIndex = 0;
inline constexpr std::uint32_t kSourceIdVlan = 1;
inline constexpr std::uint32_t kSourceIdPhysicalEntity = 2;
/// The compact source id word of flow and counter samples: type in the top 8 bits, index below.
constexpr std::uint32_t SourceIdWord(std::uint32_t type, std::uint32_t index) {
  return type << 24 | (index & 0xFFFFFF);
}

inline constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
inline constexpr std::uint16_t kEtherTypeIpv6 = 0x86DD;
inline constexpr std::uint16_t kEtherTypeVlan = 0x8100;
inline constexpr std::uint16_t kEtherTypeQinQ = 0x88A8;

/// A packet as it was on the wire, of which an agent samples the first bytes: an Ethernet frame
/// (optionally VLAN-tagged) carrying IPv4 or IPv6 with a TCP segment (ACK, or PSH+ACK with data),
/// a UDP datagram or an ICMP echo request, every length and checksum as a real stack sets them.
/// Other protocols get the four port bytes and a filler payload.
struct PacketSpec {
  std::array<std::uint8_t, 4> source{10, 1, 2, 3};
  std::array<std::uint8_t, 4> destination{10, 4, 5, 6};
  std::uint16_t sourcePort = 51000;
  std::uint16_t destinationPort = 80;
  std::uint8_t protocol = 6;
  std::uint16_t totalLength = 1500;     // IPv4 total length; for IPv6, 40 + the payload length
  int vlanTags = 0;                     // VLAN tags before the type; the first is outerTagType
  std::uint16_t outerTagType = 0x8100;  // 0x88A8 for a service tag (QinQ); inner tags are 0x8100
  std::uint16_t etherType = 0x0800;     // type after the tags
  std::uint8_t headerLengthWords = 5;   // IPv4 IHL nibble; options are end-of-list (zero) bytes
  std::size_t headerBytes = 128;        // the agent's header size: it copies at most this much
  int ipVersion = 4;                    // 6: an IPv6 header (next header = protocol) follows the type
  Ipv6Address source6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  Ipv6Address destination6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20};
};

/// The same flow over IPv6 (type 0x86DD, addresses from source6/destination6).
PacketSpec AsIpv6(PacketSpec p);
/// The same flow behind a service tag 0x88A8 and a customer tag 0x8100 (QinQ).
PacketSpec AsQinQ(PacketSpec p);

/// The whole frame as sent, without its frame check sequence (padded to the 60-byte minimum).
Bytes EthernetFrame(const PacketSpec& p);
/// The frame as an agent samples it: cut at headerBytes, with the length on the wire.
struct SampledFrame {
  Bytes header;
  std::uint32_t frameLength = 0;  // on the wire, with the 4-byte frame check sequence
};
SampledFrame SampleFrame(const PacketSpec& p);

/// Flow record formats (enterprise 0).
inline constexpr std::uint32_t kRecordRawHeader = 1;
inline constexpr std::uint32_t kRecordEthernetData = 2;
inline constexpr std::uint32_t kRecordIpv4Data = 3;
inline constexpr std::uint32_t kRecordIpv6Data = 4;
inline constexpr std::uint32_t kRecordExtendedSwitch = 1001;
inline constexpr std::uint32_t kRecordExtendedRouter = 1002;

/// A flow record; format 1 (raw packet header) wraps a sampled frame.
struct RecordSpec {
  std::uint32_t format = 1;
  Bytes header;                                 // the sampled frame (format 1) or the record body (others)
  std::optional<std::uint32_t> lengthOverride;  // the record length field, if not the real one
  std::uint32_t headerProtocol = 1;             // format 1: 1 Ethernet, 11 IPv4, 12 IPv6
  std::optional<std::uint32_t> frameLength =
      std::nullopt;  // format 1: length on the wire; else the header's + 4
};

RecordSpec RawHeaderRecord(const PacketSpec& p);
/// Decoded-only records, as agents send beside or instead of a raw packet header.
RecordSpec EthernetDataRecord(const PacketSpec& p);
RecordSpec Ipv4DataRecord(const PacketSpec& p);
RecordSpec Ipv6DataRecord(const PacketSpec& p);
RecordSpec ExtendedSwitchRecord(std::uint32_t sourceVlan, std::uint32_t destinationVlan,
                                std::uint32_t sourcePriority = 0, std::uint32_t destinationPriority = 0);
RecordSpec ExtendedRouterRecord(Ipv4Address nextHop, std::uint32_t sourceMask, std::uint32_t destinationMask);
Bytes EncodeRecord(const RecordSpec& r);

/// Counter record formats (enterprise 0).
inline constexpr std::uint32_t kCountersGenericInterface = 1;
inline constexpr std::uint32_t kCountersEthernet = 2;

/// A counter record of a counter sample: format and body as sent.
struct CounterRecordSpec {
  std::uint32_t format = kCountersGenericInterface;
  Bytes body;
};

/// Generic interface counters of one interface (88 bytes), octets and packets as given.
CounterRecordSpec GenericInterfaceCounters(std::uint32_t ifIndex, std::uint64_t inOctets,
                                           std::uint32_t inPackets, std::uint64_t outOctets,
                                           std::uint32_t outPackets);
/// Ethernet interface counters (13 zero error counters, 52 bytes).
CounterRecordSpec EthernetCounters();

/// Sample formats (enterprise 0).
inline constexpr std::uint32_t kFlowSample = 1;
inline constexpr std::uint32_t kCounterSample = 2;
inline constexpr std::uint32_t kExpandedFlowSample = 3;
inline constexpr std::uint32_t kExpandedCounterSample = 4;

/// A flow sample (format 1), an expanded flow sample (3), or, when counters holds at least one
/// record, a counter sample (2) or expanded counter sample (4). Anything else sends body as it is.
struct SampleSpec {
  std::uint32_t format = 1;
  std::uint32_t sequence = 1;
  std::uint32_t sourceId = 3;       // formats 1 and 2: the whole source id word
  std::uint32_t sourceIdType = 0;   // formats 3 and 4
  std::uint32_t sourceIdIndex = 3;  // formats 3 and 4
  std::uint32_t samplingRate = 1000;
  std::uint32_t pool = 0;
  std::uint32_t drops = 0;
  std::uint32_t input = 3;
  std::uint32_t output = 7;
  std::vector<RecordSpec> records;          // formats 1 and 3
  std::vector<CounterRecordSpec> counters;  // formats 2 and 4
  std::optional<std::uint32_t> recordCountOverride;
  std::optional<std::uint32_t> lengthOverride;
  Bytes body;  // for other formats, and counter samples without counters
};

/// A counter sample (format 2) of one interface with generic and Ethernet counters; expanded gives
/// format 4 with the index in sourceIdIndex.
SampleSpec InterfaceCounterSample(std::uint32_t sequence, std::uint32_t ifIndex, bool expanded = false);

Bytes EncodeSample(const SampleSpec& s);

/// A whole datagram. With agentType other than 1 the agent address is the 16 bytes of agent6
/// (type 2 is IPv6).
struct DatagramSpec {
  std::uint32_t version = 5;
  std::uint32_t agentType = 1;
  std::array<std::uint8_t, 4> agent{192, 0, 2, 1};
  Ipv6Address agent6{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  std::uint32_t subAgent = 0;
  std::uint32_t sequence = 1;
  std::uint32_t uptime = 123456;
  std::vector<SampleSpec> samples;
  std::optional<std::uint32_t> sampleCountOverride;
};

Bytes EncodeDatagram(const DatagramSpec& d);

/// A realistic datagram: 7 flow samples, one raw packet header record each, TCP and UDP,
/// every third frame VLAN-tagged; about 1,400 bytes. seq is the first sample sequence number.
DatagramSpec RealisticDatagram(std::uint32_t seq, std::uint32_t pool = 1000);

/// Headers of the other flow export protocols, for exporters configured for NetFlow or IPFIX but
/// pointed at the sFlow port. Each carries one flow record per packet given, with the addresses,
/// ports, protocol and length of the packet.
struct FlowExportSpec {
  std::uint32_t sequence = 1;       // flow sequence (v5), package sequence (v9), IPFIX sequence
  std::uint32_t sourceId = 0;       // v9 source id, IPFIX observation domain
  std::uint32_t uptimeMs = 123456;  // v5 and v9
  std::uint32_t unixSeconds = 1797258125;
  bool withTemplate = true;  // v9 and IPFIX: send the template before the data
  std::vector<PacketSpec> flows{PacketSpec{}};
};

Bytes NetflowV5Datagram(const FlowExportSpec& spec);
Bytes NetflowV9Datagram(const FlowExportSpec& spec);
Bytes IpfixMessage(const FlowExportSpec& spec);

}  // namespace dravik::sflowgen
