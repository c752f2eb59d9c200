#pragma once

#include <string>

#include "reception/CaptureReader.h"

struct pcap;
struct pcap_dumper;

namespace dravik::reception {

/// Writes packets to a pcap file with libpcap's writer, as listen --save-capture does: e.g. the
/// packets of one sender taken from a larger capture, to be checked on their own.
class CaptureWriter {
 public:
  /// Creates path for packets of the link type datalink (a DLT_ value) cut at snapshotLength;
  /// throws CaptureError when it cannot.
  CaptureWriter(const std::string& path, int datalink, int snapshotLength);
  ~CaptureWriter();
  CaptureWriter(const CaptureWriter&) = delete;
  CaptureWriter& operator=(const CaptureWriter&) = delete;

  /// Appends one packet with its capture time and lengths.
  void Write(const CapturedPacket& packet);
  /// Flushes and closes the file; throws CaptureError on a write error.
  void Finish();

 private:
  std::string m_path;
  pcap* m_pcap = nullptr;
  pcap_dumper* m_dumper = nullptr;
};

}  // namespace dravik::reception
