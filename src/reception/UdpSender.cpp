#include "reception/UdpSender.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

namespace dravik::reception {

bool SplitHostPort(const std::string& text, std::string& host, std::uint16_t& port, std::string& error,
                   bool allowZero) {
  std::string portText;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close != std::string::npos) {
      host = text.substr(1, close - 1);
      portText = text.substr(close + 2);
    }
  } else if (const auto colon = text.rfind(':'); colon != std::string::npos && text.find(':') == colon) {
    host = text.substr(0, colon);
    portText = text.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
  if (host.empty() || portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      (value == 0 && !allowZero) || value > 65535) {
    error = "'" + text + "' is not ADDRESS:PORT (e.g. 192.0.2.1:6343, [2001:db8::1]:6343, port 1 to 65535)";
    return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

Destination ResolveDestination(const std::string& text) {
  std::string host, error;
  std::uint16_t port = 0;
  if (!SplitHostPort(text, host, port, error)) throw SocketError(SocketError::Cause::NotAnAddress, error);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
      rc != 0 || found == nullptr) {
    throw SocketError(SocketError::Cause::NotAnAddress,
                      "cannot send to " + text + ": " + (rc != 0 ? ::gai_strerror(rc) : "no address"));
  }
  Destination d;
  std::memcpy(&d.storage, found->ai_addr, found->ai_addrlen);
  d.length = found->ai_addrlen;
  ::freeaddrinfo(found);
  char name[INET6_ADDRSTRLEN] = {};
  if (d.storage.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(d.storage).sin6_addr, name, sizeof name);
    d.text = "[" + std::string(name) + "]:" + service;
  } else {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(d.storage).sin_addr, name, sizeof name);
    d.text = std::string(name) + ":" + service;
  }
  return d;
}

UdpSender::~UdpSender() {
  if (m_fd >= 0) ::close(m_fd);
}

void UdpSender::Open(const Destination& to) {
  const int fd = ::socket(to.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    throw SocketError(SocketError::Cause::Other, "cannot send to " + to.text + ": " + std::strerror(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to.storage), to.length) != 0) {
    const int error = errno;
    ::close(fd);
    std::string why = LinkLocalWithoutInterface(to.storage, error, to.text);
    throw SocketError(SocketError::Cause::Other,
                      "cannot send to " + to.text + ": " + (why.empty() ? std::strerror(error) : why));
  }
  int requested = UdpSocket::kRequestedReceiveBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &requested, sizeof requested);
  m_fd = fd;
}

std::string UdpSender::LocalAddressText() const {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (m_fd < 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return {};
  char name[INET6_ADDRSTRLEN] = {};
  if (local.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(local).sin6_addr, name, sizeof name);
  else
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(local).sin_addr, name, sizeof name);
  return name;
}

void UdpSender::Add(std::span<const std::uint8_t> datagram) {
  m_vectors[m_queued] = {const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
  m_messages[m_queued] = {};
  m_messages[m_queued].msg_hdr.msg_iov = &m_vectors[m_queued];
  m_messages[m_queued].msg_hdr.msg_iovlen = 1;
  if (++m_queued == kBatch) Flush();
}

void UdpSender::Flush() {
  int done = 0;
  int refusedNow = 0;  // refusals reported while trying the datagram at done
  while (done < m_queued) {
    const int n = ::sendmmsg(m_fd, m_messages.data() + done, static_cast<unsigned>(m_queued - done), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A refusal is the ICMP port unreachable of a datagram sent before; reporting it clears it, and
      // this datagram was not sent: it is tried again, so that the first datagram to a collector just
      // started is not lost for the one before. Refusal after refusal gives up on it.
      if (errno == ECONNREFUSED) {
        ++m_refused;
        if (++refusedNow <= kRetriesAfterRefusal) continue;
      }
      // The system would not take this datagram (a full buffer, no route): count it, go on.
      ++m_failed;
      ++done;
      refusedNow = 0;
      continue;
    }
    m_sent += static_cast<std::uint64_t>(n);
    done += n;
    refusedNow = 0;
  }
  m_queued = 0;
}

std::uint64_t TakePendingRefusals(const std::vector<int>& fds) {
  // On loopback the system has the refusal at once; the short wait gives one from a host nearby the
  // time to come back.
  constexpr int kWaitMs = 20;
  std::vector<pollfd> polled;
  polled.reserve(fds.size());
  for (const int fd : fds)
    if (fd >= 0) polled.push_back({fd, 0, 0});  // errors are always reported
  if (polled.empty() || ::poll(polled.data(), polled.size(), kWaitMs) <= 0) return 0;
  std::uint64_t refusals = 0;
  for (const pollfd& p : polled) {
    if (!(p.revents & POLLERR)) continue;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == ECONNREFUSED) ++refusals;
  }
  return refusals;
}

void UdpSender::TakeLastRefusal() {
  if (m_sent > 0) m_refused += TakePendingRefusals({m_fd});
}

}  // namespace dravik::reception
