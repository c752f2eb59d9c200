#pragma once

// Crafts sFlow version 5 datagrams field by field. Every length and count is filled in from the
// parts given unless a caller overrides it to build a malformed shape.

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

/// An Ethernet frame carrying an IPv4 packet with a TCP or UDP port prefix.
struct PacketSpec {
  std::array<std::uint8_t, 4> source{10, 1, 2, 3};
  std::array<std::uint8_t, 4> destination{10, 4, 5, 6};
  std::uint16_t sourcePort = 51000;
  std::uint16_t destinationPort = 80;
  std::uint8_t protocol = 6;
  std::uint16_t totalLength = 1500;
  int vlanTags = 0;                    // 802.1Q tags (0x8100) before the type
  std::uint16_t etherType = 0x0800;    // type after the tags
  std::uint8_t headerLengthWords = 5;  // IPv4 IHL nibble; options are zero bytes
  std::size_t payloadBytes = 20;       // bytes after the 4 port bytes (a realistic sampled header)
};

Bytes EthernetFrame(const PacketSpec& p);

/// A flow record; format 1 (raw packet header) wraps a sampled frame.
struct RecordSpec {
  std::uint32_t format = 1;
  Bytes header;                                 // the sampled frame (format 1) or the record body (others)
  std::optional<std::uint32_t> lengthOverride;  // the record length field, if not the real one
};

RecordSpec RawHeaderRecord(const PacketSpec& p);
Bytes EncodeRecord(const RecordSpec& r);

/// A flow sample (format 1) or, with expanded set, an expanded flow sample (format 3).
struct SampleSpec {
  std::uint32_t format = 1;  // 1, 3, or anything else (then body is used as is)
  std::uint32_t sequence = 1;
  std::uint32_t sourceId = 3;       // format 1: the whole source id word
  std::uint32_t sourceIdType = 0;   // format 3
  std::uint32_t sourceIdIndex = 3;  // format 3
  std::uint32_t samplingRate = 1000;
  std::uint32_t pool = 0;
  std::uint32_t drops = 0;
  std::uint32_t input = 3;
  std::uint32_t output = 7;
  std::vector<RecordSpec> records;
  std::optional<std::uint32_t> recordCountOverride;
  std::optional<std::uint32_t> lengthOverride;
  Bytes body;  // for other formats
};

Bytes EncodeSample(const SampleSpec& s);

/// A whole datagram. With agentType other than 1 the agent address is 16 bytes (IPv6).
struct DatagramSpec {
  std::uint32_t version = 5;
  std::uint32_t agentType = 1;
  std::array<std::uint8_t, 4> agent{192, 0, 2, 1};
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

}  // namespace dravik::sflowgen
