// The shared UDP socket on real loopback sockets, IPv4 and IPv6.

#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>

#include <fstream>
#include <string>
#include <vector>

#include "reception/UdpSocket.h"
#include "testsupport/UdpLoopback.h"

namespace dravik::reception {
namespace {

using test::HasIPv6Loopback;
using test::UdpPortHolder;
using test::UdpSender;

// Owns copies of the bytes and the sender text, so a result stays valid whatever later batches do
// with the socket's buffers.
struct Received {
  std::vector<std::uint8_t> bytes;
  std::string sender;
};

/// Reads until `count` datagrams were delivered or nothing more arrives for a while.
std::vector<Received> ReadSome(UdpSocket& socket, std::size_t count) {
  std::vector<Received> out;
  pollfd p{socket.Fd(), POLLIN, 0};
  // A quiet 500 ms ends the wait, so a lost datagram shows up as a short result and not as a hang.
  // The inner loop empties the socket before polling again and takes batches whole, so the result
  // may hold more than count.
  while (out.size() < count && ::poll(&p, 1, 500) > 0) {
    while (socket.ReceiveBatch() > 0) {
      for (const ReceivedDatagram& d : socket.Delivered())
        out.push_back({{d.data, d.data + d.size}, std::string(d.sender)});
    }
  }
  return out;
}

TEST(UdpSocket, DeliversWholeDatagramsInOrderWithTheirSenderAndDropsEmptyAndOversizedOnes) {
  struct Case {
    std::string bind, target, sender;
  };
  std::vector<Case> cases = {{"127.0.0.1", "127.0.0.1", "127.0.0.1"}, {"", "127.0.0.1", "127.0.0.1"}};
  if (HasIPv6Loopback()) {
    cases.push_back({"::1", "::1", "::1"});
    // A dual-stack socket shows an IPv4 sender as plain IPv4, as a capture of it would.
    cases.push_back({"::", "127.0.0.1", "127.0.0.1"});
    // The zone of the interface, by name or, as RFC 4007 also writes it, by number.
    cases.push_back({"::1%lo", "::1", "::1"});
    cases.push_back({"::1%" + std::to_string(if_nametoindex("lo")), "::1", "::1"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE("bound to '" + c.bind + "', sent to " + c.target);
    UdpSocket socket;
    socket.Open(c.bind, 0);
    ASSERT_NE(socket.LocalPort(), 0);
    UdpSender sender(socket.LocalPort(), c.target);
    using B = std::vector<std::uint8_t>;
    sender.Send(B(1, 1));
    sender.Send({});
    sender.Send(B(kMaxDatagramSize, 2));      // exactly the limit
    sender.Send(B(kMaxDatagramSize + 1, 3));  // one byte too long
    sender.Send(B(100, 4));
    std::vector<Received> got = ReadSome(socket, 3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].bytes, B(1, 1));
    EXPECT_EQ(got[1].bytes, B(kMaxDatagramSize, 2));
    EXPECT_EQ(got[2].bytes, B(100, 4));
    for (const Received& r : got) EXPECT_EQ(r.sender, c.sender);
    EXPECT_EQ(socket.Stats().delivered, 3u);
    EXPECT_EQ(socket.Stats().empty, 1u);
    EXPECT_EQ(socket.Stats().oversized, 1u);
  }
}

// Guards against sender texts that share storage within a batch, where a later datagram would
// change the text of an earlier one.
TEST(UdpSocket, SendersOfOneBatchKeepTheirOwnTexts) {
  UdpSocket socket;
  socket.Open("127.0.0.1", 0);
  // Two loopback sources, interleaved, so that one batch holds both.
  UdpSender a(socket.LocalPort(), "127.0.0.1");
  sockaddr_in other{};
  other.sin_family = AF_INET;
  other.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&other), sizeof other), 0);
  for (int i = 0; i < 6; ++i) {
    if (i % 2 == 0) {
      a.Send({1});
    } else {
      ASSERT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&a.Target()), a.TargetLength()), 1);
    }
  }
  ::close(fd);
  pollfd p{socket.Fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 1000), 1);
  std::vector<std::string> senders;
  // All six were sent before the first read, so one batch can hold both sources. A read that
  // brings nothing ends the loop, and the comparison then fails on the short list.
  while (senders.size() < 6 && socket.ReceiveBatch() > 0) {
    for (const ReceivedDatagram& d : socket.Delivered()) senders.emplace_back(d.sender);
  }
  EXPECT_EQ(senders, (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.1", "127.0.0.2",
                                               "127.0.0.1", "127.0.0.2"}));
}

// The expected size is worked out from the limit of the running system, so the test also holds
// where the system grants less than was requested.
TEST(UdpSocket, AsksForAReceiveBufferOfSeveralMegabytesAsFarAsTheSystemAllows) {
  UdpSocket socket;
  socket.Open("127.0.0.1", 0);
  const long expected = test::ExpectedReceiveBuffer(UdpSocket::kRequestedReceiveBuffer);
  ASSERT_GT(expected, 0) << "net.core.rmem_max is unreadable";
  EXPECT_EQ(socket.ReceiveBufferBytes(), expected);
}

TEST(UdpSocket, CountsTheDatagramsTheSystemDroppedForWantOfBufferRoom) {
  UdpSocket socket;
  socket.Open("127.0.0.1", 0);
  // Far more bytes than any receive buffer holds, read only afterwards.
  UdpSender sender(socket.LocalPort());
  const std::vector<std::uint8_t> big(8000, 7);
  // 2 * 67108864 / 8000 = 16777 datagrams, about 134 MB of payload.
  const long sent = 2 * (64L << 20) / 8000;
  for (long i = 0; i < sent; ++i) sender.Send(big);
  std::size_t read = ReadSome(socket, static_cast<std::size_t>(sent)).size();
  // Without this the test could pass with nothing dropped at all.
  ASSERT_LT(read, static_cast<std::size_t>(sent));
  // The kernel hands its running drop count over with the next datagram queued after the drops.
  sender.Send(big);
  ASSERT_EQ(ReadSome(socket, 1).size(), 1u);
  // The extra datagram sent after the drops is in neither sent nor read, so the difference is
  // exactly what was lost.
  EXPECT_EQ(socket.Stats().overflowed, static_cast<std::uint64_t>(sent) - read);
}

TEST(UdpSocket, EachBindFailureSaysWhatWentWrongAndLeavesTheSocketClosed) {
  UdpPortHolder taken;
  using Cause = SocketError::Cause;
  const struct {
    std::string address;
    std::uint16_t port;
    Cause cause;
    std::string says;
  } cases[] = {
      {"127.0.0.1", taken.Port(), Cause::PortInUse, "another program already receives on this port"},
      {"192.0.2.123", 0, Cause::NotLocal, "it is not an address of this machine"},
      {"not an address", 0, Cause::NotAnAddress, "'not an address' is not an IPv4 or IPv6 address"},
      {"1.2.3", 0, Cause::NotAnAddress, "'1.2.3' is not an IPv4 or IPv6 address"},
      // The system says "Invalid argument" alone.
      {"fe80::1", 0, Cause::NotLocal, "port 0: a link-local address needs its interface, e.g. fe80::1%eth0"},
      {"fe80::1%nosuchif0", 0, Cause::NotLocal, "this machine has no network interface 'nosuchif0'"},
  };
  int nonlocalBind = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_nonlocal_bind") >> nonlocalBind;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    if (c.cause == Cause::NotLocal && nonlocalBind) continue;  // this system binds foreign addresses
    if (c.address.find(':') != std::string::npos && !HasIPv6Loopback()) continue;
    UdpSocket socket;
    try {
      socket.Open(c.address, c.port);
      ADD_FAILURE() << "bound";
    } catch (const SocketError& e) {
      EXPECT_EQ(e.WhatFailed(), c.cause);
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
    }
    EXPECT_FALSE(socket.IsOpen());
  }
}

}  // namespace
}  // namespace dravik::reception
