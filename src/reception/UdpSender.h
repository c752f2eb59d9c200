#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "reception/UdpSocket.h"

namespace dravik::reception {

/// A destination given as HOST:PORT, resolved once.
struct Destination {
  sockaddr_storage storage{};
  socklen_t length = 0;
  std::string text;  // "192.0.2.1:6343" or "[2001:db8::1]:6343"
};

/// Splits "ADDR:PORT" or "[IPV6]:PORT" into the address and the port (1 to 65535; with allowZero
/// also 0, for a port the system chooses). False, with a one-line error naming the text, when it is
/// not of that form.
bool SplitHostPort(const std::string& text, std::string& host, std::uint16_t& port, std::string& error,
                   bool allowZero = false);

/// Resolves HOST:PORT (a name is looked up once, its first address taken); throws SocketError.
Destination ResolveDestination(const std::string& text);

/// Sends datagrams to one destination from a socket connected to it, in batches (sendmmsg). The
/// local address and port are the system's choice, the same for every datagram.
class UdpSender {
 public:
  static constexpr int kBatch = UdpSocket::kBatch;

  UdpSender() = default;
  ~UdpSender();
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;

  /// Opens the socket and connects it; throws SocketError.
  void Open(const Destination& to);
  /// The local address the datagrams leave from, as text (no port).
  std::string LocalAddressText() const;

  /// Queues one datagram (the bytes must stay valid until Flush); flushes when the batch is full.
  void Add(std::span<const std::uint8_t> datagram);
  /// Sends what is queued. Datagrams the system would not take (a full buffer, no route) are counted
  /// in Failed; refusals of earlier datagrams (ICMP port unreachable: nothing listened) in Refused.
  void Flush();
  /// At the end: counts a refusal of the last datagrams sent, which no later send would report,
  /// waiting briefly for one from a host nearby. Without it a run whose every datagram went to
  /// nothing could tell no refusal at all.
  void TakeLastRefusal();
  std::uint64_t Sent() const { return m_sent; }
  std::uint64_t Failed() const { return m_failed; }
  /// How often the destination refused datagrams sent before: each one tells of at least one that
  /// was lost there.
  std::uint64_t Refused() const { return m_refused; }

 private:
  static constexpr int kRetriesAfterRefusal = 2;

  int m_fd = -1;
  std::array<mmsghdr, kBatch> m_messages{};
  std::array<iovec, kBatch> m_vectors{};
  int m_queued = 0;
  std::uint64_t m_sent = 0;
  std::uint64_t m_failed = 0;
  std::uint64_t m_refused = 0;
};

/// Of these UDP sockets, how many hold a refusal (ICMP port unreachable) of a datagram they sent
/// that no later send reported, waiting briefly for one to come back; each refusal is taken. At the
/// end of a run: without it a run whose every datagram went to nothing could tell no refusal at all.
std::uint64_t TakePendingRefusals(const std::vector<int>& fds);

}  // namespace dravik::reception
