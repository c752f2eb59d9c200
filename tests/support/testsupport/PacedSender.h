#pragma once

// sFlow datagrams sent over loopback at a steady rate, for the flood tests and the reception
// benchmarks of listen and of the window.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "sflowgen/SFlowBuilder.h"

namespace dravik::test {

/// A realistic datagram (about 1,400 bytes, seven flow samples of seven sources, one TCP or UDP
/// record each) whose copies are renumbered before they are sent, so that every sample is sequenced
/// and every record checked, as from a healthy exporter.
class NumberedDatagram {
 public:
  NumberedDatagram();
  const sflowgen::Bytes& Model() const { return m_model; }
  /// Gives the copy (of Model()) datagram and sample sequence number n, and sample pools n * 1000.
  void Number(sflowgen::Bytes& copy, std::uint32_t n) const;

 private:
  sflowgen::Bytes m_model;
  std::vector<std::size_t> m_sampleOffsets;
};

/// Sends to 127.0.0.1 at a steady rate, in batches of sendmmsg.
class PacedSender {
 public:
  enum class Mode {
    /// Realistic numbered datagrams (above), from 127.0.0.1, or with `exporters` above one from
    /// 127.0.0.1, 127.0.0.2, ... in turn, each sender numbering its own from 1.
    Exporters,
    /// Header-only datagrams, each from another address of 127.0.0.0/8 (a flood of spoofed UDP):
    /// the receiver meets about `rate` new senders a second.
    Spoofed,
  };
  static constexpr int kBatch = 64;

  explicit PacedSender(std::uint16_t port, Mode mode = Mode::Exporters, std::uint32_t exporters = 1);
  ~PacedSender();
  PacedSender(const PacedSender&) = delete;
  PacedSender& operator=(const PacedSender&) = delete;

  /// Sends `rate` datagrams a second for `duration`; returns how many went out.
  std::uint64_t Run(double rate, std::chrono::duration<double> duration);

 private:
  int sendBatch(int count);

  Mode m_mode;
  std::uint32_t m_exporters;
  int m_fd = -1;
  sockaddr_in m_to{};
  NumberedDatagram m_numbered;
  std::vector<sflowgen::Bytes> m_buffers;  // one a datagram of a batch
  std::uint64_t m_sent = 0;
  std::uint32_t m_nextSpoofed = 0;
};

}  // namespace dravik::test
