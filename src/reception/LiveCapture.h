#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "reception/CaptureReader.h"
#include "reception/Decapsulate.h"

struct pcap;
struct pcap_dumper;

namespace dravik::reception {

/// An interface that cannot be watched; the message is one line a user can act on.
class LiveCaptureError : public std::runtime_error {
 public:
  enum class Cause {
    NoPermission,     // needs root or CAP_NET_RAW
    NoSuchInterface,  // no interface of that name
    Other,
  };
  LiveCaptureError(Cause cause, const std::string& message) : std::runtime_error(message), m_cause(cause) {}
  Cause WhatFailed() const { return m_cause; }

 private:
  Cause m_cause;
};

/// What to watch: UDP datagrams arriving on an interface for one port (and, when given, one local
/// address), optionally saved to a pcap file as they are seen.
struct LiveCaptureOptions {
  std::string interface;  // a name as `ip link` lists it, or "any"
  std::uint16_t port = 6343;
  std::string address;  // only datagrams to this IPv4 or IPv6 address (never a name); empty for all
  /// Only datagrams from these IPv4 or IPv6 addresses (never names); empty for all. The kernel drops
  /// the others, so they cost nothing; a list too long for a kernel filter (over 1,000 addresses) is
  /// left to the caller (see SendersFiltered).
  std::vector<std::string> senders;
  /// The executable, named in the remedy when the permission is missing.
  std::string program = "dravik-cli";
};

/// Watches an interface with libpcap: a kernel filter passes only incoming UDP datagrams to the
/// port, so the watch costs little beside the program that owns the port. Never binds the port.
class LiveCapture {
 public:
  struct Statistics {
    std::uint64_t seen = 0;             // packets the filter passed and this capture read
    std::uint64_t droppedByKernel = 0;  // packets the capture buffer had no room for
  };

  /// Opens the interface; throws LiveCaptureError. An address that is not an IP address and an
  /// interface that does not exist are told apart before any permission is needed.
  explicit LiveCapture(const LiveCaptureOptions& options);
  ~LiveCapture();
  LiveCapture(const LiveCapture&) = delete;
  LiveCapture& operator=(const LiveCapture&) = delete;

  /// The descriptor to wait on for readability.
  int Fd() const { return m_fd; }
  LinkType Link() const { return m_link; }
  /// Whether the kernel filter passes only the senders asked for (false when none were asked for,
  /// or when the list was too long for a kernel filter: then every sender passes).
  bool SendersFiltered() const { return m_sendersFiltered; }

  /// Hands at most maxCount packets that are waiting, without blocking, to handler(const
  /// CapturedPacket&), saving each when saving. Returns how many were read; 0 when none waits.
  template <class Handler>
  int ReadWaiting(int maxCount, Handler&& handler) {
    using Plain = std::remove_reference_t<Handler>;
    return dispatch(maxCount, &Trampoline<Plain>, const_cast<void*>(static_cast<const void*>(&handler)));
  }

  /// Asks the handler loop to stop: ReadWaiting returns after the current packet.
  void BreakLoop();
  /// Counts so far; the kernel's count of dropped packets is read from the capture.
  Statistics Stats() const;
  /// From now on also writes every packet seen, as pcap, to file (which it closes in FinishSave or
  /// at the end); shownAs names it in messages. Throws LiveCaptureError.
  void SaveTo(std::FILE* file, const std::string& shownAs);
  /// Flushes and closes the save file; throws LiveCaptureError on a write error.
  void FinishSave();

 private:
  using RawHandler = void (*)(void* user, const CapturedPacket& packet);
  template <class Handler>
  static void Trampoline(void* user, const CapturedPacket& packet) {
    (*static_cast<Handler*>(user))(packet);
  }
  int dispatch(int maxCount, RawHandler handler, void* user);

  pcap* m_pcap = nullptr;
  pcap_dumper* m_dumper = nullptr;
  std::string m_savePath;
  int m_fd = -1;
  LinkType m_link = LinkType::Ethernet;
  std::uint64_t m_seen = 0;
  RawHandler m_handler = nullptr;
  void* m_user = nullptr;
  bool m_sendersFiltered = false;
  bool m_breakRequested = false;  // packets of the same read after BreakLoop are neither saved nor handed on
};

}  // namespace dravik::reception
