#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "reception/LiveCapture.h"
#include "testsupport/UdpLoopback.h"

namespace dravik::reception {
namespace {

using test::UdpPortHolder;
using test::UdpSender;

// A UDP datagram on loopback, as handed: Ethernet, IPv4 (or IPv6) and UDP headers before the payload.
constexpr std::size_t kHeaders = 14 + 20 + 8;
constexpr std::size_t kIPv6Headers = 14 + 40 + 8;

struct Held {
  const std::uint8_t* payload = nullptr;
  std::vector<std::uint8_t> bytes;
};

/// Sends one datagram and holds it once the kernel hands over its block (within its block timeout).
bool SendAndHold(LiveCapture& capture, const UdpSender& sender, std::uint8_t tag, std::vector<Held>& held,
                 std::size_t headers = kHeaders) {
  const std::vector<std::uint8_t> bytes(300, tag);
  sender.Send(bytes);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    int handed = capture.HoldWaiting(16, [&](const CapturedPacket& packet) {
      held.push_back({packet.data + headers, bytes});
      EXPECT_TRUE(packet.stable);
      EXPECT_EQ(packet.captured, headers + bytes.size());
    });
    if (handed > 0) return handed == 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(LiveCapture, HeldPacketsStayInTheRingUntilReleasedAndWhatComesMeanwhileIsNotLost) {
  UdpPortHolder collector("127.0.0.1");
  LiveCaptureOptions options;
  options.interface = "lo";
  options.port = collector.Port();
  options.ringBytes = 0;  // the fewest blocks a ring has
  std::unique_ptr<LiveCapture> opened;
  try {
    opened = std::make_unique<LiveCapture>(options);
  } catch (const LiveCaptureError& e) {
    GTEST_SKIP() << "watching an interface needs root or CAP_NET_RAW: " << e.what();
  }
  LiveCapture& capture = *opened;
  ASSERT_EQ(capture.Blocks(), 4u);
  UdpSender sender(collector.Port());

  // Each datagram is read before the next is sent, so each has a block of its own.
  std::vector<Held> held;
  for (std::uint8_t tag = 1; tag <= 3; ++tag) {
    ASSERT_TRUE(SendAndHold(capture, sender, tag, held));
    EXPECT_EQ(capture.HeldBlocks(), tag);
  }
  EXPECT_TRUE(capture.Holding());
  for (const Held& h : held) EXPECT_EQ(std::memcmp(h.payload, h.bytes.data(), h.bytes.size()), 0);

  // Only the blocks before the oldest still held go back.
  capture.ReleaseBefore(held[1].payload);
  EXPECT_EQ(capture.HeldBlocks(), 2u);
  EXPECT_EQ(std::memcmp(held[2].payload, held[2].bytes.data(), held[2].bytes.size()), 0);
  capture.ReleaseBefore(nullptr);
  EXPECT_EQ(capture.HeldBlocks(), 0u);
  EXPECT_FALSE(capture.Holding());

  // With all but the block the kernel fills held, what comes waits there (or is handed at once, as
  // kernels differ) and is handed once blocks are given back: nothing is lost.
  held.clear();
  for (std::uint8_t tag = 4; tag <= 6; ++tag) ASSERT_TRUE(SendAndHold(capture, sender, tag, held));
  EXPECT_EQ(capture.HeldBlocks(), 3u);
  held.clear();
  const bool handedAtOnce = SendAndHold(capture, sender, 7, held);
  capture.ReleaseBefore(nullptr);
  if (!handedAtOnce) {
    held.clear();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (held.empty() && std::chrono::steady_clock::now() < until) {
      capture.HoldWaiting(16, [&](const CapturedPacket& packet) {
        held.push_back({packet.data + kHeaders,
                        std::vector<std::uint8_t>(packet.data + kHeaders, packet.data + packet.captured)});
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].bytes, std::vector<std::uint8_t>(300, 7));
  }
  EXPECT_EQ(capture.Stats().droppedByKernel, 0u);
  capture.ReleaseBefore(nullptr);
  ASSERT_TRUE(SendAndHold(capture, sender, 8, held));
  EXPECT_EQ(held.back().bytes.front(), 8);
}

/// An address and sender filter as the kernel gets them: opened on lo to the collector's port.
std::unique_ptr<LiveCapture> WatchLo(std::uint16_t port, const std::string& address) {
  LiveCaptureOptions options;
  options.interface = "lo";
  options.port = port;
  options.address = address;
  options.senders = {address};
  return std::make_unique<LiveCapture>(options);
}

TEST(LiveCapture, AnAddressInAnotherSpellingMatchesTheDatagramsItNames) {
  // An IPv4-mapped address stands for the IPv4 one; a zone names an interface, not an address.
  UdpPortHolder v4("127.0.0.1"), v6("::1");
  std::unique_ptr<LiveCapture> mapped, zoned;
  try {
    mapped = WatchLo(v4.Port(), "::ffff:127.0.0.1");
    zoned = WatchLo(v6.Port(), "::1%lo");
  } catch (const LiveCaptureError& e) {
    if (e.WhatFailed() == LiveCaptureError::Cause::NoPermission)
      GTEST_SKIP() << "watching an interface needs root or CAP_NET_RAW: " << e.what();
    FAIL() << e.what();
  }
  EXPECT_TRUE(mapped->SendersFiltered());
  EXPECT_TRUE(zoned->SendersFiltered());
  std::vector<Held> held;
  ASSERT_TRUE(SendAndHold(*mapped, UdpSender(v4.Port()), 9, held));
  ASSERT_TRUE(SendAndHold(*zoned, UdpSender(v6.Port(), "::1"), 10, held, kIPv6Headers));
  for (const Held& h : held) EXPECT_EQ(std::memcmp(h.payload, h.bytes.data(), h.bytes.size()), 0);
}

}  // namespace
}  // namespace dravik::reception
