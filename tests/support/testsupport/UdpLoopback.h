#pragma once

// Real UDP sockets on loopback for tests and benchmarks: a sender to 127.0.0.1 or ::1 and a socket
// that holds a port so that binding it again fails. Plain POSIX; no event loop.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace dravik::test {

/// The receive buffer Linux reports for a request of `requested` bytes: twice the size granted, which
/// is the request capped at net.core.rmem_max, or the whole request for a process that may
/// administer the network (CAP_NET_ADMIN, bit 12 of its effective capabilities). 0 when unknown.
inline long ExpectedReceiveBuffer(long requested) {
  long rmemMax = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmemMax;
  if (rmemMax <= 0) return 0;
  std::ifstream status("/proc/self/status");
  unsigned long long effective = 0;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("CapEff:", 0) == 0) effective = std::stoull(line.substr(7), nullptr, 16);
  return 2 * ((effective >> 12 & 1) ? requested : std::min(requested, rmemMax));
}

/// Fills a socket address for a numeric IPv4 or IPv6 address text and a port.
inline socklen_t LoopbackAddress(const std::string& address, std::uint16_t port, sockaddr_storage& out) {
  out = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return sizeof(sockaddr_in);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) != 1)
    throw std::runtime_error("bad address " + address);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  return sizeof(sockaddr_in6);
}

/// A UDP socket that sends to one address and port (127.0.0.1 by default).
class UdpSender {
 public:
  explicit UdpSender(std::uint16_t port, const std::string& address = "127.0.0.1") {
    m_targetLength = LoopbackAddress(address, port, m_target);
    m_fd = ::socket(m_target.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) throw std::runtime_error("socket");
  }
  ~UdpSender() { ::close(m_fd); }
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;

  void Send(const std::vector<std::uint8_t>& bytes) const {
    if (::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&m_target),
                 m_targetLength) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("sendto failed");
    }
  }
  int Fd() const { return m_fd; }
  const sockaddr_storage& Target() const { return m_target; }
  socklen_t TargetLength() const { return m_targetLength; }

 private:
  int m_fd = -1;
  sockaddr_storage m_target{};
  socklen_t m_targetLength = 0;
};

/// A UDP socket bound to a loopback address and a free port (or the port given), holding it.
class UdpPortHolder {
 public:
  explicit UdpPortHolder(const std::string& address = "127.0.0.1", std::uint16_t port = 0) {
    sockaddr_storage a{};
    socklen_t len = LoopbackAddress(address, port, a);
    m_fd = ::socket(a.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), len) != 0) throw std::runtime_error("bind");
    len = sizeof a;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  }
  ~UdpPortHolder() { ::close(m_fd); }
  UdpPortHolder(const UdpPortHolder&) = delete;
  UdpPortHolder& operator=(const UdpPortHolder&) = delete;
  std::uint16_t Port() const { return m_port; }
  int Fd() const { return m_fd; }

 private:
  int m_fd = -1;
  std::uint16_t m_port = 0;
};

/// Whether this host can bind ::1 (some containers have no IPv6 at all).
inline bool HasIPv6Loopback() {
  try {
    UdpPortHolder probe("::1");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace dravik::test
