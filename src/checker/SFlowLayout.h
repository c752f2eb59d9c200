#pragma once

#include <cstdint>

// Byte offsets and type numbers of the sFlow version 5 fields the checker reads.
namespace dravik::sflow {

inline constexpr std::uint32_t kVersion5 = 5;
inline constexpr std::uint32_t kAgentAddressIPv4 = 1;
inline constexpr std::uint32_t kAgentAddressIPv6 = 2;
inline constexpr std::uint32_t kFlowSampleFormat = 1;
inline constexpr std::uint32_t kCounterSampleFormat = 2;
inline constexpr std::uint32_t kExpandedFlowSampleFormat = 3;
inline constexpr std::uint32_t kExpandedCounterSampleFormat = 4;
inline constexpr std::uint32_t kRawPacketHeaderFormat = 1;
inline constexpr std::uint32_t kHeaderProtocolEthernet = 1;
inline constexpr std::uint32_t kSourceIdTypeIfIndex = 0;
inline constexpr int kSourceIdTypeShift = 24;  // a flow sample's source id word: type in the top 8 bits
inline constexpr std::uint32_t kMaxSlot = 0xFFFF;
inline constexpr std::uint16_t kEtherTypeVlan = 0x8100;
inline constexpr std::uint16_t kEtherTypeIPv4 = 0x0800;
// Tag types seen as the outer tag of a doubly tagged (QinQ) frame: 802.1ad and two older ones.
inline constexpr std::uint16_t kEtherTypeServiceTag = 0x88A8;
inline constexpr std::uint16_t kEtherTypeQinQLegacy = 0x9100;
inline constexpr std::uint32_t kHeaderProtocolIPv4 = 11;
inline constexpr std::uint32_t kHeaderProtocolIPv6 = 12;
inline constexpr std::uint32_t kHeaderProtocolMpls = 13;
inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint8_t kProtocolUdp = 17;

// Datagram header (IPv4 agent).
inline constexpr std::uint64_t kDgVersion = 0;
inline constexpr std::uint64_t kDgAgentAddressType = 4;
inline constexpr std::uint64_t kDgAgentAddress = 8;  // then sub-agent, sequence number, uptime
inline constexpr std::uint64_t kDgSampleCount = 24;
inline constexpr std::uint64_t kDgFirstSample = 28;
// With an IPv6 agent the header is 12 bytes longer.
inline constexpr std::uint64_t kDgIPv6AgentExtra = 12;

// Sample and flow record headers: format word, then the length of what follows the 8 bytes.
inline constexpr std::uint64_t kHdrFormat = 0;
inline constexpr std::uint64_t kHdrLength = 4;
inline constexpr std::uint64_t kHdrSize = 8;

// Flow sample (format 1).
inline constexpr std::uint64_t kFsSequence = 8;
inline constexpr std::uint64_t kFsSourceId = 12;
inline constexpr std::uint64_t kFsSamplingRate = 16;
inline constexpr std::uint64_t kFsPool = 20;
inline constexpr std::uint64_t kFsDrops = 24;
inline constexpr std::uint64_t kFsInput = 28;
inline constexpr std::uint64_t kFsOutput = 32;
inline constexpr std::uint64_t kFsRecordCount = 36;
inline constexpr std::uint64_t kFsFirstRecord = 40;

// Expanded flow sample (format 3).
inline constexpr std::uint64_t kEfsSequence = 8;
inline constexpr std::uint64_t kEfsSourceIdType = 12;
inline constexpr std::uint64_t kEfsSourceIdIndex = 16;
inline constexpr std::uint64_t kEfsSamplingRate = 20;
inline constexpr std::uint64_t kEfsPool = 24;
inline constexpr std::uint64_t kEfsDrops = 28;
inline constexpr std::uint64_t kEfsInputValue = 36;
inline constexpr std::uint64_t kEfsOutputValue = 44;
inline constexpr std::uint64_t kEfsRecordCount = 48;
inline constexpr std::uint64_t kEfsFirstRecord = 52;

// Counter sample (format 2): sequence, then the source id word; expanded (format 4): sequence,
// source id type, source id index.
inline constexpr std::uint64_t kCsSequence = 8;
inline constexpr std::uint64_t kCsSourceId = 12;
inline constexpr std::uint64_t kEcsSourceIdType = 12;
inline constexpr std::uint64_t kEcsSourceIdIndex = 16;

// Datagram header with an IPv6 agent: the address is 16 bytes, 12 more than an IPv4 one.
inline constexpr std::uint64_t kIPv4AgentSize = 4;
inline constexpr std::uint64_t kIPv6AgentSize = 16;

// Raw packet header record: the sampled Ethernet frame starts 24 bytes into the record.
inline constexpr std::uint64_t kRawHeaderProtocol = 8;
inline constexpr std::uint64_t kRawFrameLength = 12;
inline constexpr std::uint64_t kRawStripped = 16;
inline constexpr std::uint64_t kRawHeaderLength = 20;
inline constexpr std::uint64_t kRawFrameStart = 24;
inline constexpr std::uint64_t kEthType = 12;
inline constexpr std::uint64_t kEthVlanTagSize = 4;
inline constexpr std::uint64_t kEthPayload = 14;

// IPv4 header; the transport header is always taken to start 20 bytes in (options ignored).
inline constexpr std::uint64_t kIpTotalLength = 2;
inline constexpr std::uint64_t kIpProtocol = 9;
inline constexpr std::uint64_t kIpSource = 12;
inline constexpr std::uint64_t kIpDestination = 16;
inline constexpr std::uint64_t kIpSourcePort = 20;
inline constexpr std::uint64_t kIpDestinationPort = 22;

/// Rule 5's test: strictly greater, unsigned, with no allowance for wrap-around.
constexpr bool IsAscending(std::uint32_t sequence, std::uint32_t last) { return sequence > last; }

}  // namespace dravik::sflow
