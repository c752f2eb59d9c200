#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "environment/DateTime.h"
#include "reception/Decapsulate.h"

struct pcap;

namespace dravik::reception {

/// A capture that cannot be read at all: missing, unreadable, not a capture, or of a link type we
/// do not decode. The message is one line a user can act on.
class CaptureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// One packet as the capture holds it. The bytes stay valid until the next call of Next.
struct CapturedPacket {
  const std::uint8_t* data = nullptr;
  std::size_t captured = 0;        // bytes in the capture
  std::size_t wireLength = 0;      // bytes the packet had on the wire
  std::int64_t unixSeconds = 0;    // capture time: whole seconds since the Unix epoch (any 64-bit value)
  std::uint32_t microseconds = 0;  // and the microseconds within that second, 0 to 999999
};

/// The capture time as a date-time. Times from year 1 to 9999 are taken as they are; a time outside
/// them (a damaged or hand-made capture: pcapng allows seconds up to 2^64) keeps its time of day and
/// its date within the 400-year Gregorian cycle, moved into the years 2000 to 2399.
TDateTime CaptureTimeToDateTime(std::int64_t unixSeconds, std::uint32_t microseconds);

/// The capture path that stands for standard input, as in `tcpdump -w - | dravik-cli check -`.
inline constexpr const char* kStandardInputPath = "-";

/// Reads the packets of a pcap or pcapng file in order. The one reader of capture files.
class CaptureReader {
 public:
  /// Opens path ("-": standard input); throws CaptureError when it is missing, unreadable, not a capture, or
  /// of a link type that Decapsulate does not handle.
  explicit CaptureReader(const std::string& path);
  ~CaptureReader();
  CaptureReader(const CaptureReader&) = delete;
  CaptureReader& operator=(const CaptureReader&) = delete;

  /// The next packet; false at the end of the capture or at a break (see Break).
  bool Next(CapturedPacket& packet);
  /// Empty after a clean end; otherwise libpcap's account of what stopped the reading.
  const std::string& Break() const { return m_break; }
  /// Whether the break is only a last packet cut short at the end of the file (a capture tool
  /// stopped mid-write), as opposed to a damaged record with more of the file behind it.
  bool BreakIsCutShortEnd() const { return m_breakIsCutShortEnd; }

  /// The capture as messages name it: its path, or "standard input".
  const std::string& Name() const { return m_name; }
  LinkType Link() const { return m_link; }
  /// The capture's link type as its file records it (a DLT_ value), and its snapshot length: what a
  /// capture of some of its packets is written with (CaptureWriter).
  int Datalink() const;
  int SnapshotLength() const;
  /// The capture's link type as libpcap describes it, e.g. "Ethernet".
  const std::string& LinkName() const { return m_linkName; }
  /// Bytes of the file read so far, and the file's size (0 when unknown), for progress reports.
  std::uint64_t BytesRead() const;
  std::uint64_t FileSize() const { return m_fileSize; }
  /// The descriptor the capture is read from (a copy of standard input for "-").
  int Fd() const;

 private:
  std::string m_name;
  std::unique_ptr<char[]> m_buffer;  // the stream's buffer; outlives m_pcap, which owns the stream
  pcap* m_pcap = nullptr;
  LinkType m_link = LinkType::Ethernet;
  std::string m_linkName;
  std::string m_break;
  bool m_breakIsCutShortEnd = false;
  std::uint64_t m_fileSize = 0;
};

}  // namespace dravik::reception
