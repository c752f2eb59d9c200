#include "reception/CaptureReader.h"

#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "environment/DisplayText.h"

namespace dravik::reception {

namespace {

constexpr std::size_t kReadBufferSize = 1 << 20;

// 0001-01-01 and 9999-12-31 23:59:59 UTC: the range a date-time holds to the millisecond.
constexpr std::int64_t kFirstExactSecond = -62135596800;
constexpr std::int64_t kLastExactSecond = 253402300799;
// The Gregorian calendar repeats every 400 years (146097 days, a whole number of weeks).
constexpr std::int64_t kGregorianCycleSeconds = 146097LL * 86400;
constexpr std::int64_t kYear2000 = 946684800;

/// A plainer text for libpcap's messages about files it cannot take as a capture at all.
std::string OpenFailure(const std::string& rawPath, const char* libpcapMessage) {
  const std::string path = EscapeControlBytes(rawPath);
  std::string message = libpcapMessage;
  if (message.find("unknown file format") != std::string::npos) {
    return path + " is not a pcap or pcapng capture (" + message + ")";
  }
  if (message.find("header") != std::string::npos && message.find("truncated") != std::string::npos) {
    return path + " is not a complete pcap or pcapng capture: it ends inside the file header (" + message +
           ")";
  }
  return "cannot read " + path + ": " + message;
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
      throw CaptureError(path + " is empty, not a pcap or pcapng capture");
    }
    file = std::fopen(rawPath.c_str(), "rb");
    if (!file) throw CaptureError("cannot open " + path + ": " + std::strerror(errno));
  }

  // Our own stream buffer, and a large one: libpcap reads each packet with small freads, and a
  // 4 KiB stdio buffer would cost one read system call per few packets. A smaller file gets a
  // buffer of its size (one read), left unzeroed: stdio fills it before reading from it.
  const std::size_t bufferSize =
      m_fileSize > 0 ? static_cast<std::size_t>(std::min<std::uint64_t>(m_fileSize + 1, kReadBufferSize))
                     : kReadBufferSize;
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
}

int CaptureReader::Datalink() const { return pcap_datalink(m_pcap); }

int CaptureReader::SnapshotLength() const { return pcap_snapshot(m_pcap); }

CaptureReader::~CaptureReader() {
  if (m_pcap) pcap_close(m_pcap);  // closes the stream before its buffer goes
}

bool CaptureReader::Next(CapturedPacket& packet) {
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
    m_break = pcap_geterr(m_pcap);
    // libpcap says "truncated" when the file ended inside a record; that is only a cut-short end
    // when nothing of the file is left behind it (a damaged length can also run past the end).
    const bool atEnd = m_fileSize == 0 || BytesRead() >= m_fileSize;
    m_breakIsCutShortEnd = m_break.find("truncated") != std::string::npos && atEnd;
  }
  return false;  // PCAP_ERROR_BREAK: the clean end of the file
}

int CaptureReader::Fd() const {
  FILE* file = pcap_file(m_pcap);
  return file ? ::fileno(file) : -1;
}

std::uint64_t CaptureReader::BytesRead() const {
  FILE* file = pcap_file(m_pcap);
  if (!file) return 0;
  long pos = std::ftell(file);
  return pos > 0 ? static_cast<std::uint64_t>(pos) : 0;
}

}  // namespace dravik::reception
