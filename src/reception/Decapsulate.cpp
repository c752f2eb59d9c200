#include "reception/Decapsulate.h"

#include <arpa/inet.h>
#include <pcap/dlt.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/ByteView.h"
#include "nettypes/NoxNetworkTypesV6.h"

namespace dravik::reception {

namespace {

constexpr std::uint16_t kEtherTypeIPv4 = 0x0800;
constexpr std::uint16_t kEtherTypeIPv6 = 0x86DD;
constexpr std::uint8_t kProtoUdp = 17;
// IPsec authentication: the receiving stack checks and strips it, and delivers the UDP datagram.
constexpr std::uint8_t kProtoAh = 51;
constexpr std::size_t kMaxIPv6ExtensionHeaders = 16;
constexpr std::uint8_t kIPv4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
constexpr std::size_t kIPv4MappedPrefixSize = sizeof kIPv4MappedPrefix;

/// The bytes of an authentication header: its length field counts 4-byte units, less 2.
inline std::uint64_t AuthenticationHeaderLength(std::uint8_t lengthField) {
  return (std::uint64_t{lengthField} + 2) * 4;
}

inline bool IsVlanTag(std::uint16_t etherType) {
  return etherType == 0x8100 || etherType == 0x88A8 || etherType == 0x9100;
}

/// One packet being taken apart: the bytes captured and the length the packet had on the wire.
/// Every header is first taken as a sub-view of the bytes captured; the reads inside it cannot fail.
class Packet {
 public:
  Packet(const std::uint8_t* data, std::size_t captured, std::size_t wireLength, std::uint16_t port)
      : m_bytes(data, captured), m_wire(std::max(wireLength, captured)), m_port(port) {}

  DecapResult EtherTypeAt(std::uint64_t typeOffset, std::uint64_t networkStart) const;
  DecapResult IPAt(std::uint64_t offset) const;
  DecapResult IPv4At(std::uint64_t offset) const;
  DecapResult IPv6At(std::uint64_t offset) const;
  DecapResult LoopbackFamily(std::uint32_t family) const;
  /// The 4-byte address family of the loopback framings: in network byte order, or in the
  /// capturing host's (either order).
  DecapResult Loopback(bool hostOrder) const;

 private:
  /// The packet holds fewer than offset + width bytes: cut short by the snapshot length if the wire
  /// packet was longer, otherwise the packet itself is too short for its headers.
  DecapResult Short(std::uint64_t offset, std::uint64_t width) const {
    return Kind(offset + width <= m_wire ? PacketKind::Truncated : PacketKind::Malformed);
  }
  DecapResult UdpAt(std::uint64_t offset, std::uint64_t ipEnd, const SenderAddress& sender) const;
  /// A fragment of a UDP packet: a first fragment whose UDP header shows another port is simply
  /// other traffic; every other one might belong to an sFlow datagram.
  DecapResult UdpFragment(bool first, std::uint64_t udpOffset) const {
    if (first && m_bytes.u16be(udpOffset + 2).value_or(m_port) != m_port) return Kind(PacketKind::OtherPort);
    return Kind(PacketKind::Fragment);
  }
  static DecapResult Kind(PacketKind k) { return {k, nullptr, 0, {}}; }

  ByteView m_bytes;
  std::uint64_t m_wire;
  std::uint16_t m_port;
};

DecapResult Packet::EtherTypeAt(std::uint64_t typeOffset, std::uint64_t networkStart) const {
  auto type = m_bytes.u16be(typeOffset);
  if (!type) return Short(typeOffset, 2);
  // The capture's own VLAN tags (also stacked ones): each is a 2-byte tag control field followed
  // by the next type, inserted right where the network header would start.
  while (IsVlanTag(*type)) {
    type = m_bytes.u16be(networkStart + 2);
    if (!type) return Short(networkStart, 4);
    networkStart += 4;
  }
  if (*type == kEtherTypeIPv4) return IPv4At(networkStart);
  if (*type == kEtherTypeIPv6) return IPv6At(networkStart);
  return Kind(PacketKind::NotUdp);
}

DecapResult Packet::IPAt(std::uint64_t offset) const {
  const auto first = m_bytes.u8(offset);
  if (!first) return Short(offset, 1);
  switch (*first >> 4) {
    case 4:
      return IPv4At(offset);
    case 6:
      return IPv6At(offset);
    default:
      return Kind(PacketKind::NotUdp);
  }
}

DecapResult Packet::Loopback(bool hostOrder) const {
  auto family = m_bytes.u32be(0);
  if (!family) return Short(0, 4);
  // A family is small, so the order in which it reads small is the capturing host's.
  if (hostOrder && *family > 0xFFFF) family = m_bytes.u32le(0);
  return LoopbackFamily(*family);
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

DecapResult Packet::IPv4At(std::uint64_t o) const {
  const auto header = m_bytes.sub(o, 20);
  if (!header) return Short(o, 20);
  const std::uint8_t versionAndLength = *header->u8(0);
  if (versionAndLength >> 4 != 4) return Kind(PacketKind::Malformed);
  const std::uint64_t headerLength = std::uint64_t{versionAndLength & 0x0Fu} * 4;
  const std::uint64_t totalLength = *header->u16be(2);
  if (headerLength < 20 || totalLength < headerLength || o + totalLength > m_wire)
    return Kind(PacketKind::Malformed);
  const std::uint8_t protocol = *header->u8(9);
  if (protocol != kProtoUdp && protocol != kProtoAh) return Kind(PacketKind::NotUdp);

  const std::uint16_t fragment = *header->u16be(6);
  const bool moreFragments = fragment & 0x2000;
  const std::uint16_t fragmentOffset = fragment & 0x1FFF;
  if (moreFragments || fragmentOffset != 0) {
    return protocol == kProtoUdp ? UdpFragment(fragmentOffset == 0, o + headerLength)
                                 : Kind(PacketKind::Fragment);
  }

  std::uint64_t udp = o + headerLength;
  if (protocol == kProtoAh) {
    const auto ah = m_bytes.sub(udp, 2);
    if (!ah) return Short(udp, 2);
    if (*ah->u8(0) != kProtoUdp) return Kind(PacketKind::NotUdp);
    udp += AuthenticationHeaderLength(*ah->u8(1));
  }
  SenderAddress sender;
  std::memcpy(sender.bytes, header->data() + 12, 4);
  return UdpAt(udp, o + totalLength, sender);
}

DecapResult Packet::IPv6At(std::uint64_t o) const {
  const auto header = m_bytes.sub(o, 40);
  if (!header) return Short(o, 40);
  if (*header->u8(0) >> 4 != 6) return Kind(PacketKind::Malformed);
  const std::uint16_t payloadLength = *header->u16be(4);
  const std::uint64_t ipEnd = o + 40 + payloadLength;
  // A payload length of 0 announces a jumbogram, which no sFlow exporter sends.
  if (payloadLength == 0 || ipEnd > m_wire) return Kind(PacketKind::Malformed);

  SenderAddress sender;
  if (IsIPv4Mapped(header->data() + 8)) {
    // An IPv4-mapped source is its IPv4 address, as a dual-stack socket reports it in live reception.
    std::memcpy(sender.bytes, header->data() + 8 + kIPv4MappedPrefixSize, 4);
  } else {
    sender.isV6 = true;
    std::memcpy(sender.bytes, header->data() + 8, 16);
  }

  std::uint8_t next = *header->u8(6);
  std::uint64_t pos = o + 40;
  for (std::size_t i = 0; i <= kMaxIPv6ExtensionHeaders; ++i) {
    switch (next) {
      case kProtoUdp:
        return UdpAt(pos, ipEnd, sender);
      case 0:     // hop-by-hop options
      case 43:    // routing
      case 60: {  // destination options
        const auto extension = m_bytes.sub(pos, 2);
        if (!extension) return Short(pos, 2);
        next = *extension->u8(0);
        pos += (std::uint64_t{*extension->u8(1)} + 1) * 8;
        if (pos > ipEnd) return Kind(PacketKind::Malformed);
        break;
      }
      case kProtoAh: {
        const auto extension = m_bytes.sub(pos, 2);
        if (!extension) return Short(pos, 2);
        next = *extension->u8(0);
        pos += AuthenticationHeaderLength(*extension->u8(1));
        if (pos > ipEnd) return Kind(PacketKind::Malformed);
        break;
      }
      case 44: {  // fragment
        const auto extension = m_bytes.sub(pos, 8);
        if (!extension) return Short(pos, 8);
        next = *extension->u8(0);
        const std::uint16_t offsetAndFlags = *extension->u16be(2);
        pos += 8;
        if (pos > ipEnd) return Kind(PacketKind::Malformed);
        const bool first = (offsetAndFlags & 0xFFF8) == 0;
        const bool more = offsetAndFlags & 1;
        if (first && !more) break;  // an atomic fragment is a whole packet
        if (next == kProtoAh) return Kind(PacketKind::Fragment);
        if (next != kProtoUdp) return Kind(PacketKind::NotUdp);
        return UdpFragment(first, pos);
      }
      default:
        return Kind(PacketKind::NotUdp);
    }
  }
  return Kind(PacketKind::Malformed);
}

DecapResult Packet::UdpAt(std::uint64_t u, std::uint64_t ipEnd, const SenderAddress& sender) const {
  if (u + 8 > ipEnd) return Kind(PacketKind::Malformed);
  const auto header = m_bytes.sub(u, 8);
  if (!header) return Short(u, 8);
  if (*header->u16be(2) != m_port) {
    DecapResult other = Kind(PacketKind::OtherPort);
    other.destinationPort = *header->u16be(2);
    return other;
  }
  // The UDP length, not the IP length, bounds the payload, as the receiving stack does.
  const std::uint64_t udpLength = *header->u16be(4);
  if (udpLength < 8 || u + udpLength > ipEnd) return Kind(PacketKind::Malformed);
  const std::uint64_t size = udpLength - 8;
  if (size == 0) return Kind(PacketKind::Empty);
  if (size > kMaxDatagramSize) return Kind(PacketKind::Oversized);
  const auto payload = m_bytes.sub(u + 8, size);
  if (!payload) return Short(u, udpLength);
  return {PacketKind::Datagram, payload->data(), static_cast<std::size_t>(size), sender};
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
    case LinkType::BsdLoopback:
      return packet.Loopback(true);
    case LinkType::OpenBsdLoopback:
      return packet.Loopback(false);
  }
  return {};
}

std::string SenderAddress::ToText() const {
  // The common case without inet_ntop's formatted printing: a fleet's capture names another
  // sender in nearly every packet.
  if (!isV6) {
    std::string text;
    AppendIPv4Text(text, {bytes[0], bytes[1], bytes[2], bytes[3]});
    return text;
  }
  char text[INET6_ADDRSTRLEN];
  if (!inet_ntop(isV6 ? AF_INET6 : AF_INET, bytes, text, sizeof text)) return {};
  return text;
}

namespace {

/// Dotted decimal with its leading zeros dropped ("192.168.001.010" as 192.168.1.10, the way such
/// an address is padded in inventories, not octal as inet_aton reads it); nothing unless the text
/// is four decimal numbers of at most three digits.
std::optional<std::string> WithoutLeadingZeros(std::string_view dotted) {
  std::string plain;
  for (int part = 0; part < 4; ++part) {
    const std::size_t end = part < 3 ? dotted.find('.') : dotted.size();
    if (end == std::string_view::npos || end == 0 || end > 3) return std::nullopt;
    const std::string_view digits = dotted.substr(0, end);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size() - 1);
    plain += (part ? "." : "") + std::string(digits.substr(first));
    dotted.remove_prefix(std::min(end + 1, dotted.size()));
  }
  return plain;
}

}  // namespace

bool IsIPv4Mapped(const std::uint8_t* bytes) {
  return std::memcmp(bytes, kIPv4MappedPrefix, kIPv4MappedPrefixSize) == 0;
}

std::string WithoutScope(std::string text) {
  if (const std::size_t zone = text.find('%');
      zone != std::string::npos && zone + 1 < text.size() && text.find(':') < zone)
    text.erase(zone);
  return text;
}

std::optional<SenderAddress> ParseSenderAddress(const std::string& given) {
  std::string text = WithoutScope(given);
  // The IPv4 address, or the IPv4 part at the end of an IPv6 one, may be written zero-padded.
  const std::size_t v4Start = text.rfind(':') == std::string::npos ? 0 : text.rfind(':') + 1;
  if (text.find('.', v4Start) != std::string::npos) {
    const auto plain = WithoutLeadingZeros(std::string_view(text).substr(v4Start));
    if (!plain) return std::nullopt;
    text = text.substr(0, v4Start) + *plain;
  }
  SenderAddress a;
  if (inet_pton(AF_INET, text.c_str(), a.bytes) == 1) return a;
  if (inet_pton(AF_INET6, text.c_str(), a.bytes) != 1) return std::nullopt;
  if (IsIPv4Mapped(a.bytes)) {
    std::memmove(a.bytes, a.bytes + kIPv4MappedPrefixSize, 4);
    std::memset(a.bytes + 4, 0, 12);
    return a;
  }
  a.isV6 = true;
  return a;
}

bool SenderAddress::operator==(const SenderAddress& o) const {
  return isV6 == o.isV6 && std::memcmp(bytes, o.bytes, isV6 ? 16 : 4) == 0;
}

}  // namespace dravik::reception
