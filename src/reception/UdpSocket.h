#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "reception/Decapsulate.h"

namespace dravik::reception {

/// Why a socket could not be opened; the message says it in one line a user can act on.
class SocketError : public std::runtime_error {
 public:
  enum class Cause {
    NotAnAddress,  // the address text is neither IPv4 nor IPv6
    PortInUse,     // another socket owns the address and port
    NotLocal,      // the address is not one of this machine's
    NoPermission,  // e.g. a port below 1024 without root
    Other,
  };
  SocketError(Cause cause, const std::string& message) : std::runtime_error(message), m_cause(cause) {}
  Cause WhatFailed() const { return m_cause; }

 private:
  Cause m_cause;
};

/// For a link-local IPv6 address without its interface, of which the system says only "Invalid
/// argument", what to add: "a link-local address needs its interface, e.g. fe80::1%eth0 (...)",
/// shown as the user wrote it (its brackets and port left out). Empty for any other address or error.
std::string LinkLocalWithoutInterface(const sockaddr_storage& address, int error, std::string shown);

/// A local address to bind: IPv4 or IPv6.
struct BindAddress {
  bool isV6 = false;
  sockaddr_storage storage{};
  socklen_t length = 0;
};

/// Parses an address to bind: empty text is every local IPv4 address (0.0.0.0), otherwise dotted
/// decimal IPv4 or any IPv6 text form (`::` for every local address), an IPv6 one with the zone of
/// its interface by name or number (fe80::1%eth0, fe80::1%2). Nothing when it is neither, or when
/// the zone names no interface of this machine.
std::optional<BindAddress> ParseBindAddress(const std::string& text, std::uint16_t port);

/// One datagram read from the socket. data stays valid until the next ReceiveBatch or Close.
struct ReceivedDatagram {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::string_view sender;  // dotted decimal for IPv4, the usual IPv6 text for IPv6
  SenderAddress address;    // the same sender as bytes
};

/// A non-blocking UDP socket read in batches (recvmmsg). Empty datagrams and datagrams longer than
/// kMaxDatagramSize are read and dropped, never delivered. Senders are given as text; an IPv4
/// sender reaching a dual-stack IPv6 socket is shown in its plain IPv4 form, as a capture shows it.
/// Not thread-safe; knows nothing of event loops: the owner waits on Fd() however it likes.
class UdpSocket {
 public:
  /// Receive buffer asked of the system; Linux grants at most net.core.rmem_max unless the process
  /// may administer the network.
  static constexpr int kRequestedReceiveBuffer = 16 << 20;
  /// Datagrams read per system call at most.
  static constexpr int kBatch = 32;

  struct Statistics {
    std::uint64_t delivered = 0;
    std::uint64_t empty = 0;      // 0-byte datagrams dropped
    std::uint64_t oversized = 0;  // datagrams over kMaxDatagramSize dropped
    /// Datagrams the system dropped because the receive buffer was full, as of the last datagram
    /// read (the kernel reports the running count with each datagram).
    std::uint64_t overflowed = 0;
  };

  UdpSocket();
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  /// Opens a UDP socket bound to address and port (0 lets the system choose); see ParseBindAddress
  /// for the address forms. A socket already open is closed first. Throws SocketError, leaving
  /// nothing open.
  void Open(const std::string& address, std::uint16_t port);
  /// Closes the socket; datagrams still waiting are discarded. Does nothing when closed.
  void Close();

  bool IsOpen() const { return m_fd >= 0; }
  /// The descriptor to wait on for readability; -1 when closed.
  int Fd() const { return m_fd; }
  /// The port the socket is bound to (the one chosen by the system for port 0); 0 when closed.
  std::uint16_t LocalPort() const;
  /// The receive buffer the system granted, in bytes as the kernel reports it; 0 when closed.
  int ReceiveBufferBytes() const;
  const Statistics& Stats() const { return m_stats; }

  /// Reads at most maxCount (up to kBatch) datagrams that are waiting, without blocking. Returns
  /// how many were read, dropped ones included: 0 when none was waiting (or on a transient
  /// error). The delivered ones are in Delivered() until the next call.
  int ReceiveBatch(int maxCount = kBatch);
  std::span<const ReceivedDatagram> Delivered() const { return {m_delivered.data(), m_deliveredCount}; }

 private:
  // Control-message room for the kernel's drop counter (SO_RXQ_OVFL) of each datagram.
  static constexpr std::size_t kControlSize = 32;

  void noteSender(int i);

  int m_fd = -1;
  Statistics m_stats;
  std::vector<std::uint8_t> m_buffers;  // kBatch buffers of kMaxDatagramSize bytes
  std::array<mmsghdr, kBatch> m_messages{};
  std::array<iovec, kBatch> m_vectors{};
  std::array<sockaddr_storage, kBatch> m_peers{};
  std::array<std::array<std::uint8_t, kControlSize>, kBatch> m_control{};
  std::array<ReceivedDatagram, kBatch> m_delivered{};
  std::array<std::string, kBatch> m_senderTexts;  // the sender of each delivered datagram
  std::size_t m_deliveredCount = 0;
  // Exporters are few: the text of the last sender is kept instead of formatting it per datagram.
  SenderAddress m_lastPeer;
  std::string m_lastPeerText;
};

/// What a socket read but did not deliver, one phrase each ("2 UDP datagrams over 8192 bytes"):
/// empty datagrams and datagrams over kMaxDatagramSize.
std::vector<std::string> SkippedBySocket(const UdpSocket::Statistics& stats);

/// A live run's report notes on datagrams that arrived but were never checked: those lost before
/// checking because the socket's receive buffer (socket) or the capture's buffer was full, then each
/// phrase of skipped, so every front end that receives live tells them alike.
std::vector<std::string> UncheckedDatagramNotes(std::uint64_t lost, bool socket,
                                                const std::vector<std::string>& skipped);

}  // namespace dravik::reception
