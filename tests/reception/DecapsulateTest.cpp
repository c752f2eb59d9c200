// Decapsulation of captured packets down to the sFlow UDP payload, per link type.

#include <gtest/gtest.h>
#include <pcap/dlt.h>

#include "reception/Decapsulate.h"
#include "testsupport/CaptureBuilder.h"

namespace dravik::reception {
namespace {

using namespace dravik::test;

// Builds packets byte by byte and checks how Decapsulate classifies them and, for a datagram it
// accepts, which sender and payload range it reports. The small builders below make a UDP packet
// over IPv4 or IPv6, then wrap, extend or damage it. Cases() pairs such packets with the expected
// kind, and one parameterized test runs them all. Separate tests cover length fields that
// contradict the packet, the spellings of a sender address, and the mapping from pcap link types.
// Several helpers patch fixed offsets, so they depend on a 20-byte IPv4 header directly followed
// by what comes next.
const std::array<std::uint8_t, 4> kSender4{192, 0, 2, 10};
const std::array<std::uint8_t, 4> kCollector4{192, 0, 2, 1};
const std::array<std::uint8_t, 16> kSender6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
const std::array<std::uint8_t, 16> kCollector6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};

// The bytes run 1, 8, 15 and so on, wrapping at 256 (i = 37 gives 260, stored as 4). Since 7 is
// odd, no value repeats within 256 bytes.
Bytes Payload(std::size_t n = 64) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}
// The proto argument changes what the IP header announces: 17 is UDP, and the TCP cases pass 6.
Bytes V4(std::uint16_t port = 6343, const Bytes& payload = Payload(), Ipv4Fragment frag = {},
         std::uint8_t proto = 17) {
  return UdpOverIPv4(kSender4, kCollector4, 50000, port, payload, frag, proto);
}
Bytes V6(const std::vector<Ipv6Extension>& ext = {}, std::uint16_t port = 6343,
         const Bytes& payload = Payload()) {
  return UdpOverIPv6(kSender6, kCollector6, 50000, port, payload, ext);
}
// Returns 6 bytes, the IPv6 fragment header without its first two. The other extension bodies in
// Cases() are likewise two bytes short of a multiple of 8: 6, 14 and 22.
Bytes FragmentHeader(std::uint16_t offsetUnits, bool more) {
  Bytes b;
  // The offset, in units of 8 bytes, fills the upper 13 bits and bit 0 says that more fragments
  // follow. An offset of 185 with no more gives 0x05C8, byte position 1480. Offsets from 8192 up
  // would lose their high bits in the cast.
  PutU16(b, static_cast<std::uint16_t>(offsetUnits << 3 | (more ? 1 : 0)));
  PutU32(b, 0xABCD);
  return b;
}
/// An IPv4 packet whose UDP datagram is behind an authentication header.
Bytes V4WithAuthentication(std::uint16_t port = 6343, Ipv4Fragment frag = {}, std::uint8_t next = 17) {
  Bytes p = V4(port, Payload(), frag);
  // The braces make a two-byte list, the next protocol and the length field; parentheses would
  // mean a count and a fill value.
  Bytes ah{next, 4};  // 24 bytes: (4 + 2) * 4
  ah.resize(24, 0xA5);
  // Offset 20 is the end of an IPv4 header without options, so the new header lands between it and
  // the UDP header. The IP protocol then has to become 51, while the real protocol moves into the
  // inserted header's first byte.
  p.insert(p.begin() + 20, ah.begin(), ah.end());
  p[9] = 51;
  // The total length must grow with the insertion, or the UDP payload would reach past the end of
  // the IP packet. With the default payload it is 20 + 24 + 8 + 64 = 116, stored as 0x00 0x74.
  const auto total = static_cast<std::uint16_t>(p.size());
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  return p;
}
// Byte 21 is the second byte of the authentication header, so the packet must come from
// V4WithAuthentication. A value of 255 claims (255 + 2) * 4 = 1028 bytes, far more than the 116 in
// the packet.
Bytes WithAuthenticationLength(Bytes packet, std::uint8_t lengthField) {
  packet[21] = lengthField;
  return packet;
}
// The IP and UDP lengths inside the frame stay as they were, so the added bytes belong to neither.
Bytes Padded(Bytes frame, std::size_t n) {
  frame.insert(frame.end(), n, 0xEE);
  return frame;
}
// Puts the rest of a VLAN tag before an IP packet: in {0, 5, 0x08, 0x00} the first two bytes hold
// VLAN 5 and the last two the inner type, IPv4.
Bytes Concat(Bytes a, const Bytes& b) {
  PutBytes(a, b);
  return a;
}

// Rows fill these fields by position, so a new field belongs at the end, with a default. The
// sender, payload size and trailer are compared just for rows that expect a datagram.
struct Case {
  const char* name;
  LinkType link;
  Bytes packet;
  PacketKind expected;
  std::string sender = {};          // for datagrams
  std::size_t captured = SIZE_MAX;  // bytes kept by the capture, if fewer than the packet
  // The port Decapsulate is asked to look for, which is independent of the port written into the
  // packet.
  std::uint16_t port = 6343;
  std::size_t payloadSize = 64;  // for datagrams
  std::size_t trailer = 0;       // bytes after the UDP payload (link-layer padding)
};

// Some rows pin down which answer wins when several could apply. A TCP fragment is NotUdp, and a
// first fragment to port 53 is OtherPort, so protocol and visible port count before fragmentation.
// An IPv6 fragment header with offset 0 and nothing following still carries a whole datagram.
std::vector<Case> Cases() {
  // Expected texts are in the form ToText writes; the IPv4-mapped IPv6 source is expected as s4,
  // not as an IPv6 address.
  const std::string s4 = "192.0.2.10", s6 = "2001:db8::10";
  // The snap lengths are chosen by offset. The plain Ethernet frame has 14 + 20 + 8 + 64 = 106
  // bytes, so 60 cuts into the payload, which starts at 42, and 20 leaves 6 bytes of IP header. In
  // the tagged frame, 16 stops just before the inner type at bytes 16 and 17.
  return {
      {"EthernetIPv4", LinkType::Ethernet, WithEthernet(0x0800, V4()), PacketKind::Datagram, s4},
      {"EthernetVlan", LinkType::Ethernet, WithEthernet(0x0800, V4(), {0x8100}), PacketKind::Datagram, s4},
      {"EthernetQinQ", LinkType::Ethernet, WithEthernet(0x0800, V4(), {0x88A8, 0x8100}), PacketKind::Datagram,
       s4},
      {"EthernetIPv6", LinkType::Ethernet, WithEthernet(0x86DD, V6()), PacketKind::Datagram, s6},
      {"EthernetPaddingNotPayload", LinkType::Ethernet,
       Padded(WithEthernet(0x0800, V4(6343, Payload(4))), 12), PacketKind::Datagram, s4, SIZE_MAX, 6343, 4,
       12},
      {"EthernetArp", LinkType::Ethernet, WithEthernet(0x0806, Bytes(28, 0)), PacketKind::NotUdp},
      {"EthernetTooShort", LinkType::Ethernet, Bytes(10, 0), PacketKind::Malformed},
      {"LinuxCookedIPv4", LinkType::LinuxCooked, WithLinuxCooked(0x0800, V4()), PacketKind::Datagram, s4},
      {"LinuxCookedVlan", LinkType::LinuxCooked, WithLinuxCooked(0x8100, Concat({0, 5, 0x08, 0x00}, V4())),
       PacketKind::Datagram, s4},
      {"LinuxCooked2IPv6", LinkType::LinuxCooked2, WithLinuxCooked2(0x86DD, V6()), PacketKind::Datagram, s6},
      {"LinuxCooked2IPv4", LinkType::LinuxCooked2, WithLinuxCooked2(0x0800, V4()), PacketKind::Datagram, s4},
      {"RawIPv4", LinkType::RawIP, V4(), PacketKind::Datagram, s4},
      {"RawIPv6", LinkType::RawIP, V6(), PacketKind::Datagram, s6},
      {"RawNotIP", LinkType::RawIP, Bytes(40, 0x20), PacketKind::NotUdp},
      {"BareIPv4", LinkType::IPv4, V4(), PacketKind::Datagram, s4},
      {"BareIPv6", LinkType::IPv6, V6(), PacketKind::Datagram, s6},
      {"LoopbackLittleEndianIPv4", LinkType::BsdLoopback, WithLoopback(2, V4(), false), PacketKind::Datagram,
       s4},
      {"LoopbackBigEndianIPv4", LinkType::BsdLoopback, WithLoopback(2, V4(), true), PacketKind::Datagram, s4},
      {"LoopbackDarwinIPv6", LinkType::BsdLoopback, WithLoopback(30, V6(), false), PacketKind::Datagram, s6},
      {"LoopbackUnknownFamily", LinkType::BsdLoopback, WithLoopback(7, V4(), false), PacketKind::NotUdp},
      {"OpenBsdLoopbackIPv6", LinkType::OpenBsdLoopback, WithLoopback(24, V6(), true), PacketKind::Datagram,
       s6},
      {"IPv6MappedSourceIsIPv4", LinkType::IPv6,
       UdpOverIPv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 10}, kCollector6, 50000, 6343,
                   Payload()),
       PacketKind::Datagram, s4},
      {"IPv6ExtensionHeaders", LinkType::IPv6, V6({{0, Bytes(6, 0)}, {60, Bytes(14, 0)}}),
       PacketKind::Datagram, s6},
      {"IPv6Authentication", LinkType::IPv6, V6({{0, Bytes(6, 0)}, {51, Bytes(22, 0xA5)}}),
       PacketKind::Datagram, s6},
      {"IPv6AuthenticationOtherPort", LinkType::IPv6, V6({{51, Bytes(22, 0xA5)}}, 53), PacketKind::OtherPort},
      {"IPv6FragmentedAuthentication", LinkType::IPv6,
       V6({{44, FragmentHeader(0, true)}, {51, Bytes(22, 0)}}), PacketKind::Fragment},
      {"IPv4Authentication", LinkType::IPv4, V4WithAuthentication(), PacketKind::Datagram, s4},
      {"IPv4AuthenticationOtherPort", LinkType::IPv4, V4WithAuthentication(53), PacketKind::OtherPort},
      {"IPv4AuthenticationTcp", LinkType::IPv4, V4WithAuthentication(6343, {}, 6), PacketKind::NotUdp},
      {"IPv4AuthenticationFragment", LinkType::IPv4, V4WithAuthentication(6343, {true, 0}),
       PacketKind::Fragment},
      {"IPv4AuthenticationPastThePacket", LinkType::IPv4,
       WithAuthenticationLength(V4WithAuthentication(), 255), PacketKind::Malformed},
      {"IPv6AtomicFragment", LinkType::IPv6, V6({{44, FragmentHeader(0, false)}}), PacketKind::Datagram, s6},
      {"IPv6FirstFragment", LinkType::IPv6, V6({{44, FragmentHeader(0, true)}}), PacketKind::Fragment},
      {"IPv6LaterFragment", LinkType::IPv6, V6({{44, FragmentHeader(185, false)}}), PacketKind::Fragment},
      {"IPv4FirstFragment", LinkType::IPv4, V4(6343, Payload(), {true, 0}), PacketKind::Fragment},
      {"IPv4LaterFragment", LinkType::IPv4, V4(6343, Payload(), {false, 185}), PacketKind::Fragment},
      {"IPv4FirstFragmentOtherPort", LinkType::IPv4, V4(53, Payload(), {true, 0}), PacketKind::OtherPort},
      {"IPv4TcpFragment", LinkType::IPv4, V4(6343, Payload(), {true, 0}, 6), PacketKind::NotUdp},
      {"Tcp", LinkType::IPv4, V4(6343, Payload(), {}, 6), PacketKind::NotUdp},
      {"OtherPort", LinkType::IPv4, V4(53), PacketKind::OtherPort},
      {"ChosenPort", LinkType::IPv4, V4(9999), PacketKind::Datagram, s4, SIZE_MAX, 9999},
      {"DefaultPortWhenAnotherChosen", LinkType::IPv4, V4(6343), PacketKind::OtherPort, "", SIZE_MAX, 9999},
      {"EmptyPayload", LinkType::IPv4, V4(6343, {}), PacketKind::Empty},
      {"LargestPayload", LinkType::IPv4, V4(6343, Bytes(8192, 1)), PacketKind::Datagram, s4, SIZE_MAX, 6343,
       8192},
      {"OversizedPayload", LinkType::IPv4, V4(6343, Bytes(8193, 1)), PacketKind::Oversized},
      {"SnapLengthInPayload", LinkType::Ethernet, WithEthernet(0x0800, V4()), PacketKind::Truncated, "", 60},
      {"SnapLengthInIPHeader", LinkType::Ethernet, WithEthernet(0x0800, V4()), PacketKind::Truncated, "", 20},
      {"SnapLengthInVlanTag", LinkType::Ethernet, WithEthernet(0x0800, V4(), {0x8100}), PacketKind::Truncated,
       "", 16},
  };
}

class DecapsulateTest : public ::testing::TestWithParam<Case> {};

TEST_P(DecapsulateTest, FindsTheUdpPayloadOrSaysWhyNot) {
  const Case& c = GetParam();
  // SIZE_MAX, the default, becomes the full packet size here, while a snap length of 60 stays 60.
  std::size_t captured = std::min(c.captured, c.packet.size());
  // Captured and wire length go in separately, which lets a capture cut short be told apart from a
  // packet whose own lengths are wrong.
  DecapResult r = Decapsulate(c.link, c.packet.data(), captured, c.packet.size(), c.port);
  EXPECT_EQ(r.kind, c.expected);
  if (c.expected != PacketKind::Datagram) return;
  EXPECT_EQ(r.sender.ToText(), c.sender);
  // A wrong size ends the case here, before it is used to compute the end of the payload. In the
  // padded case the frame has 58 bytes and a trailer of 12, so the payload must end at offset 46.
  ASSERT_EQ(r.payloadSize, c.payloadSize);
  // The payload is the datagram's own bytes: it ends right where the UDP payload ends.
  EXPECT_EQ(r.payload + r.payloadSize, c.packet.data() + c.packet.size() - c.trailer);
}

// GoogleTest needs unique parameter names made of letters, digits and underscores, so a row's name
// must keep to that.
INSTANTIATE_TEST_SUITE_P(Packets, DecapsulateTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Each block damages one length in a valid 92-byte packet and passes it as fully captured, so the
// expected answer is Malformed rather than Truncated.
TEST(DecapsulateMalformed, LengthsThatContradictThePacket) {
  Bytes udpLongerThanIp = V4();
  // The UDP length sits at bytes 24 and 25. It was 72 (0x0048) and becomes 0x1048, or 4168.
  udpLongerThanIp[24] = 0x10;  // UDP length high byte: 4096 + ... > the IP packet
  EXPECT_EQ(Decapsulate(LinkType::IPv4, udpLongerThanIp.data(), udpLongerThanIp.size(),
                        udpLongerThanIp.size(), 6343)
                .kind,
            PacketKind::Malformed);

  Bytes ipLongerThanFrame = V4();
  // The total length goes from 92 (0x005C) to 0x105C, or 4188.
  ipLongerThanFrame[2] = 0x10;  // IP total length beyond the wire packet
  EXPECT_EQ(Decapsulate(LinkType::IPv4, ipLongerThanFrame.data(), ipLongerThanFrame.size(),
                        ipLongerThanFrame.size(), 6343)
                .kind,
            PacketKind::Malformed);

  Bytes shortHeader = V4();
  // The low half of the byte counts 4-byte words, and an IPv4 header has at least 5 of them, 20
  // bytes.
  shortHeader[0] = 0x44;  // header length 16 bytes
  EXPECT_EQ(
      Decapsulate(LinkType::IPv4, shortHeader.data(), shortHeader.size(), shortHeader.size(), 6343).kind,
      PacketKind::Malformed);

  Bytes udpShorterThanHeader = V4();
  // Together with the zero high byte this claims 4 bytes in all, less than the 8 of the UDP header
  // itself.
  udpShorterThanHeader[25] = 4;
  udpShorterThanHeader[24] = 0;
  EXPECT_EQ(Decapsulate(LinkType::IPv4, udpShorterThanHeader.data(), udpShorterThanHeader.size(),
                        udpShorterThanHeader.size(), 6343)
                .kind,
            PacketKind::Malformed);
}

TEST(SenderAddressText, AnAddressMatchesInEverySpellingOfIt) {
  // A zone is dropped from an IPv6 address but refused when empty or after an IPv4 address. In the
  // hexadecimal mapped form, C000:020A is 192, 0, 2, 10.
  const struct {
    const char* given;
    const char* sender;  // as reception writes it; empty: not an address
  } cases[] = {
      {"192.0.2.10", "192.0.2.10"},
      {"192.000.002.010", "192.0.2.10"},  // zero-padded decimal, not octal
      {"000.0.0.0", "0.0.0.0"},
      {"::ffff:192.0.2.10", "192.0.2.10"},
      {"::FFFF:C000:020A", "192.0.2.10"},
      {"::ffff:192.000.002.010", "192.0.2.10"},
      {"2001:DB8::10", "2001:db8::10"},
      {"2001:0db8:0000:0000:0000:0000:0000:0010", "2001:db8::10"},
      {"fe80::1%eth0", "fe80::1"},
      {"FE80::1%2", "fe80::1"},
      {"192.0.2.256", ""},
      {"0192.0.2.10", ""},
      {"192.0.2", ""},
      {"192.0.2.10.1", ""},
      {"192.0.2.10%eth0", ""},
      {"fe80::1%", ""},
      {"192.0.2.10:6343", ""},
      {"exporter.example", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto address = ParseSenderAddress(c.given);
    // A refused text is compared as an empty string, and the given spelling is printed because the
    // loop carries on after a mismatch.
    EXPECT_EQ(address ? address->ToText() : "", c.sender) << c.given;
  }
}

TEST(DecapsulateLinkTypes, CaptureLinkTypesMapToFramings) {
  // The pcap constants are used instead of their numbers because some, such as DLT_RAW, differ
  // between platforms.
  EXPECT_EQ(LinkTypeOfDlt(DLT_EN10MB), LinkType::Ethernet);
  EXPECT_EQ(LinkTypeOfDlt(DLT_LINUX_SLL), LinkType::LinuxCooked);
  EXPECT_EQ(LinkTypeOfDlt(DLT_LINUX_SLL2), LinkType::LinuxCooked2);
  EXPECT_EQ(LinkTypeOfDlt(DLT_RAW), LinkType::RawIP);
  EXPECT_EQ(LinkTypeOfDlt(DLT_IPV4), LinkType::IPv4);
  EXPECT_EQ(LinkTypeOfDlt(DLT_IPV6), LinkType::IPv6);
  // DLT_NULL stores the address family in the byte order of the capturing machine, hence the
  // loopback cases in both orders; DLT_LOOP uses network order.
  EXPECT_EQ(LinkTypeOfDlt(DLT_NULL), LinkType::BsdLoopback);
  EXPECT_EQ(LinkTypeOfDlt(DLT_LOOP), LinkType::OpenBsdLoopback);
  // A link type without a matching framing gives no value rather than a fallback.
  EXPECT_EQ(LinkTypeOfDlt(DLT_IEEE802_11), std::nullopt);
}

}  // namespace
}  // namespace dravik::reception
