#include "reception/UdpSocket.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/Plural.h"

namespace dravik::reception {

std::string LinkLocalWithoutInterface(const sockaddr_storage& address, int error, std::string shown) {
  if (error != EINVAL || address.ss_family != AF_INET6) return {};
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  if (!IN6_IS_ADDR_LINKLOCAL(&v6.sin6_addr) || v6.sin6_scope_id != 0) return {};
  if (shown.starts_with('[')) shown = shown.substr(1, shown.find(']') - 1);
  return "a link-local address needs its interface, e.g. " + shown + "%eth0 (ip -br address lists them)";
}

namespace {

std::string Where(const std::string& address, std::uint16_t port) {
  return "cannot receive on address " + (address.empty() ? std::string("0.0.0.0") : address) + " port " +
         std::to_string(port) + ": ";
}

SocketError BindFailure(int error, const std::string& address, std::uint16_t port) {
  using Cause = SocketError::Cause;
  const std::string where = Where(address, port);
  switch (error) {
    case EADDRINUSE:
      return {Cause::PortInUse, where +
                                    "another program already receives on this port (ss -ulpn shows which); "
                                    "to check beside it, watch the interface with --interface"};
    case EADDRNOTAVAIL:
      return {Cause::NotLocal, where + "it is not an address of this machine (ip -br address lists them)"};
    case EACCES:
    case EPERM:
      return {Cause::NoPermission, where + "permission denied (ports below 1024 need root)"};
    default:
      return {Cause::Other, where + std::strerror(error)};
  }
}

// The interface a zone names: by its name ("eth0") or, as RFC 4007 also writes it and as ping and
// the sending side take it, by its number ("2"); 0 when this machine has no such interface.
unsigned InterfaceOfZone(const std::string& zone) {
  if (const unsigned byName = if_nametoindex(zone.c_str()); byName != 0) return byName;
  unsigned number = 0;
  const auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), number);
  char name[IF_NAMESIZE];
  if (ec != std::errc() || end != zone.data() + zone.size() || if_indextoname(number, name) == nullptr)
    return 0;
  return number;
}

}  // namespace

std::optional<BindAddress> ParseBindAddress(const std::string& text, std::uint16_t port) {
  BindAddress a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  if (text.empty() || inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    if (text.empty()) v4->sin_addr.s_addr = htonl(INADDR_ANY);
    a.length = sizeof(sockaddr_in);
    return a;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  // A zone ("fe80::1%eth0") names the interface of a link-local address.
  std::string host = text;
  std::string zone;
  if (auto percent = text.find('%'); percent != std::string::npos) {
    host = text.substr(0, percent);
    zone = text.substr(percent + 1);
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
  if (!zone.empty()) {
    v6->sin6_scope_id = InterfaceOfZone(zone);
    if (v6->sin6_scope_id == 0) return std::nullopt;
  }
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  a.isV6 = true;
  a.length = sizeof(sockaddr_in6);
  return a;
}

UdpSocket::UdpSocket() : m_buffers(kBatch * kMaxDatagramSize) {}

UdpSocket::~UdpSocket() { Close(); }

void UdpSocket::Open(const std::string& address, std::uint16_t port) {
  Close();
  std::optional<BindAddress> local = ParseBindAddress(address, port);
  if (!local) {
    in6_addr host{};
    const std::size_t percent = address.find('%');
    if (percent != std::string::npos && inet_pton(AF_INET6, address.substr(0, percent).c_str(), &host) == 1) {
      throw SocketError(SocketError::Cause::NotLocal,
                        Where(address, port) + "this machine has no network interface '" +
                            address.substr(percent + 1) + "' (ip -br link lists them)");
    }
    throw SocketError(
        SocketError::Cause::NotAnAddress,
        "'" + address + "' is not an IPv4 or IPv6 address (e.g. 0.0.0.0, 192.0.2.1, ::, 2001:db8::1)");
  }
  int fd = ::socket(local->isV6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw SocketError(SocketError::Cause::Other, Where(address, port) + std::strerror(errno));
  // Room for bursts while the reader is busy. The system caps SO_RCVBUF at net.core.rmem_max; a
  // process allowed to administer the network (CAP_NET_ADMIN) may pass that cap, as others get it.
  int requested = kRequestedReceiveBuffer;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &requested, sizeof requested) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &requested, sizeof requested);
  // The kernel then tells, with each datagram, how many it dropped for want of buffer room.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local->storage), local->length) != 0) {
    const int error = errno;
    ::close(fd);
    if (std::string hint = LinkLocalWithoutInterface(local->storage, error, address); !hint.empty())
      throw SocketError(SocketError::Cause::NotLocal, Where(address, port) + hint);
    throw BindFailure(error, address, port);
  }
  m_fd = fd;
  m_stats = {};
}

void UdpSocket::Close() {
  if (m_fd < 0) return;
  ::close(m_fd);
  m_fd = -1;
  m_deliveredCount = 0;
}

std::uint16_t UdpSocket::LocalPort() const {
  if (m_fd < 0) return 0;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
}

int UdpSocket::ReceiveBufferBytes() const {
  if (m_fd < 0) return 0;
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &value, &len) != 0) return 0;
  return value;
}

void UdpSocket::noteSender(int i) {
  const sockaddr_storage& peer = m_peers[i];
  SenderAddress sender;
  if (peer.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      std::memcpy(sender.bytes, a.s6_addr + 12, 4);
    } else {
      sender.isV6 = true;
      std::memcpy(sender.bytes, a.s6_addr, 16);
    }
  } else {
    std::memcpy(sender.bytes, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, 4);
  }
  if (m_lastPeerText.empty() || !(sender == m_lastPeer)) {
    m_lastPeer = sender;
    m_lastPeerText = sender.ToText();
  }
}

int UdpSocket::ReceiveBatch(int maxCount) {
  m_deliveredCount = 0;
  if (m_fd < 0) return 0;
  const int want = maxCount < 1 ? 1 : (maxCount > kBatch ? kBatch : maxCount);
  for (int i = 0; i < want; ++i) {
    m_vectors[i] = {m_buffers.data() + i * kMaxDatagramSize, kMaxDatagramSize};
    msghdr& h = m_messages[i].msg_hdr;
    h = {};
    h.msg_name = &m_peers[i];
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_iov = &m_vectors[i];
    h.msg_iovlen = 1;
    h.msg_control = m_control[i].data();
    h.msg_controllen = kControlSize;
    m_messages[i].msg_len = 0;
  }
  const int n = ::recvmmsg(m_fd, m_messages.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
  if (n <= 0) return 0;  // nothing left (EAGAIN) or a transient error: wait for the next wake-up
  for (int i = 0; i < n; ++i) {
    msghdr& h = m_messages[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
        std::uint32_t dropped = 0;
        std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
        if (dropped > m_stats.overflowed) m_stats.overflowed = dropped;
      }
    }
    // MSG_TRUNC: the datagram was longer than the buffer and would arrive cut short.
    if (h.msg_flags & MSG_TRUNC) {
      ++m_stats.oversized;
      continue;
    }
    const std::size_t size = m_messages[i].msg_len;
    if (size == 0) {
      ++m_stats.empty;
      continue;
    }
    ++m_stats.delivered;
    noteSender(i);
    std::string& text = m_senderTexts[m_deliveredCount];
    text.assign(m_lastPeerText);
    m_delivered[m_deliveredCount++] = {m_buffers.data() + i * kMaxDatagramSize, size, text, m_lastPeer};
  }
  return n;
}

std::vector<std::string> SkippedBySocket(const UdpSocket::Statistics& stats) {
  std::vector<std::string> skipped;
  if (stats.empty) skipped.push_back(Plural(stats.empty, "empty UDP datagram", "empty UDP datagrams"));
  if (stats.oversized) {
    skipped.push_back(Plural(stats.oversized, "UDP datagram", "UDP datagrams") + " over " +
                      std::to_string(kMaxDatagramSize) + " bytes");
  }
  return skipped;
}

std::vector<std::string> UncheckedDatagramNotes(std::uint64_t lost, bool socket,
                                                const std::vector<std::string>& skipped) {
  std::vector<std::string> notes;
  if (lost > 0) {
    notes.push_back("Lost before checking: " + Plural(lost, "datagram", "datagrams") +
                    (socket ? " (the receive buffer was full; raising net.core.rmem_max helps)"
                            : " (the capture buffer was full)"));
  }
  for (const std::string& phrase : skipped) notes.push_back("Skipped: " + phrase);
  return notes;
}

}  // namespace dravik::reception
