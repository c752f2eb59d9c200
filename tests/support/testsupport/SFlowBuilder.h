#pragma once

// Crafts sFlow version 5 datagrams field by field, for tests, benchmarks and sample captures.
// Every length and count is filled in from the parts given unless a test overrides it to build a
// malformed shape.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace dravik::test {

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

inline Bytes EthernetFrame(const PacketSpec& p) {
  Bytes f;
  for (std::uint8_t v : {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00, 0x66, 0x77, 0x88, 0x99, 0xAA}) PutU8(f, v);
  for (int i = 0; i < p.vlanTags; ++i) {
    PutU16(f, 0x8100);
    PutU16(f, static_cast<std::uint16_t>(100 + i));  // TCI: VLAN id
  }
  PutU16(f, p.etherType);
  PutU8(f, static_cast<std::uint8_t>(0x40 | (p.headerLengthWords & 0x0F)));
  PutU8(f, 0);  // DSCP/ECN
  PutU16(f, p.totalLength);
  PutU16(f, 0x1234);  // identification
  PutU16(f, 0x4000);  // don't fragment
  PutU8(f, 64);       // TTL
  PutU8(f, p.protocol);
  PutU16(f, 0);  // checksum, not checked
  for (auto v : p.source) PutU8(f, v);
  for (auto v : p.destination) PutU8(f, v);
  for (int i = 5; i < p.headerLengthWords; ++i) PutU32(f, 0);
  PutU16(f, p.sourcePort);
  PutU16(f, p.destinationPort);
  for (std::size_t i = 0; i < p.payloadBytes; ++i) PutU8(f, static_cast<std::uint8_t>(i));
  return f;
}

/// A flow record; format 1 (raw packet header) wraps a sampled frame.
struct RecordSpec {
  std::uint32_t format = 1;
  Bytes header;                                 // the sampled frame (format 1) or the record body (others)
  std::optional<std::uint32_t> lengthOverride;  // the record length field, if not the real one
};

inline RecordSpec RawHeaderRecord(const PacketSpec& p) { return RecordSpec{1, EthernetFrame(p), {}}; }

inline Bytes EncodeRecord(const RecordSpec& r) {
  Bytes body;
  if (r.format == 1) {
    PutU32(body, 1);                                                // header protocol: Ethernet
    PutU32(body, static_cast<std::uint32_t>(r.header.size() + 4));  // frame length incl. FCS
    PutU32(body, 4);                                                // stripped
    PutU32(body, static_cast<std::uint32_t>(r.header.size()));
    PutBytes(body, r.header);
    while (body.size() % 4) body.push_back(0);
  } else {
    body = r.header;
  }
  Bytes out;
  PutU32(out, r.format);
  PutU32(out, r.lengthOverride.value_or(static_cast<std::uint32_t>(body.size())));
  PutBytes(out, body);
  return out;
}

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

inline Bytes EncodeSample(const SampleSpec& s) {
  Bytes body;
  if (s.format == 1 || s.format == 3) {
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
      PutU32(body, 0);
      PutU32(body, s.input);
      PutU32(body, 0);
      PutU32(body, s.output);
    }
    PutU32(body, s.recordCountOverride.value_or(static_cast<std::uint32_t>(s.records.size())));
    for (const auto& r : s.records) PutBytes(body, EncodeRecord(r));
  } else {
    body = s.body;
  }
  Bytes out;
  PutU32(out, s.format);
  PutU32(out, s.lengthOverride.value_or(static_cast<std::uint32_t>(body.size())));
  PutBytes(out, body);
  return out;
}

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

inline Bytes EncodeDatagram(const DatagramSpec& d) {
  Bytes out;
  PutU32(out, d.version);
  PutU32(out, d.agentType);
  if (d.agentType == 1) {
    for (auto v : d.agent) PutU8(out, v);
  } else {
    for (int i = 0; i < 16; ++i) PutU8(out, static_cast<std::uint8_t>(i));
  }
  PutU32(out, d.subAgent);
  PutU32(out, d.sequence);
  PutU32(out, d.uptime);
  PutU32(out, d.sampleCountOverride.value_or(static_cast<std::uint32_t>(d.samples.size())));
  for (const auto& s : d.samples) PutBytes(out, EncodeSample(s));
  return out;
}

/// A realistic datagram: 7 flow samples, one raw packet header record each, TCP and UDP,
/// every third frame VLAN-tagged; about 1,400 bytes. seq is the first sample sequence number.
inline DatagramSpec RealisticDatagram(std::uint32_t seq, std::uint32_t pool = 1000) {
  DatagramSpec d;
  d.sequence = seq;
  for (int i = 0; i < 7; ++i) {
    PacketSpec p;
    p.protocol = (i % 2) ? 17 : 6;
    p.vlanTags = (i % 3 == 0) ? 1 : 0;
    p.source = {10, 0, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(seq)};
    p.sourcePort = static_cast<std::uint16_t>(40000 + i);
    p.destinationPort = (i % 2) ? 53 : 443;
    p.totalLength = static_cast<std::uint16_t>(64 + 200 * i);
    p.payloadBytes = 92 - 4 * p.vlanTags;
    SampleSpec s;
    s.sequence = seq;
    s.sourceId = static_cast<std::uint32_t>(i + 1);
    s.pool = pool * seq;
    s.input = static_cast<std::uint32_t>(i + 1);
    s.output = 7;
    s.records.push_back(RawHeaderRecord(p));
    d.samples.push_back(s);
  }
  return d;
}

}  // namespace dravik::test
