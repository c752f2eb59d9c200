#include "reception/Decapsulate.h"

#include <arpa/inet.h>
#include <pcap/dlt.h>

#include <algorithm>
#include <cstring>

namespace dravik::reception {

namespace {

constexpr std::uint16_t kEtherTypeIPv4 = 0x0800;
constexpr std::uint16_t kEtherTypeIPv6 = 0x86DD;
constexpr std::uint8_t kProtoUdp = 17;
constexpr std::size_t kMaxIPv6ExtensionHeaders = 16;

inline std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t U32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

inline bool IsVlanTag(std::uint16_t etherType) {
  return etherType == 0x8100 || etherType == 0x88A8 || etherType == 0x9100;
}

/// One packet being taken apart: the bytes captured and the length the packet had on the wire.
class Packet {
 public:
  Packet(const std::uint8_t* data, std::size_t captured, std::size_t wireLength, std::uint16_t port)
      : m_data(data), m_captured(captured), m_wire(std::max(wireLength, captured)), m_port(port) {}

  DecapResult EtherTypeAt(std::size_t typeOffset, std::size_t networkStart) const;
  DecapResult IPAt(std::size_t offset) const;
  DecapResult IPv4At(std::size_t offset) const;
  DecapResult IPv6At(std::size_t offset) const;
  DecapResult LoopbackFamily(std::uint32_t family) const;

  /// The packet holds fewer than `needed` bytes: cut short by the snapshot length if the wire
  /// packet was longer, otherwise the packet itself is too short for its headers.
  DecapResult Short(std::size_t needed) const {
    return {needed <= m_wire ? PacketKind::Truncated : PacketKind::Malformed, nullptr, 0, {}};
  }
  bool Has(std::size_t needed) const { return needed <= m_captured; }
  const std::uint8_t* At(std::size_t offset) const { return m_data + offset; }

 private:
  DecapResult UdpAt(std::size_t offset, std::size_t ipEnd, const SenderAddress& sender) const;
  /// A fragment of a UDP packet: a first fragment whose UDP header shows another port is simply
  /// other traffic; every other one might belong to an sFlow datagram.
  DecapResult UdpFragment(bool first, std::size_t udpOffset) const {
    if (first && Has(udpOffset + 4) && U16(At(udpOffset + 2)) != m_port) return Kind(PacketKind::OtherPort);
    return Kind(PacketKind::Fragment);
  }
  static DecapResult Kind(PacketKind k) { return {k, nullptr, 0, {}}; }

  const std::uint8_t* m_data;
  std::size_t m_captured;
  std::size_t m_wire;
  std::uint16_t m_port;
};

DecapResult Packet::EtherTypeAt(std::size_t typeOffset, std::size_t networkStart) const {
  if (!Has(typeOffset + 2)) return Short(typeOffset + 2);
  std::uint16_t type = U16(At(typeOffset));
  // The capture's own VLAN tags (also stacked ones): each is a 2-byte tag control field followed
  // by the next type, inserted right where the network header would start.
  while (IsVlanTag(type)) {
    if (!Has(networkStart + 4)) return Short(networkStart + 4);
    type = U16(At(networkStart + 2));
    networkStart += 4;
  }
  if (type == kEtherTypeIPv4) return IPv4At(networkStart);
  if (type == kEtherTypeIPv6) return IPv6At(networkStart);
  return Kind(PacketKind::NotUdp);
}

DecapResult Packet::IPAt(std::size_t offset) const {
  if (!Has(offset + 1)) return Short(offset + 1);
  switch (*At(offset) >> 4) {
    case 4:
      return IPv4At(offset);
    case 6:
      return IPv6At(offset);
    default:
      return Kind(PacketKind::NotUdp);
  }
}

DecapResult Packet::LoopbackFamily(std::uint32_t family) const {
  // AF_INET is 2 everywhere; AF_INET6 differs between the systems that write this framing.
  switch (family) {
    case 2:
      return IPv4At(4);
    case 10:
    case 24:
    case 28:
    case 30:
      return IPv6At(4);
    default:
      return Kind(PacketKind::NotUdp);
  }
}

DecapResult Packet::IPv4At(std::size_t o) const {
  if (!Has(o + 20)) return Short(o + 20);
  const std::uint8_t* ip = At(o);
  if (ip[0] >> 4 != 4) return Kind(PacketKind::Malformed);
  std::size_t headerLength = std::size_t{ip[0] & 0x0Fu} * 4;
  std::size_t totalLength = U16(ip + 2);
  if (headerLength < 20 || totalLength < headerLength || o + totalLength > m_wire)
    return Kind(PacketKind::Malformed);
  if (ip[9] != kProtoUdp) return Kind(PacketKind::NotUdp);

  std::uint16_t fragment = U16(ip + 6);
  bool moreFragments = fragment & 0x2000;
  std::uint16_t fragmentOffset = fragment & 0x1FFF;
  if (moreFragments || fragmentOffset != 0) return UdpFragment(fragmentOffset == 0, o + headerLength);

  SenderAddress sender;
  std::memcpy(sender.bytes, ip + 12, 4);
  return UdpAt(o + headerLength, o + totalLength, sender);
}

DecapResult Packet::IPv6At(std::size_t o) const {
  if (!Has(o + 40)) return Short(o + 40);
  const std::uint8_t* ip = At(o);
  if (ip[0] >> 4 != 6) return Kind(PacketKind::Malformed);
  std::size_t ipEnd = o + 40 + U16(ip + 4);
  // A payload length of 0 announces a jumbogram, which no sFlow exporter sends.
  if (U16(ip + 4) == 0 || ipEnd > m_wire) return Kind(PacketKind::Malformed);

  SenderAddress sender;
  sender.isV6 = true;
  std::memcpy(sender.bytes, ip + 8, 16);

  std::uint8_t next = ip[6];
  std::size_t pos = o + 40;
  for (std::size_t i = 0; i <= kMaxIPv6ExtensionHeaders; ++i) {
    switch (next) {
      case kProtoUdp:
        return UdpAt(pos, ipEnd, sender);
      case 0:     // hop-by-hop options
      case 43:    // routing
      case 60: {  // destination options
        if (!Has(pos + 2)) return Short(pos + 2);
        next = *At(pos);
        pos += (std::size_t{*At(pos + 1)} + 1) * 8;
        if (pos > ipEnd) return Kind(PacketKind::Malformed);
        break;
      }
      case 44: {  // fragment
        if (!Has(pos + 8)) return Short(pos + 8);
        next = *At(pos);
        std::uint16_t offsetAndFlags = U16(At(pos + 2));
        pos += 8;
        if (pos > ipEnd) return Kind(PacketKind::Malformed);
        bool first = (offsetAndFlags & 0xFFF8) == 0;
        bool more = offsetAndFlags & 1;
        if (first && !more) break;  // an atomic fragment is a whole packet
        if (next != kProtoUdp) return Kind(PacketKind::NotUdp);
        return UdpFragment(first, pos);
      }
      default:
        return Kind(PacketKind::NotUdp);
    }
  }
  return Kind(PacketKind::Malformed);
}

DecapResult Packet::UdpAt(std::size_t u, std::size_t ipEnd, const SenderAddress& sender) const {
  if (u + 8 > ipEnd) return Kind(PacketKind::Malformed);
  if (!Has(u + 8)) return Short(u + 8);
  const std::uint8_t* udp = At(u);
  if (U16(udp + 2) != m_port) return Kind(PacketKind::OtherPort);
  // The UDP length, not the IP length, bounds the payload, as the receiving stack does.
  std::size_t udpLength = U16(udp + 4);
  if (udpLength < 8 || u + udpLength > ipEnd) return Kind(PacketKind::Malformed);
  std::size_t size = udpLength - 8;
  if (size == 0) return Kind(PacketKind::Empty);
  if (size > kMaxDatagramSize) return Kind(PacketKind::Oversized);
  if (!Has(u + udpLength)) return Short(u + udpLength);
  return {PacketKind::Datagram, udp + 8, size, sender};
}

}  // namespace

std::optional<LinkType> LinkTypeOfDlt(int dlt) {
  switch (dlt) {
    case DLT_EN10MB:
      return LinkType::Ethernet;
    case DLT_LINUX_SLL:
      return LinkType::LinuxCooked;
    case DLT_LINUX_SLL2:
      return LinkType::LinuxCooked2;
    case DLT_RAW:
      return LinkType::RawIP;
    case DLT_IPV4:
      return LinkType::IPv4;
    case DLT_IPV6:
      return LinkType::IPv6;
    case DLT_NULL:
      return LinkType::BsdLoopback;
    case DLT_LOOP:
      return LinkType::OpenBsdLoopback;
    default:
      return std::nullopt;
  }
}

DecapResult Decapsulate(LinkType link, const std::uint8_t* data, std::size_t captured, std::size_t wireLength,
                        std::uint16_t sflowPort) {
  Packet packet(data, captured, wireLength, sflowPort);
  switch (link) {
    case LinkType::Ethernet:
      return packet.EtherTypeAt(12, 14);
    case LinkType::LinuxCooked:
      return packet.EtherTypeAt(14, 16);
    case LinkType::LinuxCooked2:
      return packet.EtherTypeAt(0, 20);
    case LinkType::RawIP:
      return packet.IPAt(0);
    case LinkType::IPv4:
      return packet.IPv4At(0);
    case LinkType::IPv6:
      return packet.IPv6At(0);
    case LinkType::BsdLoopback: {
      if (!packet.Has(4)) return packet.Short(4);
      // Written in the capturing host's byte order: a family is small, so the order in which it
      // reads small is the right one.
      std::uint32_t family = U32(packet.At(0));
      if (family > 0xFFFF) family = __builtin_bswap32(family);
      return packet.LoopbackFamily(family);
    }
    case LinkType::OpenBsdLoopback:
      if (!packet.Has(4)) return packet.Short(4);
      return packet.LoopbackFamily(U32(packet.At(0)));
  }
  return {};
}

std::string SenderAddress::ToText() const {
  char text[INET6_ADDRSTRLEN];
  if (!inet_ntop(isV6 ? AF_INET6 : AF_INET, bytes, text, sizeof text)) return {};
  return text;
}

bool SenderAddress::operator==(const SenderAddress& o) const {
  return isV6 == o.isV6 && std::memcmp(bytes, o.bytes, isV6 ? 16 : 4) == 0;
}

}  // namespace dravik::reception
