#include "window/UdpReceiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace dravik {

namespace {
// One wake-up also ends after this long, whatever the datagram count, should checking be slow.
constexpr auto kMaxWorkPerWakeup = std::chrono::milliseconds(4);
}  // namespace

UdpReceiver::UdpReceiver(QObject* parent) : QObject(parent), m_buffers(kBatch * kMaxDatagramSize) {}

UdpReceiver::~UdpReceiver() { Close(); }

void UdpReceiver::Open(const std::string& address, std::uint16_t port) {
  Close();
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  if (address.empty()) {
    local.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
    throw SocketBindError(kSocketBindFailedText);
  }

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "UDP socket");
  // Room for bursts while the main thread is busy; the system caps this at net.core.rmem_max.
  int requested = kRequestedReceiveBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &requested, sizeof requested);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    throw SocketBindError(kSocketBindFailedText);
  }
  m_fd = fd;
  m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
  connect(m_notifier, &QSocketNotifier::activated, this, &UdpReceiver::drain);
}

void UdpReceiver::Close() {
  if (m_fd < 0) return;
  // Close may run inside the notifier's own signal (from the handler): delete it later.
  m_notifier->setEnabled(false);
  m_notifier->deleteLater();
  m_notifier = nullptr;
  ::close(m_fd);
  m_fd = -1;
}

std::uint16_t UdpReceiver::LocalPort() const {
  if (m_fd < 0) return 0;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  return ntohs(local.sin_port);
}

int UdpReceiver::ReceiveBufferBytes() const {
  if (m_fd < 0) return 0;
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &value, &len) != 0) return 0;
  return value;
}

const std::string& UdpReceiver::peerText(const sockaddr_in& peer) {
  // Exporters are few; the text of the last sender is kept instead of formatting it per datagram.
  if (m_lastPeerText.empty() || peer.sin_addr.s_addr != m_lastPeer) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    m_lastPeer = peer.sin_addr.s_addr;
    m_lastPeerText = text;
  }
  return m_lastPeerText;
}

void UdpReceiver::drain() {
  ++m_stats.wakeups;
  const int fd = m_fd;
  const auto deadline = std::chrono::steady_clock::now() + kMaxWorkPerWakeup;
  int handled = 0;
  while (m_fd == fd && fd >= 0 && handled < m_maxPerWakeup) {
    const int want = std::min(kBatch, m_maxPerWakeup - handled);
    for (int i = 0; i < want; ++i) {
      m_vectors[i] = {m_buffers.data() + i * kMaxDatagramSize, kMaxDatagramSize};
      m_messages[i].msg_hdr = {};
      m_messages[i].msg_hdr.msg_name = &m_peers[i];
      m_messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      m_messages[i].msg_hdr.msg_iov = &m_vectors[i];
      m_messages[i].msg_hdr.msg_iovlen = 1;
      m_messages[i].msg_len = 0;
    }
    int n = ::recvmmsg(fd, m_messages.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
    if (n <= 0) break;  // nothing left (EAGAIN) or a transient error: wait for the next wake-up
    for (int i = 0; i < n; ++i) {
      handled++;
      const mmsghdr& m = m_messages[i];
      // MSG_TRUNC: the datagram was longer than the buffer and would arrive cut short.
      if (m.msg_hdr.msg_flags & MSG_TRUNC) {
        ++m_stats.oversized;
        continue;
      }
      if (m.msg_len == 0) {
        ++m_stats.empty;
        continue;
      }
      ++m_stats.delivered;
      if (!m_handler) continue;
      try {
        m_handler(m_buffers.data() + i * kMaxDatagramSize, m.msg_len, peerText(m_peers[i]));
      } catch (...) {
        // An error escaping the handler is dropped; the next datagram is read as usual.
      }
      if (m_fd != fd) return;  // the handler closed the socket
    }
    if (n < want || std::chrono::steady_clock::now() >= deadline) break;
  }
}

}  // namespace dravik
