#include "window/UdpReceiver.h"

#include <arpa/inet.h>

#include <QSocketNotifier>
#include <algorithm>
#include <chrono>

namespace dravik {

namespace {
// One wake-up also ends after this long, whatever the datagram count, should checking be slow.
constexpr auto kMaxWorkPerWakeup = std::chrono::milliseconds(4);
}  // namespace

UdpReceiver::UdpReceiver(QObject* parent) : QObject(parent) {}

UdpReceiver::~UdpReceiver() { Close(); }

void UdpReceiver::Open(const std::string& address, std::uint16_t port) {
  Close();
  // The window binds IPv4 only: its address list holds IPv4 addresses.
  in_addr v4{};
  if (!address.empty() && inet_pton(AF_INET, address.c_str(), &v4) != 1)
    throw SocketBindError(kSocketBindFailedText);
  try {
    m_socket.Open(address, port);
  } catch (const reception::SocketError&) {
    throw SocketBindError(kSocketBindFailedText);
  }
  m_notifier = new QSocketNotifier(m_socket.Fd(), QSocketNotifier::Read, this);
  connect(m_notifier, &QSocketNotifier::activated, this, &UdpReceiver::drain);
}

void UdpReceiver::Close() {
  if (!m_socket.IsOpen()) return;
  // Close may run inside the notifier's own signal (from the handler): delete it later.
  m_notifier->setEnabled(false);
  m_notifier->deleteLater();
  m_notifier = nullptr;
  m_socket.Close();
}

const UdpReceiver::Statistics& UdpReceiver::Stats() const {
  const reception::UdpSocket::Statistics& s = m_socket.Stats();
  m_stats = {s.delivered, s.empty, s.oversized, m_wakeups};
  return m_stats;
}

void UdpReceiver::drain() {
  ++m_wakeups;
  const int fd = m_socket.Fd();
  const auto deadline = std::chrono::steady_clock::now() + kMaxWorkPerWakeup;
  int handled = 0;
  while (m_socket.Fd() == fd && fd >= 0 && handled < m_maxPerWakeup) {
    const int want = std::min(reception::UdpSocket::kBatch, m_maxPerWakeup - handled);
    const int n = m_socket.ReceiveBatch(want);
    if (n <= 0) break;  // nothing left: wait for the next wake-up
    handled += n;
    for (const reception::ReceivedDatagram& d : m_socket.Delivered()) {
      if (!m_handler) continue;
      try {
        m_handler(d.data, d.size, d.sender);
      } catch (...) {
        // An error escaping the handler is dropped; the next datagram is read as usual.
      }
      if (m_socket.Fd() != fd) return;  // the handler closed the socket
    }
    if (n < want || std::chrono::steady_clock::now() >= deadline) break;
  }
}

}  // namespace dravik
