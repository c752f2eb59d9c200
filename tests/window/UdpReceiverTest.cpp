#include <gtest/gtest.h>

#include <QTimer>
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "LoopbackSender.h"
#include "testsupport/UdpLoopback.h"
#include "window/LocalAddresses.h"
#include "window/UdpReceiver.h"

namespace dravik {
namespace {

using windowtest::LoopbackSender;
using windowtest::PortHolder;
using windowtest::PumpUntil;

struct Received {
  std::vector<std::uint8_t> bytes;
  std::string peer;
};

class UdpReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    receiver.SetHandler([this](const std::uint8_t* data, std::size_t size, std::string_view peer) {
      received.push_back({{data, data + size}, std::string(peer)});
    });
    receiver.Open("127.0.0.1", 0);
    ASSERT_TRUE(receiver.IsActive());
    ASSERT_NE(receiver.LocalPort(), 0);
  }

  UdpReceiver receiver;
  std::vector<Received> received;
};

std::vector<std::uint8_t> Filled(std::size_t size, std::uint8_t value) {
  return std::vector<std::uint8_t>(size, value);
}

TEST_F(UdpReceiverTest, DeliversWholeDatagramsInOrderAndDropsEmptyAndOversizedOnes) {
  LoopbackSender sender(receiver.LocalPort());
  sender.Send(Filled(1, 1));
  sender.Send({});                                            // empty
  sender.Send(Filled(UdpReceiver::kMaxDatagramSize, 2));      // exactly the limit
  sender.Send(Filled(UdpReceiver::kMaxDatagramSize + 1, 3));  // one byte too long
  sender.Send(Filled(60000, 4));
  sender.Send(Filled(100, 5));
  ASSERT_TRUE(PumpUntil([&] { return received.size() >= 3; }));
  PumpUntil([] { return false; }, 50);  // anything more would arrive now

  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].bytes, Filled(1, 1));
  EXPECT_EQ(received[1].bytes, Filled(UdpReceiver::kMaxDatagramSize, 2));
  EXPECT_EQ(received[2].bytes, Filled(100, 5));
  for (const Received& r : received) EXPECT_EQ(r.peer, "127.0.0.1");
  EXPECT_EQ(receiver.Stats().delivered, 3u);
  EXPECT_EQ(receiver.Stats().empty, 1u);
  EXPECT_EQ(receiver.Stats().oversized, 2u);
}

TEST_F(UdpReceiverTest, AsksForAReceiveBufferOfSeveralMegabytesAsFarAsTheSystemAllows) {
  const long expected = test::ExpectedReceiveBuffer(UdpReceiver::kRequestedReceiveBuffer);
  ASSERT_GT(expected, 0) << "net.core.rmem_max is unreadable";
  EXPECT_EQ(receiver.ReceiveBufferBytes(), expected);
  EXPECT_GE(UdpReceiver::kRequestedReceiveBuffer, 4 << 20);
}

TEST_F(UdpReceiverTest, AFloodLeavesTheEventLoopItsTurnBetweenBatches) {
  // More datagrams wait than one wake-up may handle; a timer armed at the first delivery must run
  // before the last one is handled. A small limit keeps the flood within any socket buffer.
  receiver.SetMaxDatagramsPerWakeup(20);
  const std::size_t total = 100;
  std::size_t deliveredWhenTimerRan = 0;
  bool timerArmed = false;
  receiver.SetHandler([&](const std::uint8_t*, std::size_t, std::string_view) {
    received.push_back({});
    if (!timerArmed) {
      timerArmed = true;
      QTimer::singleShot(0, [&] { deliveredWhenTimerRan = received.size(); });
    }
  });
  LoopbackSender sender(receiver.LocalPort());
  for (std::size_t i = 0; i < total; ++i) sender.Send(Filled(16, static_cast<std::uint8_t>(i)));

  ASSERT_TRUE(PumpUntil([&] { return received.size() == total; }));
  EXPECT_GT(deliveredWhenTimerRan, 0u);
  EXPECT_LE(deliveredWhenTimerRan, 20u);
  EXPECT_GE(receiver.Stats().wakeups, total / 20);
}

TEST_F(UdpReceiverTest, CloseStopsDeliveryAndDiscardsWaitingDatagrams) {
  LoopbackSender sender(receiver.LocalPort());
  sender.Send(Filled(10, 1));
  receiver.Close();
  EXPECT_FALSE(receiver.IsActive());
  EXPECT_EQ(receiver.LocalPort(), 0);
  PumpUntil([] { return false; }, 50);
  EXPECT_TRUE(received.empty());
}

TEST_F(UdpReceiverTest, TheHandlerMayCloseTheSocket) {
  receiver.SetHandler([this](const std::uint8_t*, std::size_t, std::string_view) {
    received.push_back({});
    receiver.Close();
  });
  LoopbackSender sender(receiver.LocalPort());
  for (int i = 0; i < 3; ++i) sender.Send(Filled(10, 1));
  ASSERT_TRUE(PumpUntil([&] { return !received.empty(); }));
  PumpUntil([] { return false; }, 50);
  EXPECT_EQ(received.size(), 1u);
  EXPECT_FALSE(receiver.IsActive());
}

TEST(UdpReceiverBind, AFailedBindThrowsTheBindMessageAndLeavesTheSocketClosed) {
  PortHolder taken;
  // An address that is not this machine's: TEST-NET-1 is never assigned to a local interface here.
  const std::vector<std::string> local = LocalIPv4Addresses();
  ASSERT_EQ(std::find(local.begin(), local.end(), "192.0.2.123"), local.end());
  const struct {
    std::string address;
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1", taken.Port()},  // port in use
      {"192.0.2.123", 0},           // not a local address
      {"not an address", 0},
  };
  int nonlocalBind = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_nonlocal_bind") >> nonlocalBind;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    if (c.address == "192.0.2.123" && nonlocalBind) continue;  // this system binds foreign addresses
    UdpReceiver receiver;
    try {
      receiver.Open(c.address, c.port);
      ADD_FAILURE() << "bound";
    } catch (const SocketBindError& e) {
      EXPECT_STREQ(e.what(),
                   "Socket konnte nicht gebunden werden. Adresse und Port werden bereits verwendet.");
    }
    EXPECT_FALSE(receiver.IsActive());
  }
}

TEST(LocalIPv4Addresses, ListsLoopbackLastAndEachAddressOnce) {
  const std::vector<std::string> addresses = LocalIPv4Addresses();
  ASSERT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
  bool inLoopbackPart = false;
  for (const std::string& a : addresses) {
    SCOPED_TRACE(a);
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, a.c_str(), &parsed), 1);
    const bool loopback = a.rfind("127.", 0) == 0;
    if (inLoopbackPart) {
      EXPECT_TRUE(loopback) << "non-loopback address after a loopback one";
    }
    inLoopbackPart = inLoopbackPart || loopback;
    EXPECT_EQ(std::count(addresses.begin(), addresses.end(), a), 1);
  }
}

}  // namespace
}  // namespace dravik
