#pragma once

#include <cstddef>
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
  /// Room in the kernel for packets not yet read, and for those read but held (HoldWaiting).
  std::size_t ringBytes = 32u << 20;
};

/// Watches an interface through a packet socket whose ring the kernel fills and this process reads
/// in place: a kernel filter (compiled with libpcap) passes only incoming UDP datagrams to the port,
/// so the watch costs little beside the program that owns the port. Never binds the port. Packets
/// are handed as libpcap would hand them: Ethernet frames with their VLAN tag put back, or, on
/// "any" and on interfaces without Ethernet headers, behind a Linux cooked header.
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
    return dispatch(maxCount, &Trampoline<Plain>, const_cast<void*>(static_cast<const void*>(&handler)),
                    false);
  }
  /// Like ReadWaiting, but the packets stay where they are, in the ring, until ReleaseBefore lets go
  /// of them (CapturedPacket::stable): for a reader that checks them later without copying them.
  /// The kernel has room for new packets only beside what is held: keep HeldBlocks() under Blocks().
  template <class Handler>
  int HoldWaiting(int maxCount, Handler&& handler) {
    using Plain = std::remove_reference_t<Handler>;
    return dispatch(maxCount, &Trampoline<Plain>, const_cast<void*>(static_cast<const void*>(&handler)),
                    true);
  }
  /// Gives the kernel back what was read before oldest (a packet's bytes as handed), or everything
  /// read when oldest is null.
  void ReleaseBefore(const std::uint8_t* oldest);
  /// The ring's blocks, and those read (or being read) and not given back yet.
  std::size_t Blocks() const { return m_blocks; }
  std::size_t HeldBlocks() const { return m_held + (m_inBlock ? 1 : 0); }
  /// Whether packets are held: the descriptor then reads as ready whether or not a new block is, so
  /// a reader waits a while instead of waiting on it.
  bool Holding() const { return HeldBlocks() > 0; }
  /// Whether a packet waits to be read.
  bool Ready() const;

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
  int dispatch(int maxCount, RawHandler handler, void* user, bool hold);
  std::uint8_t* blockAt(std::size_t index) const { return m_ring + index * m_blockBytes; }
  void close();

  int m_fd = -1;
  std::uint8_t* m_ring = nullptr;  // the kernel's ring, m_blocks blocks of m_blockBytes
  std::size_t m_ringBytes = 0, m_blockBytes = 0, m_blocks = 0;
  std::size_t m_block = 0;      // the block read next, or being read (m_inBlock)
  std::size_t m_firstHeld = 0;  // the oldest block read to the end and not given back
  std::size_t m_held = 0;       // blocks read to the end and not given back, from m_firstHeld on
  bool m_inBlock = false;
  std::uint32_t m_leftInBlock = 0;       // its packets not read yet
  const std::uint8_t* m_next = nullptr;  // the next of them
  bool m_cooked = false;                 // a Linux cooked header is put before each packet
  pcap* m_dead = nullptr;                // the saved capture's link type and length, for its writer
  pcap_dumper* m_dumper = nullptr;
  std::string m_savePath;
  LinkType m_link = LinkType::Ethernet;
  std::uint64_t m_seen = 0;
  mutable std::uint64_t m_dropped = 0;  // the kernel's counts reset on every read: summed here
  RawHandler m_handler = nullptr;
  void* m_user = nullptr;
  bool m_sendersFiltered = false;
  bool m_breakRequested = false;  // packets of the same read after BreakLoop are neither saved nor handed on
};

}  // namespace dravik::reception
