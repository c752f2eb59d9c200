/*
 * Tests a ring of fixed size that stores copies of entries, each made of two byte blocks and a
 * short text. Push copies an entry in or refuses it at once, and Pop hands waiting entries to a
 * callback in the order they were pushed. The first two tests push and pop on one thread to check
 * wrapping and capacity. The last one puts a reader on a second thread, where Ring and Close wake
 * it from Wait.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "relay/CopyRing.h"

namespace dravik::relay {
namespace {

using Bytes = std::vector<std::uint8_t>;

/// An entry whose bytes say which it is: n, then n's low byte repeated.
Bytes Numbered(std::uint32_t n, std::size_t size) {
  // At least 4 bytes, so that the number fits whatever size is asked for.
  Bytes b(std::max<std::size_t>(size, 4), static_cast<std::uint8_t>(n));
  b[0] = static_cast<std::uint8_t>(n >> 24);
  b[1] = static_cast<std::uint8_t>(n >> 16);
  b[2] = static_cast<std::uint8_t>(n >> 8);
  b[3] = static_cast<std::uint8_t>(n);
  return b;
}

struct Popped {
  Bytes first, second;
  std::string text;
};

// Copies each entry inside the callback, because the spans point to memory the ring may reuse
// after Pop.
std::vector<Popped> PopAll(CopyRing& ring) {
  std::vector<Popped> out;
  ring.Pop(1000, [&](std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::string_view t) {
    out.push_back({Bytes(a.begin(), a.end()), Bytes(b.begin(), b.end()), std::string(t)});
  });
  return out;
}

TEST(CopyRing, HandsOutEveryEntryWholeAndInOrderAcrossTheRingsEnd) {
  CopyRing ring(1024);
  std::uint32_t pushed = 0, popped = 0;
  // Sizes that do not divide the ring, so entries keep meeting its end at different places.
  for (int round = 0; round < 200; ++round) {
    // One to three entries of at most 116 + 35 bytes and a short text fit in 1024 bytes, and each
    // round empties the ring, so every push must succeed.
    const int count = 1 + round % 3;
    for (int i = 0; i < count; ++i, ++pushed) {
      const Bytes first = Numbered(pushed, 20 + pushed % 97);
      const Bytes second = pushed % 4 == 0 ? Bytes{} : Numbered(pushed + 1, 5 + pushed % 31);
      ASSERT_TRUE(ring.Push(first, second, "192.0.2." + std::to_string(pushed % 256))) << pushed;
    }
    for (const Popped& p : PopAll(ring)) {
      EXPECT_EQ(p.first, Numbered(popped, 20 + popped % 97));
      EXPECT_EQ(p.second, popped % 4 == 0 ? Bytes{} : Numbered(popped + 1, 5 + popped % 31));
      EXPECT_EQ(p.text, "192.0.2." + std::to_string(popped % 256));
      ++popped;
    }
    ASSERT_EQ(popped, pushed);
  }
}

TEST(CopyRing, AFullRingRefusesTheCopyAtOnceAndTakesOneAgainOnceRead) {
  CopyRing ring(256);
  const Bytes entry(40, 7);  // with the header and the text 64 bytes: four fit
  int accepted = 0;
  while (ring.Push(entry, {}, "a")) ++accepted;
  EXPECT_EQ(accepted, 4);
  EXPECT_FALSE(ring.Push(entry, {}, "a"));
  // Frees one slot of 64 bytes, just enough for the next push. Three old entries and the new one
  // then remain.
  EXPECT_EQ(ring.Pop(1, [](auto, auto, auto) {}), 1u);
  EXPECT_TRUE(ring.Push(entry, {}, "b"));
  EXPECT_EQ(PopAll(ring).size(), 4u);
  // Larger than half the ring: never taken, even when empty.
  EXPECT_FALSE(ring.Push(Bytes(100, 1), Bytes(100, 2), ""));
  // A long text is cut, not refused.
  ASSERT_TRUE(ring.Push({}, {}, std::string(100, 'x')));
  EXPECT_EQ(PopAll(ring).at(0).text, std::string(CopyRing::kMaxText, 'x'));
}

TEST(CopyRing, AReaderOnAnotherThreadGetsEveryAcceptedEntryAndEndsWhenClosed) {
  CopyRing ring(4096);
  constexpr std::uint32_t kEntries = 200000;
  std::vector<std::uint32_t> got;
  bool intact = true;
  std::thread reader([&] {
    // Wait must not report the end while entries remain, or the last ones would be missing from
    // got.
    while (ring.Wait()) {
      ring.Pop(64, [&](std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::string_view) {
        const std::uint32_t n =
            std::uint32_t{a[0]} << 24 | std::uint32_t{a[1]} << 16 | std::uint32_t{a[2]} << 8 | a[3];
        intact = intact && Bytes(a.begin(), a.end()) == Numbered(n, 30 + n % 50) && b.size() == n % 7;
        got.push_back(n);
      });
    }
  });
  std::vector<std::uint32_t> accepted;
  for (std::uint32_t n = 0; n < kEntries; ++n) {
    // A push may be refused when the reader lags, so the reader's list is compared with what was
    // accepted and not with all numbers.
    if (ring.Push(Numbered(n, 30 + n % 50), Bytes(n % 7, 0), "x")) accepted.push_back(n);
    // Wakes the reader once per 32 entries instead of for each one.
    if (n % 32 == 31) ring.Ring();
  }
  ring.Close();
  // After the join, got and intact can be read without a lock.
  reader.join();
  EXPECT_TRUE(intact);
  EXPECT_EQ(got, accepted);
  EXPECT_GT(accepted.size(), 0u);
}

}  // namespace
}  // namespace dravik::relay
