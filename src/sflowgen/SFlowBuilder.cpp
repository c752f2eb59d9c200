#include "sflowgen/SFlowBuilder.h"

namespace dravik::sflowgen {

Bytes EthernetFrame(const PacketSpec& p) {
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

RecordSpec RawHeaderRecord(const PacketSpec& p) { return RecordSpec{1, EthernetFrame(p), {}}; }

Bytes EncodeRecord(const RecordSpec& r) {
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

Bytes EncodeSample(const SampleSpec& s) {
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

Bytes EncodeDatagram(const DatagramSpec& d) {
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

DatagramSpec RealisticDatagram(std::uint32_t seq, std::uint32_t pool) {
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

}  // namespace dravik::sflowgen
