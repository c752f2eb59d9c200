#include "reception/CaptureReader.h"

#include <pcap/pcap.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "base/ByteView.h"
#include "environment/DisplayText.h"

namespace dravik::reception {

namespace {

constexpr std::size_t kReadBufferSize = 1 << 20;
constexpr std::size_t kMappedFileReadBufferSize = 64 << 10;

// The classic pcap layout: a 24-byte file header (magic, version 2.4, ...), then records of a
// 16-byte header (seconds, fraction, captured length, wire length) and the captured bytes.
constexpr std::size_t kPcapFileHeaderSize = 24;
constexpr std::size_t kPcapRecordHeaderSize = 16;
constexpr std::uint32_t kPcapMicrosecondMagic = 0xa1b2c3d4;
constexpr std::uint32_t kPcapNanosecondMagic = 0xa1b23c4d;

/// Whether a file begins with a classic pcap magic number, in either byte order; read with pread,
/// so that the stream reading it later still starts at its beginning.
bool LooksLikeClassicPcap(int fd) {
  std::uint8_t bytes[4] = {};
  if (::pread(fd, bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return false;
  const ByteView magic(bytes, sizeof bytes);
  for (const std::uint32_t m : {*magic.u32le(0), *magic.u32be(0)})
    if (m == kPcapMicrosecondMagic || m == kPcapNanosecondMagic) return true;
  return false;
}
// libpcap's own limit on a record of the link types we read; a longer one is a damaged file.
constexpr std::uint32_t kLongestPlainRecord = 262144;
// The mapped pages are made present this much at a time, ahead of the reading (a multiple of the
// page size).
constexpr std::size_t kMapAheadWindow = 1 << 20;

// 0001-01-01 and 9999-12-31 23:59:59 UTC: the range a date-time holds to the millisecond.
constexpr std::int64_t kFirstExactSecond = -62135596800;
constexpr std::int64_t kLastExactSecond = 253402300799;
// The Gregorian calendar repeats every 400 years (146097 days, a whole number of weeks).
constexpr std::int64_t kGregorianCycleSeconds = 146097LL * 86400;
constexpr std::int64_t kYear2000 = 946684800;

std::string EmptyCaptureMessage(const std::string& path) {
  return path + " is empty, not a pcap or pcapng capture";
}

/// A plainer text for libpcap's messages about files it cannot take as a capture at all.
std::string OpenFailure(const std::string& rawPath, const char* libpcapMessage) {
  const std::string path = EscapeControlBytes(rawPath);
  std::string message = libpcapMessage;
  if (message.find("unknown file format") != std::string::npos) {
    return path + " is not a pcap or pcapng capture (" + message + ")";
  }
  // Nothing at all to read (an empty pipe, /dev/null): no header that could end early.
  if (message.find("header") != std::string::npos && message.find("only got 0") != std::string::npos) {
    return EmptyCaptureMessage(path);
  }
  if (message.find("header") != std::string::npos && message.find("truncated") != std::string::npos) {
    return path + " is not a complete pcap or pcapng capture: it ends inside the file header (" + message +
           ")";
  }
  return "cannot read " + path + ": " + message;
}

/// libpcap reads a pcapng capture with the link type of its first interface and stops at an
/// interface of another; the plain account of that says what to do about it.
std::string MixedLinkTypesBreak(const std::string& libpcapMessage, const std::string& firstLinkName) {
  static constexpr std::string_view kPrefix = "an interface has a type ";
  const std::size_t typeEnd = libpcapMessage.find(" different from the type of the first interface");
  if (libpcapMessage.rfind(kPrefix, 0) != 0 || typeEnd == std::string::npos) return libpcapMessage;
  const std::string type = libpcapMessage.substr(kPrefix.size(), typeEnd - kPrefix.size());
  return "an interface of the capture has another link type (" + type + ") than the first one (" +
         firstLinkName +
         "), and a capture is read with one link type; capture each interface into a file of its own "
         "(tcpdump -i INTERFACE -w FILE) and check each";
}

// The pcapng layout: blocks of a type, a total length, the body and the total length again; a
// section header block (its type reads the same in either order) sets the byte order that follows.
constexpr std::uint32_t kPcapngSectionHeader = 0x0A0D0D0A;
constexpr std::uint32_t kPcapngByteOrderMagic = 0x1A2B3C4D;
constexpr std::uint64_t kPcapngSmallestBlock = 12;

/// Whether the record or block that runs past the end of a capture file has a damaged length with
/// more of the file behind it, rather than being cut short by a capture tool stopped mid-write:
/// libpcap calls both a truncated file. A classic pcap record is damaged when the file holds more
/// behind its header than the whole packet had on the wire; a pcapng block when its trailer, and
/// after it a whole next block, stand where a shorter length would put them.
bool LengthPastEndDamaged(int fd, std::uint64_t fileSize) {
  if (fileSize < kPcapFileHeaderSize || fileSize > std::numeric_limits<std::size_t>::max()) return false;
  const auto size = static_cast<std::size_t>(fileSize);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return false;
  const ByteView file(static_cast<const std::uint8_t*>(map), size);
  bool bigEndian = *file.u32be(0) == kPcapMicrosecondMagic || *file.u32be(0) == kPcapNanosecondMagic;
  const bool classic =
      bigEndian || *file.u32le(0) == kPcapMicrosecondMagic || *file.u32le(0) == kPcapNanosecondMagic;
  const auto u32 = [&](std::uint64_t off) { return bigEndian ? file.u32be(off) : file.u32le(off); };
  bool damaged = false;
  if (classic) {
    for (std::uint64_t off = kPcapFileHeaderSize; file.has(off, kPcapRecordHeaderSize);) {
      const std::uint64_t captured = *u32(off + 8);
      const std::uint64_t behindHeader = size - off - kPcapRecordHeaderSize;
      if (captured > behindHeader) {
        damaged = behindHeader > *u32(off + 12);
        break;
      }
      off += kPcapRecordHeaderSize + captured;
    }
  } else {
    const auto wholeBlock = [&](std::uint64_t off, std::uint64_t length) {
      return length >= kPcapngSmallestBlock && length % 4 == 0 && length <= size - off &&
             u32(off + length - 4) == length;
    };
    for (std::uint64_t off = 0; file.has(off, kPcapngSmallestBlock);) {
      const bool section = *file.u32le(off) == kPcapngSectionHeader;
      if (off == 0 && !section) break;
      if (section) bigEndian = file.u32le(off + 8) != kPcapngByteOrderMagic;
      const std::uint64_t length = *u32(off + 4);
      if (length < kPcapngSmallestBlock) break;
      if (length <= size - off) {
        off += length;
        continue;
      }
      for (std::uint64_t shorter = kPcapngSmallestBlock;
           !damaged && shorter + kPcapngSmallestBlock <= size - off; shorter += 4) {
        if (!wholeBlock(off, shorter)) continue;
        damaged = wholeBlock(off + shorter, u32(off + shorter + 4).value_or(0));
      }
      break;
    }
  }
  ::munmap(map, size);
  return damaged;
}

}  // namespace

TDateTime CaptureTimeToDateTime(std::int64_t unixSeconds, std::uint32_t microseconds) {
  std::int64_t seconds = unixSeconds;
  if (seconds < kFirstExactSecond || seconds > kLastExactSecond) {
    // Computed from the remainder alone, so no step can overflow whatever the input.
    std::int64_t inCycle =
        (seconds % kGregorianCycleSeconds - kYear2000 % kGregorianCycleSeconds) % kGregorianCycleSeconds;
    if (inCycle < 0) inCycle += kGregorianCycleSeconds;
    seconds = kYear2000 + inCycle;
  }
  return UnixMsToDateTime(seconds * 1000 + microseconds / 1000);
}

CaptureReader::CaptureReader(const std::string& rawPath)
    : m_name(rawPath == kStandardInputPath ? "standard input" : rawPath) {
  const std::string path = EscapeControlBytes(rawPath);  // for messages; the file is opened by rawPath
  FILE* file = nullptr;
  if (rawPath == kStandardInputPath) {
    // A stream of our own on a copy of the descriptor: closing the capture leaves standard input open.
    int fd = ::dup(STDIN_FILENO);
    if (fd < 0 || !(file = ::fdopen(fd, "rb"))) {
      if (fd >= 0) ::close(fd);
      throw CaptureError("cannot read standard input: " + std::string(std::strerror(errno)));
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) m_fileSize = static_cast<std::uint64_t>(st.st_size);
  } else {
    // Checked here so that the common cases get plain messages rather than libpcap's.
    struct stat st {};
    if (::stat(rawPath.c_str(), &st) != 0) {
      throw CaptureError("cannot open " + path + ": " + std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) {
      throw CaptureError("cannot read " + path + ": it is a folder, not a capture file");
    }
    if (S_ISREG(st.st_mode)) m_fileSize = static_cast<std::uint64_t>(st.st_size);
    if (S_ISREG(st.st_mode) && st.st_size == 0) {
      throw CaptureError(EmptyCaptureMessage(path));
    }
    file = std::fopen(rawPath.c_str(), "rb");
    if (!file) throw CaptureError("cannot open " + path + ": " + std::strerror(errno));
  }

  // Our own stream buffer, and a large one: libpcap reads each packet with small freads, and a
  // 4 KiB stdio buffer would cost one read system call per few packets. A smaller file gets a
  // buffer of its size (one read), left unzeroed: stdio fills it before reading from it.
  // A classic pcap file is read in place (MapClassicPcap): stdio then reads only its header, and
  // whatever follows a damaged record or was appended since, so it gets a small buffer, whose pages
  // the first read would otherwise all fault in for 24 bytes.
  const std::size_t largest = rawPath != kStandardInputPath && LooksLikeClassicPcap(::fileno(file))
                                  ? kMappedFileReadBufferSize
                                  : kReadBufferSize;
  const std::size_t bufferSize =
      m_fileSize > 0 ? static_cast<std::size_t>(std::min<std::uint64_t>(m_fileSize + 1, largest)) : largest;
  m_buffer = std::make_unique_for_overwrite<char[]>(bufferSize);
  std::setvbuf(file, m_buffer.get(), _IOFBF, bufferSize);

  char error[PCAP_ERRBUF_SIZE] = {};
  m_pcap = pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_MICRO, error);
  if (!m_pcap) {
    std::fclose(file);
    throw CaptureError(OpenFailure(m_name, error));
  }
  int dlt = pcap_datalink(m_pcap);
  const char* name = pcap_datalink_val_to_name(dlt);
  const char* description = pcap_datalink_val_to_description(dlt);
  m_linkName = description ? description : name ? name : "link type " + std::to_string(dlt);
  auto link = LinkTypeOfDlt(dlt);
  if (!link) {
    pcap_close(m_pcap);
    m_pcap = nullptr;
    throw CaptureError(EscapeControlBytes(m_name) + " has the unsupported link type " + (name ? name : "") +
                       " (" + m_linkName + ", " + std::to_string(dlt) +
                       "); readable are Ethernet, Linux cooked v1/v2, raw IPv4/IPv6 and BSD loopback");
  }
  m_link = *link;
  if (rawPath != kStandardInputPath) MapClassicPcap(::fileno(file));
}

void CaptureReader::MapClassicPcap(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) < kPcapFileHeaderSize ||
      static_cast<std::uint64_t>(st.st_size) > std::numeric_limits<std::size_t>::max())
    return;
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return;  // libpcap reads it all, as it does any capture
  const ByteView header(static_cast<const std::uint8_t*>(map), kPcapFileHeaderSize);
  const std::uint32_t magicLe = *header.u32le(0);
  const std::uint32_t magicBe = *header.u32be(0);
  const bool bigEndian = magicBe == kPcapMicrosecondMagic || magicBe == kPcapNanosecondMagic;
  const bool littleEndian = magicLe == kPcapMicrosecondMagic || magicLe == kPcapNanosecondMagic;
  const auto u16 = [&](std::uint64_t off) { return bigEndian ? *header.u16be(off) : *header.u16le(off); };
  const bool classic = (bigEndian || littleEndian) && u16(4) == 2 && u16(6) == 4;
  // libpcap rewrites some link-layer headers of a file in the other byte order (the CAN ids of
  // Linux cooked captures) in its own copy; such a file is left to it.
  const bool swapped = bigEndian != (std::endian::native == std::endian::big);
  const bool rewritten = swapped && (m_link == LinkType::LinuxCooked || m_link == LinkType::LinuxCooked2);
  if (!classic || rewritten) {
    ::munmap(map, size);
    return;
  }
  ::madvise(map, size, MADV_SEQUENTIAL);
  m_map = static_cast<const std::uint8_t*>(map);
  m_mapSize = size;
  m_offset = kPcapFileHeaderSize;
  m_walking = true;
  m_bigEndian = bigEndian;
  m_swapped = swapped;
  m_nanoseconds = (bigEndian ? magicBe : magicLe) == kPcapNanosecondMagic;
  // libpcap cuts a record longer than the file's snapshot length down to it.
  const int snapshot = pcap_snapshot(m_pcap);
  m_plainCaptured = snapshot > 0 ? std::min(kLongestPlainRecord, static_cast<std::uint32_t>(snapshot))
                                 : kLongestPlainRecord;
}

int CaptureReader::Datalink() const { return pcap_datalink(m_pcap); }

int CaptureReader::SnapshotLength() const { return pcap_snapshot(m_pcap); }

CaptureReader::~CaptureReader() {
  if (m_map) ::munmap(const_cast<std::uint8_t*>(m_map), m_mapSize);
  if (m_pcap) pcap_close(m_pcap);  // closes the stream before its buffer goes
}

void CaptureReader::MapAhead(std::size_t end) {
  // One call maps a window of pages in, where touching them would fault once per few pages.
  while (m_mappedAhead && end > m_populated && m_populated < m_mapSize) {
    const std::size_t length = std::min(kMapAheadWindow, m_mapSize - m_populated);
    if (::madvise(const_cast<std::uint8_t*>(m_map) + m_populated, length, MADV_POPULATE_READ) != 0) {
      m_mappedAhead = false;  // an older kernel: the pages fault in as they are touched
      return;
    }
    m_populated += length;
  }
}

namespace {
constexpr std::size_t kFetchAhead = 4096;
}  // namespace

bool CaptureReader::NextMapped(CapturedPacket& packet) {
  MapAhead(m_offset + kPcapRecordHeaderSize);
  const ByteView rest(m_map + m_offset, m_mapSize - m_offset);
  if (rest.size() >= kPcapRecordHeaderSize) {
    const auto u32 = [&](std::uint64_t off) { return m_bigEndian ? *rest.u32be(off) : *rest.u32le(off); };
    // The seconds as libpcap reads them: a signed 32-bit number in a file of this machine's byte
    // order (0x80000000 is in 1901), an unsigned one in a file of the other order (in 2038).
    const std::uint32_t rawSeconds = u32(0);
    const std::int64_t seconds = m_swapped ? std::int64_t{rawSeconds} : std::int32_t(rawSeconds);
    const std::uint32_t fraction = u32(4);
    const std::uint32_t captured = u32(8);
    const std::uint32_t fractionEnd = m_nanoseconds ? 1000000000 : 1000000;
    if (captured <= m_plainCaptured && captured <= rest.size() - kPcapRecordHeaderSize &&
        fraction < fractionEnd) {
      MapAhead(m_offset + kPcapRecordHeaderSize + captured);
      packet.data = rest.data() + kPcapRecordHeaderSize;
      packet.captured = captured;
      packet.wireLength = u32(12);
      packet.unixSeconds = seconds;
      packet.microseconds = m_nanoseconds ? fraction / 1000 : fraction;
      packet.stable = true;
      m_offset += kPcapRecordHeaderSize + captured;
      // The file is fetched into the cache a few records ahead of the reading: a caller that reads
      // only the packet headers now (a fleet, which checks the rest later) would otherwise wait for
      // memory at every record, as the hardware sees no steady stride in records of varied sizes.
      const std::size_t to = std::min<std::size_t>(m_offset + kFetchAhead, m_mapSize);
      if (m_fetchedTo < m_offset) m_fetchedTo = m_offset;
      for (; m_fetchedTo < to; m_fetchedTo += 64) __builtin_prefetch(m_map + m_fetchedTo);
      return true;
    }
  }
  // The end of the mapped size, or a record that is not plain: libpcap reads on from here, so a
  // damaged record breaks as libpcap says, and what was appended since the open is read too.
  m_walking = false;
  if (std::fseek(pcap_file(m_pcap), static_cast<long>(m_offset), SEEK_SET) != 0) {
    m_break = "cannot read on in the capture: " + std::string(std::strerror(errno));
    return false;
  }
  return false;
}

void CaptureReader::ReleaseBefore(const std::uint8_t* p) {
  const auto start = reinterpret_cast<std::uintptr_t>(m_map);
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  if (!m_map || at < start || at - start > m_mapSize) return;
  // Whole 2 MiB spans only: the kernel may map the file's cache in huge pages, and giving back part
  // of one drops all of it, so the packet being read would fault it in again at every release.
  constexpr std::uintptr_t kSpan = 2u << 20;
  const std::uintptr_t spanStart = at / kSpan * kSpan;
  if (spanStart <= start) return;
  const std::size_t end = spanStart - start;
  if (end <= m_released) return;
  ::madvise(const_cast<std::uint8_t*>(m_map) + m_released, end - m_released, MADV_DONTNEED);
  m_released = end;
}

bool CaptureReader::Next(CapturedPacket& packet) {
  if (m_walking) {
    if (NextMapped(packet)) return true;
    if (!m_break.empty()) return false;
  }
  packet.stable = false;
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  int rc = pcap_next_ex(m_pcap, &header, &data);
  if (rc == 1) {
    packet.data = data;
    packet.captured = header->caplen;
    packet.wireLength = header->len;
    // tv_sec may be any 64-bit value for pcapng; tv_usec is normally below a million, and is
    // carried into the seconds (without overflow) should it not be.
    std::int64_t seconds = header->ts.tv_sec;
    std::int64_t micros = header->ts.tv_usec;
    std::int64_t carry = micros / 1000000 - (micros % 1000000 < 0 ? 1 : 0);
    micros -= carry * 1000000;
    if (carry > 0 && seconds > std::numeric_limits<std::int64_t>::max() - carry)
      seconds = std::numeric_limits<std::int64_t>::max();
    else if (carry < 0 && seconds < std::numeric_limits<std::int64_t>::min() - carry)
      seconds = std::numeric_limits<std::int64_t>::min();
    else
      seconds += carry;
    packet.unixSeconds = seconds;
    packet.microseconds = static_cast<std::uint32_t>(micros);
    return true;
  }
  if (rc == PCAP_ERROR) {
    m_break = MixedLinkTypesBreak(pcap_geterr(m_pcap), m_linkName);
    // libpcap says "truncated" when the file ended inside a record; that is only a cut-short end
    // when nothing of the file is left behind it (a damaged length can also run past the end).
    const bool atEnd = m_fileSize == 0 || BytesRead() >= m_fileSize;
    m_breakIsCutShortEnd = m_break.find("truncated") != std::string::npos && atEnd &&
                           !(m_fileSize > 0 && LengthPastEndDamaged(Fd(), m_fileSize));
  }
  return false;  // PCAP_ERROR_BREAK: the clean end of the file
}

int CaptureReader::Fd() const {
  FILE* file = pcap_file(m_pcap);
  return file ? ::fileno(file) : -1;
}

std::uint64_t CaptureReader::BytesRead() const {
  if (m_walking) return m_offset;
  FILE* file = pcap_file(m_pcap);
  if (!file) return 0;
  long pos = std::ftell(file);
  return pos > 0 ? static_cast<std::uint64_t>(pos) : 0;
}

}  // namespace dravik::reception
