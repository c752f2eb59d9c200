// The receiving thread on a real loopback socket: every datagram reaches the reader whole, in order,
// with its sender, however the ring wraps; a reader that falls behind loses only what the system
// itself drops and counts.

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "reception/Decapsulate.h"
#include "reception/ReceiveAhead.h"
#include "testsupport/UdpLoopback.h"

namespace dravik::reception {
namespace {

using test::UdpSender;
using Bytes = std::vector<std::uint8_t>;

struct Received {
  Bytes bytes;
  std::string sender;
};

/// Takes datagrams, waiting on the wake-up descriptor, until count arrived or none came for 1 s.
std::vector<Received> TakeSome(ReceiveAhead& ahead, std::size_t count) {
  std::vector<Received> out;
  auto take = [&out](const std::uint8_t* data, std::size_t size, const SenderAddress& sender) {
    out.push_back({{data, data + size}, sender.ToText()});
    return true;
  };
  while (out.size() < count) {
    if (ahead.ArmWakeup()) {
      pollfd p{ahead.WakeupFd(), POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) break;
    }
    ahead.TakeWaiting(count - out.size(), take);
  }
  return out;
}

Bytes Datagram(std::size_t i) {
  // Sizes from 1 byte to the largest accepted, so that the ring wraps at every kind of place.
  Bytes b(1 + (i * 2657) % kMaxDatagramSize);
  for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<std::uint8_t>(i + k);
  return b;
}

TEST(ReceiveAhead, HandsEveryDatagramWholeInOrderWithItsSenderAsTheRingWrapsAround) {
  UdpSocket socket;
  socket.Open("127.0.0.1", 0);
  ReceiveAhead ahead(socket, 64, 0);  // the smallest ring: it wraps every few batches
  UdpSender sender(socket.LocalPort());
  constexpr std::size_t kRounds = 40, kPerRound = 50;
  for (std::size_t round = 0; round < kRounds; ++round) {
    for (std::size_t i = 0; i < kPerRound; ++i) sender.Send(Datagram(round * kPerRound + i));
    const std::vector<Received> got = TakeSome(ahead, kPerRound);
    ASSERT_EQ(got.size(), kPerRound) << "round " << round;
    for (std::size_t i = 0; i < kPerRound; ++i) {
      ASSERT_EQ(got[i].bytes, Datagram(round * kPerRound + i)) << "datagram " << round * kPerRound + i;
      ASSERT_EQ(got[i].sender, "127.0.0.1");
    }
  }
  ahead.Stop();
  EXPECT_EQ(ahead.Stats().delivered, kRounds * kPerRound);
  EXPECT_EQ(ahead.Stats().overflowed, 0u);
}

TEST(ReceiveAhead, AReaderFarBehindLosesOnlyWhatTheSystemDropsAndCounts) {
  UdpSocket socket;
  socket.Open("127.0.0.1", 0);
  ReceiveAhead ahead(socket, 256, 2u << 20);
  UdpSender sender(socket.LocalPort());
  // Far more than the ring and any receive buffer hold, taken only afterwards.
  const Bytes big(8000, 7);
  const std::size_t sent = 2 * (64u << 20) / 8000;
  for (std::size_t i = 0; i < sent; ++i) sender.Send(big);
  std::size_t taken = TakeSome(ahead, sent).size();
  ASSERT_LT(taken, sent);
  // The kernel hands its running drop count over with the next datagram queued after the drops.
  sender.Send(big);
  taken += TakeSome(ahead, 1).size();
  ahead.Stop();
  EXPECT_EQ(taken, sent + 1 - ahead.Stats().overflowed);
  EXPECT_GT(ahead.Stats().overflowed, 0u);
}

// A fleet holds datagrams in the ring and checks them later: what is held stays whole while the
// receiving thread fills the rest of the ring, wrapping around, and is let go oldest first.
TEST(ReceiveAhead, HeldDatagramsStayWholeWhileTheRingFillsAroundThem) {
  UdpSocket socket;
  socket.Open("127.0.0.1", 0);
  // Room for a batch of the largest datagrams beside what is held, and wrapping every few rounds.
  ReceiveAhead ahead(socket, 128, 6u << 20);
  UdpSender sender(socket.LocalPort());
  struct Held {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t number;
  };
  std::vector<Held> held;
  std::size_t sent = 0, handed = 0;
  auto hold = [&](const std::uint8_t* data, std::size_t size, const SenderAddress&) {
    held.push_back({data, size, handed++});
    return true;
  };
  for (int round = 0; round < 60; ++round) {
    for (int i = 0; i < 12; ++i) sender.Send(Datagram(sent++));
    while (handed < sent) {
      if (ahead.ArmWakeup(sent - handed)) {
        pollfd p{ahead.WakeupFd(), POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 1000), 0) << "round " << round;
      }
      ahead.HoldWaiting(sent - handed, hold);
    }
    ASSERT_EQ(ahead.Held(), held.size());
    for (const Held& h : held)
      ASSERT_EQ(Bytes(h.data, h.data + h.size), Datagram(h.number))
          << "round " << round << ", datagram " << h.number;
    // Keep the newest few, as a fleet keeps the batch it has not checked yet.
    const std::size_t keep = held.size() > 20 ? 5 : held.size();
    ahead.ReleaseHeld(keep);
    held.erase(held.begin(), held.end() - static_cast<std::ptrdiff_t>(keep));
    ASSERT_EQ(ahead.Held(), keep);
  }
  ahead.Stop();
  EXPECT_EQ(ahead.Stats().overflowed, 0u);
}

TEST(ReceiveAhead, AWakeUpForSeveralComesOnlyOnceThatManyWait) {
  UdpSocket socket;
  socket.Open("127.0.0.1", 0);
  ReceiveAhead ahead(socket);
  UdpSender sender(socket.LocalPort());
  ASSERT_TRUE(ahead.ArmWakeup(10));
  for (int i = 0; i < 3; ++i) sender.Send(Datagram(i));
  pollfd p{ahead.WakeupFd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "woken with 3 of 10 waiting";
  for (int i = 3; i < 10; ++i) sender.Send(Datagram(i));
  EXPECT_GT(::poll(&p, 1, 1000), 0);
  EXPECT_EQ(TakeSome(ahead, 10).size(), 10u);
}

TEST(ReceiveAhead, StopsWhileDatagramsKeepArriving) {
  UdpSocket socket;
  socket.Open("127.0.0.1", 0);
  UdpSender sender(socket.LocalPort());
  std::atomic<bool> sending{true};
  std::thread blast([&] {
    while (sending) sender.Send(Bytes(100, 1));
  });
  {
    ReceiveAhead ahead(socket);
    TakeSome(ahead, 1000);
    ahead.Stop();  // must return although the socket never runs dry
  }
  sending = false;
  blast.join();
}

}  // namespace
}  // namespace dravik::reception
