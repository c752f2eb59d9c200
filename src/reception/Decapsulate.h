#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace dravik::reception {

/// The link-layer framings whose packets can be replayed.
enum class LinkType {
  Ethernet,         // Ethernet II, any number of the capture's own 802.1Q/802.1ad tags
  LinuxCooked,      // Linux "any" device, v1 (16-byte header)
  LinuxCooked2,     // Linux "any" device, v2 (20-byte header)
  RawIP,            // bare IPv4 or IPv6 packet, version taken from the first nibble
  IPv4,             // bare IPv4 packet
  IPv6,             // bare IPv6 packet
  BsdLoopback,      // 4-byte address family in the capturing host's byte order
  OpenBsdLoopback,  // 4-byte address family in network byte order
};

/// The link type of a capture's data-link type number (DLT_*), if it is one we read.
std::optional<LinkType> LinkTypeOfDlt(int dlt);

/// What one captured packet turned out to be.
enum class PacketKind {
  Datagram,   // a UDP payload for the sFlow port: handed to the checker
  NotUdp,     // not IP, not UDP, or a framing we do not recognise
  OtherPort,  // UDP to another port
  Fragment,   // an IP fragment to reassemble (first fragments to the port and later fragments alike)
  Truncated,  // cut short by the capture's snapshot length before the end of the UDP payload
  Malformed,  // IP or UDP header lengths that contradict each other or the packet
  Empty,      // a UDP payload of 0 bytes: live reception delivers none
  Oversized,  // a UDP payload of more than kMaxDatagramSize bytes: live reception drops it
};

/// The largest payload live reception accepts (its receive buffer).
inline constexpr std::size_t kMaxDatagramSize = 8192;

/// The sender of a datagram: its IP address bytes (4 for IPv4, 16 for IPv6).
struct SenderAddress {
  bool isV6 = false;
  std::uint8_t bytes[16] = {};

  /// Dotted decimal for IPv4, the usual IPv6 text (inet_ntop) for IPv6.
  std::string ToText() const;
  bool operator==(const SenderAddress& o) const;
};

/// Whether 16 address bytes are an IPv4-mapped IPv6 address (::ffff:a.b.c.d): what is sent from or
/// to one travels as IPv4, from the IPv4 address in its last four bytes.
bool IsIPv4Mapped(const std::uint8_t* bytes);
/// An address text without the scope of an IPv6 one ("fe80::1%eth0" as "fe80::1"): the scope names
/// an interface of this host, which packets do not carry. Any other text as it is.
std::string WithoutScope(std::string text);

/// The sender a text names: an IPv4 or IPv6 address, never a host name. An IPv4-mapped IPv6 address
/// is its IPv4 address, as reception reports such a sender. Dotted decimal may be zero-padded
/// ("010" is ten), and an IPv6 address may carry a scope ("%eth0"), which is left out: a sender is
/// known by its address alone. Nothing for any other text.
std::optional<SenderAddress> ParseSenderAddress(const std::string& text);

/// The outcome of decapsulating one packet. For a Datagram, payload points into the packet's bytes.
struct DecapResult {
  PacketKind kind = PacketKind::NotUdp;
  const std::uint8_t* payload = nullptr;
  std::size_t payloadSize = 0;
  SenderAddress sender;
  /// OtherPort from a whole UDP header: the port it was sent to.
  std::uint16_t destinationPort = 0;
};

/// Takes one captured packet apart down to its UDP payload. captured is the number of bytes the
/// capture holds, wireLength the packet's length on the wire. Only UDP to sflowPort counts as a
/// Datagram; the payload length is the UDP length field's, so link-layer padding never reaches the
/// checker. Pure: reads nothing but the bytes given and allocates nothing.
DecapResult Decapsulate(LinkType link, const std::uint8_t* data, std::size_t captured, std::size_t wireLength,
                        std::uint16_t sflowPort);

}  // namespace dravik::reception
