#pragma once

// Builds captured packets (link framing, IPv4/IPv6, UDP) and writes them as pcap or pcapng files,
// for the capture tests, the sample-capture generator and the replay benchmark.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sflowgen/SFlowBuilder.h"

namespace dravik::test {

// Tests craft their datagrams with the product's own builder.
using namespace dravik::sflowgen;

/// IPv4 fragment fields: more-fragments flag and offset in 8-byte units.
struct Ipv4Fragment {
  bool more = false;
  std::uint16_t offset = 0;
};

/// An IPv4 packet carrying a UDP datagram. totalLength/udpLength override the real lengths.
inline Bytes UdpOverIPv4(std::array<std::uint8_t, 4> source, std::array<std::uint8_t, 4> destination,
                         std::uint16_t sourcePort, std::uint16_t destinationPort, const Bytes& payload,
                         Ipv4Fragment fragment = {}, std::uint8_t protocol = 17) {
  Bytes p;
  PutU8(p, 0x45);
  PutU8(p, 0);
  PutU16(p, static_cast<std::uint16_t>(20 + 8 + payload.size()));
  PutU16(p, 0x4242);
  PutU16(p, static_cast<std::uint16_t>((fragment.more ? 0x2000 : 0) | (fragment.offset & 0x1FFF)));
  PutU8(p, 64);
  PutU8(p, protocol);
  PutU16(p, 0);
  for (auto v : source) PutU8(p, v);
  for (auto v : destination) PutU8(p, v);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 20; i += 2) sum += std::uint32_t{p[i]} << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  p[10] = static_cast<std::uint8_t>(~sum >> 8);
  p[11] = static_cast<std::uint8_t>(~sum);
  PutU16(p, sourcePort);
  PutU16(p, destinationPort);
  PutU16(p, static_cast<std::uint16_t>(8 + payload.size()));
  PutU16(p, 0);  // no UDP checksum
  PutBytes(p, payload);
  return p;
}

/// An IPv6 packet carrying a UDP datagram, optionally behind extension headers given as
/// (header type, 8-byte-multiple body without the next-header byte) pairs.
struct Ipv6Extension {
  std::uint8_t type;  // 0 hop-by-hop, 43 routing, 44 fragment, 51 authentication, 60 destination options
  Bytes body;         // for 44: the 6 bytes after next header and reserved (offset/flags, id)
};

inline Bytes UdpOverIPv6(std::array<std::uint8_t, 16> source, std::array<std::uint8_t, 16> destination,
                         std::uint16_t sourcePort, std::uint16_t destinationPort, const Bytes& payload,
                         const std::vector<Ipv6Extension>& extensions = {}) {
  Bytes ext;
  for (std::size_t i = 0; i < extensions.size(); ++i) {
    std::uint8_t next = i + 1 < extensions.size() ? extensions[i + 1].type : 17;
    PutU8(ext, next);
    if (extensions[i].type == 44) {
      PutU8(ext, 0);  // reserved
    } else if (extensions[i].type == 51) {
      PutU8(ext, static_cast<std::uint8_t>((extensions[i].body.size() + 2) / 4 - 2));  // 4-byte units
    } else {
      PutU8(ext, static_cast<std::uint8_t>((extensions[i].body.size() + 2) / 8 - 1));
    }
    PutBytes(ext, extensions[i].body);
  }
  Bytes p;
  PutU32(p, 0x60000000);
  PutU16(p, static_cast<std::uint16_t>(ext.size() + 8 + payload.size()));
  PutU8(p, extensions.empty() ? 17 : extensions[0].type);
  PutU8(p, 64);
  for (auto v : source) PutU8(p, v);
  for (auto v : destination) PutU8(p, v);
  PutBytes(p, ext);
  PutU16(p, sourcePort);
  PutU16(p, destinationPort);
  PutU16(p, static_cast<std::uint16_t>(8 + payload.size()));
  PutU16(p, 0);
  PutBytes(p, payload);
  return p;
}

/// An Ethernet II frame around a network packet, with the given VLAN tag types before the type.
inline Bytes WithEthernet(std::uint16_t etherType, const Bytes& packet,
                          const std::vector<std::uint16_t>& vlanTags = {}) {
  Bytes f;
  for (std::uint8_t v : {0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02}) PutU8(f, v);
  for (std::size_t i = 0; i < vlanTags.size(); ++i) {
    PutU16(f, vlanTags[i]);
    PutU16(f, static_cast<std::uint16_t>(10 + i));
  }
  PutU16(f, etherType);
  PutBytes(f, packet);
  return f;
}

/// Linux cooked capture v1: packet type, ARPHRD, address length, 8 address bytes, protocol.
inline Bytes WithLinuxCooked(std::uint16_t protocol, const Bytes& packet) {
  Bytes f;
  PutU16(f, 0);  // sent to us
  PutU16(f, 1);  // ARPHRD_ETHER
  PutU16(f, 6);
  for (int i = 0; i < 8; ++i) PutU8(f, static_cast<std::uint8_t>(i < 6 ? 0x10 + i : 0));
  PutU16(f, protocol);
  PutBytes(f, packet);
  return f;
}

/// Linux cooked capture v2: protocol, reserved, ifindex, ARPHRD, packet type, address length, 8 bytes.
inline Bytes WithLinuxCooked2(std::uint16_t protocol, const Bytes& packet) {
  Bytes f;
  PutU16(f, protocol);
  PutU16(f, 0);
  PutU32(f, 2);
  PutU16(f, 1);
  PutU8(f, 0);
  PutU8(f, 6);
  for (int i = 0; i < 8; ++i) PutU8(f, static_cast<std::uint8_t>(i < 6 ? 0x10 + i : 0));
  PutBytes(f, packet);
  return f;
}

/// BSD loopback: a 4-byte address family, little-endian (as a little-endian host writes it) or big-endian.
inline Bytes WithLoopback(std::uint32_t family, const Bytes& packet, bool bigEndian) {
  Bytes f;
  if (bigEndian) {
    PutU32(f, family);
  } else {
    for (int i = 0; i < 4; ++i) PutU8(f, static_cast<std::uint8_t>(family >> (8 * i)));
  }
  PutBytes(f, packet);
  return f;
}

inline void PutLE16(Bytes& b, std::uint16_t v) {
  PutU8(b, static_cast<std::uint8_t>(v));
  PutU8(b, static_cast<std::uint8_t>(v >> 8));
}
inline void PutLE32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) PutU8(b, static_cast<std::uint8_t>(v >> (8 * i)));
}

/// Writes a classic little-endian pcap file (microsecond timestamps), buffered.
class PcapFileWriter {
 public:
  PcapFileWriter(const std::string& path, std::uint32_t linkType, std::uint32_t snapLength = 262144)
      : m_file(std::fopen(path.c_str(), "wb")) {
    if (!m_file) throw std::runtime_error("cannot create " + path);
    Bytes h;
    PutLE32(h, 0xA1B2C3D4);
    PutLE16(h, 2);
    PutLE16(h, 4);
    PutLE32(h, 0);
    PutLE32(h, 0);
    PutLE32(h, snapLength);
    PutLE32(h, linkType);
    write(h);
  }
  ~PcapFileWriter() {
    if (m_file) std::fclose(m_file);
  }
  PcapFileWriter(const PcapFileWriter&) = delete;
  PcapFileWriter& operator=(const PcapFileWriter&) = delete;

  /// One packet; captured bytes may be fewer than wireLength (0: the same as the bytes given).
  void Write(std::int64_t unixMicros, const Bytes& packet, std::uint32_t wireLength = 0) {
    m_record.clear();
    PutLE32(m_record, static_cast<std::uint32_t>(unixMicros / 1000000));
    PutLE32(m_record, static_cast<std::uint32_t>(unixMicros % 1000000));
    PutLE32(m_record, static_cast<std::uint32_t>(packet.size()));
    PutLE32(m_record, wireLength ? wireLength : static_cast<std::uint32_t>(packet.size()));
    write(m_record);
    write(packet);
  }
  /// Flushes and closes the file; throws when the data could not be written.
  void Close() {
    if (!m_file) return;
    int rc = std::fclose(m_file);
    m_file = nullptr;
    if (rc != 0) throw std::runtime_error("cannot write capture");
  }

 private:
  void write(const Bytes& b) {
    if (std::fwrite(b.data(), 1, b.size(), m_file) != b.size())
      throw std::runtime_error("cannot write capture");
  }
  std::FILE* m_file;
  Bytes m_record;
};

/// A pcapng file in memory: section header, one interface of linkType, enhanced packet blocks.
class PcapngBuilder {
 public:
  /// tsresol: the interface's if_tsresol option (absent: microseconds); tsoffset: its if_tsoffset.
  explicit PcapngBuilder(std::uint16_t linkType, std::optional<std::uint8_t> tsresol = std::nullopt,
                         std::optional<std::int64_t> tsoffset = std::nullopt) {
    Bytes shb;
    PutLE32(shb, 0x1A2B3C4D);  // byte-order magic
    PutLE16(shb, 1);
    PutLE16(shb, 0);
    PutLE32(shb, 0xFFFFFFFF);  // section length unknown
    PutLE32(shb, 0xFFFFFFFF);
    block(0x0A0D0D0A, shb);
    Bytes idb;
    PutLE16(idb, linkType);
    PutLE16(idb, 0);
    PutLE32(idb, 0);  // snap length: none
    if (tsresol) {
      PutLE16(idb, 9);  // if_tsresol
      PutLE16(idb, 1);
      PutU8(idb, *tsresol);
      for (int i = 0; i < 3; ++i) PutU8(idb, 0);
    }
    if (tsoffset) {
      PutLE16(idb, 14);  // if_tsoffset, seconds
      PutLE16(idb, 8);
      PutLE32(idb, static_cast<std::uint32_t>(static_cast<std::uint64_t>(*tsoffset)));
      PutLE32(idb, static_cast<std::uint32_t>(static_cast<std::uint64_t>(*tsoffset) >> 32));
    }
    if (tsresol || tsoffset) PutLE32(idb, 0);  // opt_endofopt
    block(0x00000001, idb);
  }
  /// A packet with microsecond time (with the default resolution).
  void Add(std::int64_t unixMicros, const Bytes& packet) {
    AddRaw(static_cast<std::uint64_t>(unixMicros), packet);
  }
  /// A packet with the raw 64-bit timestamp, in units of the interface's resolution.
  void AddRaw(std::uint64_t ts, const Bytes& packet) {
    Bytes epb;
    PutLE32(epb, 0);  // interface 0
    PutLE32(epb, static_cast<std::uint32_t>(ts >> 32));
    PutLE32(epb, static_cast<std::uint32_t>(ts));
    PutLE32(epb, static_cast<std::uint32_t>(packet.size()));
    PutLE32(epb, static_cast<std::uint32_t>(packet.size()));
    PutBytes(epb, packet);
    while (epb.size() % 4) epb.push_back(0);
    block(0x00000006, epb);
  }
  /// A further interface, of another link type, as a capture of several interfaces has.
  void AddInterface(std::uint16_t linkType) {
    Bytes idb;
    PutLE16(idb, linkType);
    PutLE16(idb, 0);
    PutLE32(idb, 0);
    block(0x00000001, idb);
  }
  const Bytes& Data() const { return m_data; }

 private:
  void block(std::uint32_t type, const Bytes& body) {
    auto total = static_cast<std::uint32_t>(12 + body.size());
    PutLE32(m_data, type);
    PutLE32(m_data, total);
    PutBytes(m_data, body);
    PutLE32(m_data, total);
  }
  Bytes m_data;
};

}  // namespace dravik::test
