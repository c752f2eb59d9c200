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

/// One packet as the capture holds it. The bytes stay valid until the next call of Next, or longer
/// when stable says so.
struct CapturedPacket {
  const std::uint8_t* data = nullptr;
  std::size_t captured = 0;        // bytes in the capture
  std::size_t wireLength = 0;      // bytes the packet had on the wire
  std::int64_t unixSeconds = 0;    // capture time: whole seconds since the Unix epoch (any 64-bit value)
  std::uint32_t microseconds = 0;  // and the microseconds within that second, 0 to 999999
  /// True when the bytes stay valid until the reader is destroyed or releases them (ReleaseBefore);
  /// false when only until the next call of Next.
  bool stable = false;
};

/// The capture time as a date-time. Times from year 1 to 9999 are taken as they are; a time outside
/// them (a damaged or hand-made capture: pcapng allows seconds up to 2^64) keeps its time of day and
/// its date within the 400-year Gregorian cycle, moved into the years 2000 to 2399.
TDateTime CaptureTimeToDateTime(std::int64_t unixSeconds, std::uint32_t microseconds);

/// The capture path that stands for standard input, as in `tcpdump -w - | dravik-cli check -`.
inline constexpr const char* kStandardInputPath = "-";

/// Capture bytes a caller that keeps no packet reads between two calls of ReleaseBefore: resident
/// memory stays near this size rather than the size of the file.
inline constexpr std::size_t kReleaseReadEvery = 2u << 20;

/// Reads the packets of a pcap or pcapng file in order. The one reader of capture files.
///
/// A classic pcap file (not standard input) is also mapped into memory, and its records are handed
/// out in place as long as they are plain; from the first record that is not (a length beyond the
/// limits, a fraction of a second out of range, a record running past the end), libpcap reads the
/// rest, so damaged files break exactly as libpcap says. Only the size at open is mapped: a capture
/// still being appended to is read to its end by libpcap. A capture that another program truncates
/// while it is being read ends the process with SIGBUS when a page past the new end is touched.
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

  /// Gives back the memory of the mapped pages wholly before p (a packet's data); a caller that
  /// keeps no packet calls it with the current one now and then, so that resident memory does not
  /// grow with the file. The bytes of packets before p must not be used afterwards. Does nothing
  /// when p is not a mapped packet.
  void ReleaseBefore(const std::uint8_t* p);

 private:
  std::string m_name;
  std::unique_ptr<char[]> m_buffer;  // the stream's buffer; outlives m_pcap, which owns the stream
  pcap* m_pcap = nullptr;
  LinkType m_link = LinkType::Ethernet;
  std::string m_linkName;
  std::string m_break;
  bool m_breakIsCutShortEnd = false;
  std::uint64_t m_fileSize = 0;

  bool NextMapped(CapturedPacket& packet);
  void MapAhead(std::size_t end);
  void MapClassicPcap(int fd);

  // The mapped file, while its records are walked in place (m_walking).
  const std::uint8_t* m_map = nullptr;
  std::size_t m_mapSize = 0;
  std::size_t m_offset = 0;     // the next record
  std::size_t m_fetchedTo = 0;  // fetched into the cache up to here
  std::size_t m_released = 0;   // bytes from the start already given back (whole pages)
  std::size_t m_populated = 0;  // bytes from the start made present (MapAhead)
  bool m_mappedAhead = true;    // false where the kernel cannot make pages present in advance
  bool m_walking = false;
  bool m_bigEndian = false;
  bool m_swapped = false;  // the file's byte order is not this machine's
  bool m_nanoseconds = false;
  std::uint32_t m_plainCaptured = 0;  // the longest record taken in place
};

}  // namespace dravik::reception
