#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <thread>
#include <vector>

#include "reception/UdpSocket.h"

namespace dravik::reception {

/// Drains an open UdpSocket on a thread of its own into a ring in memory, so that the system's
/// receive buffer is emptied while the reader is busy (checking, folding, drawing) or shares its
/// core with another process. One reader takes the datagrams in arrival order. When the ring is
/// full the thread stops reading: the system's buffer then fills and its drops are counted in
/// Stats().overflowed as before, so nothing is lost unseen.
class ReceiveAhead {
 public:
  static constexpr std::size_t kDefaultSlots = 32768;
  static constexpr std::size_t kDefaultArenaBytes = 32u << 20;

  /// Starts the thread; the socket must stay open until Stop or destruction. Throws SocketError
  /// when the wake-up descriptor cannot be made.
  explicit ReceiveAhead(UdpSocket& socket, std::size_t slots = kDefaultSlots,
                        std::size_t arenaBytes = kDefaultArenaBytes);
  ~ReceiveAhead();
  ReceiveAhead(const ReceiveAhead&) = delete;
  ReceiveAhead& operator=(const ReceiveAhead&) = delete;

  /// Readable once datagrams wait after ArmWakeup said to wait; poll it beside other descriptors.
  int WakeupFd() const { return m_wakeupFd; }
  /// Asks for a wake-up on WakeupFd once atLeast datagrams wait. False when they already do: take
  /// them instead. A busy reader asks for more than one, so that it is woken once per few hundred
  /// datagrams rather than once per batch the thread receives.
  bool ArmWakeup(std::size_t atLeast = 1);
  /// Datagrams received and not yet taken.
  std::size_t Waiting() const;

  /// Hands the waiting datagrams, oldest first, to take(data, size, sender) while it returns true,
  /// at most max of them; returns how many it handed. data and sender (a SenderAddress: the reader
  /// makes its text, only when the sender changes) are valid only in the call.
  template <typename Take>
  std::size_t TakeWaiting(std::size_t max, Take&& take);

  /// Hands the waiting datagrams not yet handed, like TakeWaiting, but keeps them in the ring: data
  /// stays valid until ReleaseHeld lets it go. For a reader that checks a batch of datagrams later
  /// and in another order (a fleet, exporter by exporter) without copying them first. The ring has
  /// room for the receiving thread only beside what is held: hold well under Slots() and ArenaBytes().
  template <typename Take>
  std::size_t HoldWaiting(std::size_t max, Take&& take);
  /// Datagrams handed by HoldWaiting and not released yet.
  std::size_t Held() const;
  /// Releases the oldest datagrams held, all but the newest keep of them.
  void ReleaseHeld(std::size_t keep);
  std::size_t Slots() const { return m_slots.size(); }
  std::size_t ArenaBytes() const { return m_arena.size(); }

  /// Ends the thread (datagrams still in the ring stay there); Stats() stays readable.
  void Stop();
  /// The socket's counts as of its latest read.
  UdpSocket::Statistics Stats() const;

 private:
  struct Slot {
    std::uint64_t end = 0;  // where the datagram ends in the arena, counted from the start of the run
    std::uint32_t size = 0;
    SenderAddress sender;
  };

  void run();
  /// True when a whole batch of the largest datagrams fits into the ring.
  bool roomForBatch() const;
  void store(const ReceivedDatagram& d);
  template <typename Take>
  std::size_t handWaiting(std::size_t max, Take& take);

  UdpSocket& m_socket;
  std::vector<Slot> m_slots;
  std::vector<std::uint8_t> m_arena;
  int m_wakeupFd = -1;
  int m_stopFd = -1;
  std::uint64_t m_head = 0;  // the thread's: arena bytes used, counted from the start
  std::uint64_t m_stored = 0;
  std::atomic<std::uint64_t> m_published{0};
  std::atomic<std::uint64_t> m_taken{0};   // released by the reader
  std::atomic<std::uint64_t> m_handed{0};  // handed to the reader, released or held
  std::atomic<std::uint64_t> m_takenEnd{0};
  std::atomic<bool> m_wakeupWanted{false};
  std::atomic<std::uint64_t> m_wakeupAt{1};
  std::atomic<bool> m_stopping{false};
  std::atomic<std::uint64_t> m_delivered{0}, m_empty{0}, m_oversized{0}, m_overflowed{0};
  std::thread m_thread;
};

template <typename Take>
std::size_t ReceiveAhead::handWaiting(std::size_t max, Take& take) {
  const std::uint64_t published = m_published.load(std::memory_order_acquire);
  std::uint64_t next = m_handed.load(std::memory_order_relaxed);
  std::size_t handed = 0;
  while (next < published && handed < max) {
    const Slot& slot = m_slots[next % m_slots.size()];
    const std::uint64_t begin = (slot.end - slot.size) % m_arena.size();
    const bool more = take(m_arena.data() + begin, static_cast<std::size_t>(slot.size), slot.sender);
    ++handed;
    ++next;
    if (!more) break;
  }
  m_handed.store(next, std::memory_order_relaxed);
  return handed;
}

template <typename Take>
std::size_t ReceiveAhead::TakeWaiting(std::size_t max, Take&& take) {
  const std::size_t handed = handWaiting(max, take);
  // Released at once: the counts the receiving thread reads move once per call, not per datagram.
  ReleaseHeld(0);
  return handed;
}

template <typename Take>
std::size_t ReceiveAhead::HoldWaiting(std::size_t max, Take&& take) {
  return handWaiting(max, take);
}

}  // namespace dravik::reception
