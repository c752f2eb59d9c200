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
  /// Asks for a wake-up on WakeupFd. False when datagrams are already waiting: take them instead.
  bool ArmWakeup();

  /// Hands the waiting datagrams, oldest first, to take(data, size, sender) while it returns true,
  /// at most max of them; returns how many it handed. data and sender are valid only in the call.
  template <typename Take>
  std::size_t TakeWaiting(std::size_t max, Take&& take);

  /// Ends the thread (datagrams still in the ring stay there); Stats() stays readable.
  void Stop();
  /// The socket's counts as of its latest read.
  UdpSocket::Statistics Stats() const;

 private:
  struct Slot {
    std::uint64_t end = 0;  // where the datagram ends in the arena, counted from the start of the run
    std::uint32_t size = 0;
    std::uint8_t senderLength = 0;
    char sender[51] = {};
  };

  void run();
  /// True when a whole batch of the largest datagrams fits into the ring.
  bool roomForBatch() const;
  void store(const ReceivedDatagram& d);
  void release(const Slot& slot);

  UdpSocket& m_socket;
  std::vector<Slot> m_slots;
  std::vector<std::uint8_t> m_arena;
  int m_wakeupFd = -1;
  int m_stopFd = -1;
  std::uint64_t m_head = 0;  // the thread's: arena bytes used, counted from the start
  std::uint64_t m_stored = 0;
  std::atomic<std::uint64_t> m_published{0};
  std::atomic<std::uint64_t> m_taken{0};
  std::atomic<std::uint64_t> m_takenEnd{0};
  std::atomic<bool> m_wakeupWanted{false};
  std::atomic<bool> m_stopping{false};
  std::atomic<std::uint64_t> m_delivered{0}, m_empty{0}, m_oversized{0}, m_overflowed{0};
  std::thread m_thread;
};

template <typename Take>
std::size_t ReceiveAhead::TakeWaiting(std::size_t max, Take&& take) {
  const std::uint64_t published = m_published.load(std::memory_order_acquire);
  std::uint64_t taken = m_taken.load(std::memory_order_relaxed);
  std::size_t handed = 0;
  while (taken < published && handed < max) {
    const Slot& slot = m_slots[taken % m_slots.size()];
    const std::uint64_t begin = (slot.end - slot.size) % m_arena.size();
    const bool more = take(m_arena.data() + begin, static_cast<std::size_t>(slot.size),
                           std::string_view(slot.sender, slot.senderLength));
    ++handed;
    ++taken;
    release(slot);
    if (!more) break;
  }
  return handed;
}

}  // namespace dravik::reception
