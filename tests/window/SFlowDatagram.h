#pragma once

// Crafts sFlow v5 datagrams for the window's tests and the reception benchmark: flow samples with
// raw packet header records of Ethernet/IPv4/TCP or UDP frames, as a switch sends them.

#include <array>
#include <cstdint>
#include <vector>

namespace dravik::windowtest {

using Bytes = std::vector<std::uint8_t>;

inline void PutU16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

inline void PutU32(Bytes& b, std::uint32_t v) {
  PutU16(b, static_cast<std::uint16_t>(v >> 16));
  PutU16(b, static_cast<std::uint16_t>(v));
}

/// One sampled packet.
struct Flow {
  std::array<std::uint8_t, 4> source{10, 1, 2, 3};
  std::array<std::uint8_t, 4> destination{10, 4, 5, 6};
  std::uint16_t sourcePort = 51000;
  std::uint16_t destinationPort = 80;
  std::uint8_t protocol = 6;
  std::uint16_t ipTotalLength = 1500;
};

/// A raw packet header record (format 1) holding the first headerLength bytes of an untagged
/// Ethernet frame carrying the flow's IPv4 packet.
inline Bytes RawHeaderRecord(const Flow& flow, std::uint32_t headerLength = 128) {
  Bytes frame;
  for (int i = 0; i < 6; ++i) frame.push_back(static_cast<std::uint8_t>(0x02 + i));  // destination MAC
  for (int i = 0; i < 6; ++i) frame.push_back(static_cast<std::uint8_t>(0x12 + i));  // source MAC
  PutU16(frame, 0x0800);
  frame.push_back(0x45);
  frame.push_back(0);
  PutU16(frame, flow.ipTotalLength);
  PutU16(frame, 0x1234);  // identification
  PutU16(frame, 0x4000);  // don't fragment
  frame.push_back(64);    // TTL
  frame.push_back(flow.protocol);
  PutU16(frame, 0);  // checksum, not checked
  frame.insert(frame.end(), flow.source.begin(), flow.source.end());
  frame.insert(frame.end(), flow.destination.begin(), flow.destination.end());
  PutU16(frame, flow.sourcePort);
  PutU16(frame, flow.destinationPort);
  while (frame.size() < headerLength) frame.push_back(static_cast<std::uint8_t>(frame.size()));
  frame.resize(headerLength);

  Bytes r;
  PutU32(r, 1);  // raw packet header
  PutU32(r, 16 + headerLength);
  PutU32(r, 1);  // header protocol: Ethernet
  PutU32(r, flow.ipTotalLength + 14u + 4u);  // frame length, with the FCS
  PutU32(r, 4);  // stripped
  PutU32(r, headerLength);
  r.insert(r.end(), frame.begin(), frame.end());
  return r;
}

/// A flow sample (format 1) with the given records.
inline Bytes FlowSample(std::uint32_t sequence, std::uint32_t sourceId, std::uint32_t samplingRate, std::uint32_t pool,
                        std::uint32_t input, std::uint32_t output, const std::vector<Bytes>& records) {
  Bytes body;
  PutU32(body, sequence);
  PutU32(body, sourceId);
  PutU32(body, samplingRate);
  PutU32(body, pool);
  PutU32(body, 0);  // drops
  PutU32(body, input);
  PutU32(body, output);
  PutU32(body, static_cast<std::uint32_t>(records.size()));
  for (const Bytes& rec : records) body.insert(body.end(), rec.begin(), rec.end());
  Bytes s;
  PutU32(s, 1);
  PutU32(s, static_cast<std::uint32_t>(body.size()));
  s.insert(s.end(), body.begin(), body.end());
  return s;
}

/// A datagram with an IPv4 agent (agentType 1) or the given version/agent type.
inline Bytes Datagram(const std::vector<Bytes>& samples, std::uint32_t sequence = 1, std::uint32_t version = 5,
                      std::uint32_t agentType = 1) {
  Bytes d;
  PutU32(d, version);
  PutU32(d, agentType);
  PutU32(d, 0xC0000201);  // agent 192.0.2.1
  PutU32(d, 0);           // sub-agent
  PutU32(d, sequence);
  PutU32(d, 123456);      // uptime
  PutU32(d, static_cast<std::uint32_t>(samples.size()));
  for (const Bytes& s : samples) d.insert(d.end(), s.begin(), s.end());
  return d;
}

/// A typical exporter datagram of about 1400 bytes: seven flow samples of source id `sourceId`,
/// sequence numbers firstSequence..firstSequence+6, each with one TCP or UDP raw header record.
/// Sampling rate 1000; the pool grows by 1000 per sample.
inline Bytes TypicalDatagram(std::uint32_t datagramSequence, std::uint32_t firstSequence, std::uint32_t sourceId = 3) {
  std::vector<Bytes> samples;
  for (std::uint32_t i = 0; i < 7; ++i) {
    const std::uint32_t sequence = firstSequence + i;
    Flow flow;
    flow.source = {10, 1, static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence)};
    flow.sourcePort = static_cast<std::uint16_t>(40000 + sequence % 20000);
    flow.protocol = (sequence % 2) ? 6 : 17;
    flow.destinationPort = flow.protocol == 6 ? 443 : 53;
    flow.ipTotalLength = static_cast<std::uint16_t>(64 + sequence % 1400);
    samples.push_back(FlowSample(sequence, sourceId, 1000, sequence * 1000u, 3, 7, {RawHeaderRecord(flow)}));
  }
  return Datagram(samples, datagramSequence);
}

}  // namespace dravik::windowtest
