#include "reception/ReceiveAhead.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "reception/Decapsulate.h"

namespace dravik::reception {

namespace {

void Signal(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
}

void Clear(int fd) {
  std::uint64_t value = 0;
  [[maybe_unused]] const auto read = ::read(fd, &value, sizeof value);
}

}  // namespace

ReceiveAhead::ReceiveAhead(UdpSocket& socket, std::size_t slots, std::size_t arenaBytes)
    : m_socket(socket), m_slots(std::max<std::size_t>(slots, UdpSocket::kBatch)) {
  // Room for a whole batch of the largest datagrams, each perhaps after a skipped arena end.
  m_arena.resize(std::max<std::size_t>(arenaBytes, 2 * UdpSocket::kBatch * kMaxDatagramSize));
  m_wakeupFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  m_stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_wakeupFd < 0 || m_stopFd < 0) {
    const std::string why = std::strerror(errno);
    if (m_wakeupFd >= 0) ::close(m_wakeupFd);
    if (m_stopFd >= 0) ::close(m_stopFd);
    throw SocketError(SocketError::Cause::Other, "cannot start the receiving thread: " + why);
  }
  m_thread = std::thread([this] { run(); });
}

ReceiveAhead::~ReceiveAhead() {
  Stop();
  ::close(m_wakeupFd);
  ::close(m_stopFd);
}

void ReceiveAhead::Stop() {
  if (!m_thread.joinable()) return;
  m_stopping.store(true);
  Signal(m_stopFd);
  m_thread.join();
}

bool ReceiveAhead::ArmWakeup(std::size_t atLeast) {
  Clear(m_wakeupFd);
  m_wakeupAt.store(std::max<std::size_t>(atLeast, 1));
  m_wakeupWanted.store(true);
  // Either this sees what the thread published, or the thread sees the wish and signals.
  if (Waiting() >= std::max<std::size_t>(atLeast, 1)) {
    m_wakeupWanted.store(false);
    return false;
  }
  return true;
}

std::size_t ReceiveAhead::Waiting() const {
  return static_cast<std::size_t>(m_published.load() - m_handed.load(std::memory_order_relaxed));
}

UdpSocket::Statistics ReceiveAhead::Stats() const {
  UdpSocket::Statistics s;
  s.delivered = m_delivered.load(std::memory_order_relaxed);
  s.empty = m_empty.load(std::memory_order_relaxed);
  s.oversized = m_oversized.load(std::memory_order_relaxed);
  s.overflowed = m_overflowed.load(std::memory_order_relaxed);
  return s;
}

std::size_t ReceiveAhead::Held() const {
  return static_cast<std::size_t>(m_handed.load(std::memory_order_relaxed) -
                                  m_taken.load(std::memory_order_relaxed));
}

void ReceiveAhead::ReleaseHeld(std::size_t keep) {
  const std::size_t held = Held();
  if (held <= keep) return;
  const std::uint64_t released = m_taken.load(std::memory_order_relaxed) + (held - keep);
  m_takenEnd.store(m_slots[(released - 1) % m_slots.size()].end, std::memory_order_relaxed);
  m_taken.store(released, std::memory_order_release);
}

bool ReceiveAhead::roomForBatch() const {
  const std::uint64_t taken = m_taken.load(std::memory_order_acquire);
  const std::uint64_t takenEnd = taken == 0 ? 0 : m_takenEnd.load(std::memory_order_relaxed);
  const bool slotsFree = m_stored - taken + UdpSocket::kBatch <= m_slots.size();
  const bool bytesFree = m_head - takenEnd + 2 * UdpSocket::kBatch * kMaxDatagramSize <= m_arena.size();
  return slotsFree && bytesFree;
}

void ReceiveAhead::store(const ReceivedDatagram& d) {
  const std::uint64_t size = d.size;
  if (m_head % m_arena.size() + size > m_arena.size()) m_head += m_arena.size() - m_head % m_arena.size();
  std::memcpy(m_arena.data() + m_head % m_arena.size(), d.data, d.size);
  m_head += size;
  Slot& slot = m_slots[m_stored % m_slots.size()];
  slot.end = m_head;
  slot.size = static_cast<std::uint32_t>(size);
  slot.sender = d.address;
  ++m_stored;
}

void ReceiveAhead::run() {
  // Signals are the main thread's, which watches for them.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  bool full = false;
  for (;;) {
    if (full) {
      // The reader frees the ring without saying so: look again soon.
      pollfd stop{m_stopFd, POLLIN, 0};
      if (::poll(&stop, 1, 1) > 0) return;
    } else {
      pollfd fds[2] = {{m_socket.Fd(), POLLIN, 0}, {m_stopFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) return;
    }
    if (m_stopping.load()) return;
    while (!m_stopping.load(std::memory_order_relaxed) && !(full = !roomForBatch())) {
      if (m_socket.ReceiveBatch() == 0) break;
      for (const ReceivedDatagram& d : m_socket.Delivered()) store(d);
      m_published.store(m_stored);
      if (m_wakeupWanted.load() && m_stored - m_handed.load() >= m_wakeupAt.load() &&
          m_wakeupWanted.exchange(false))
        Signal(m_wakeupFd);
      const UdpSocket::Statistics& s = m_socket.Stats();
      m_delivered.store(s.delivered, std::memory_order_relaxed);
      m_empty.store(s.empty, std::memory_order_relaxed);
      m_oversized.store(s.oversized, std::memory_order_relaxed);
      m_overflowed.store(s.overflowed, std::memory_order_relaxed);
    }
  }
}

}  // namespace dravik::reception
