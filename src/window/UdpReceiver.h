#pragma once

#include <QObject>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "reception/UdpSocket.h"

class QSocketNotifier;

namespace dravik {

/// The socket cannot be bound; the message is the one the user sees.
class SocketBindError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Text of SocketBindError, for every failed bind.
inline constexpr const char* kSocketBindFailedText =
    "Socket konnte nicht gebunden werden. Adresse und Port werden bereits verwendet.";

/// Receives UDP datagrams on one IPv4 socket (the shared reception socket) and hands each one, in
/// arrival order, to a handler on the thread that owns this object (the main thread). This class is
/// only the event-loop wiring: the socket is read from that thread's event loop: every wake-up reads what is
/// waiting, in batches, but stops after a bounded amount of work so that the loop keeps serving the window
/// under a flood; the rest is read on the next wake-up. Empty datagrams and datagrams longer than
/// kMaxDatagramSize are read and dropped, never delivered.
class UdpReceiver : public QObject {
  Q_OBJECT

 public:
  /// data/size: the whole datagram; peerIP: the sender's address as dotted decimal text.
  using DatagramHandler =
      std::function<void(const std::uint8_t* data, std::size_t size, std::string_view peerIP)>;

  static constexpr std::size_t kMaxDatagramSize = reception::kMaxDatagramSize;
  /// Receive buffer asked of the system; Linux grants at most net.core.rmem_max unless the process
  /// may administer the network.
  static constexpr int kRequestedReceiveBuffer = reception::UdpSocket::kRequestedReceiveBuffer;
  /// Datagrams handled per wake-up, by default, before the event loop gets its turn again.
  static constexpr int kMaxDatagramsPerWakeup = 256;

  struct Statistics {
    std::uint64_t delivered = 0;
    std::uint64_t empty = 0;      // 0-byte datagrams dropped
    std::uint64_t oversized = 0;  // datagrams over kMaxDatagramSize dropped
    std::uint64_t wakeups = 0;    // socket read notifications served
  };

  explicit UdpReceiver(QObject* parent = nullptr);
  ~UdpReceiver() override;
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  void SetHandler(DatagramHandler handler) { m_handler = std::move(handler); }
  /// Datagrams handled per wake-up (at least 1); more waiting ones are read on the next wake-up.
  void SetMaxDatagramsPerWakeup(int count) { m_maxPerWakeup = count < 1 ? 1 : count; }
  int MaxDatagramsPerWakeup() const { return m_maxPerWakeup; }

  /// Opens an IPv4 UDP socket bound to address (dotted decimal; empty text binds all local IPv4
  /// addresses) and port (0 lets the system choose) and starts reading it. A socket already open is
  /// closed first. Throws SocketBindError when the socket cannot be bound, leaving nothing open.
  void Open(const std::string& address, std::uint16_t port);
  /// Stops reading and closes the socket; datagrams still waiting are discarded. Does nothing when
  /// closed.
  void Close();

  bool IsActive() const { return m_socket.IsOpen(); }
  /// The port the socket is bound to (the one chosen by the system for port 0); 0 when closed.
  std::uint16_t LocalPort() const { return m_socket.LocalPort(); }
  /// The receive buffer the system granted, in bytes as the kernel reports it; 0 when closed.
  int ReceiveBufferBytes() const { return m_socket.ReceiveBufferBytes(); }
  const Statistics& Stats() const;
  /// The socket's own counts of what it received, dropped and skipped since it was opened.
  const reception::UdpSocket::Statistics& SocketStats() const { return m_socket.Stats(); }

 private:
  void drain();

  reception::UdpSocket m_socket;
  QSocketNotifier* m_notifier = nullptr;  // child of this object
  DatagramHandler m_handler;
  int m_maxPerWakeup = kMaxDatagramsPerWakeup;
  std::uint64_t m_wakeups = 0;
  mutable Statistics m_stats;
};

}  // namespace dravik
