#include "reception/CaptureReader.h"

#include <pcap/pcap.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace dravik::reception {

namespace {

constexpr std::size_t kReadBufferSize = 1 << 20;

/// A plainer text for libpcap's messages about files it cannot take as a capture at all.
std::string OpenFailure(const std::string& path, const char* libpcapMessage) {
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

CaptureReader::CaptureReader(const std::string& path) {
  // Checked here so that the common cases get plain messages rather than libpcap's.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw CaptureError("cannot open " + path + ": " + std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) throw CaptureError("cannot read " + path + ": it is a folder, not a capture file");
  if (S_ISREG(st.st_mode)) m_fileSize = static_cast<std::uint64_t>(st.st_size);
  if (S_ISREG(st.st_mode) && st.st_size == 0) {
    throw CaptureError(path + " is empty, not a pcap or pcapng capture");
  }

  // Our own stream with a large buffer: libpcap reads each packet with small freads, and a 4 KiB
  // stdio buffer would cost one read system call per few packets.
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) throw CaptureError("cannot open " + path + ": " + std::strerror(errno));
  m_buffer = std::make_unique<char[]>(kReadBufferSize);
  std::setvbuf(file, m_buffer.get(), _IOFBF, kReadBufferSize);

  char error[PCAP_ERRBUF_SIZE] = {};
  m_pcap = pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_MICRO, error);
  if (!m_pcap) {
    std::fclose(file);
    throw CaptureError(OpenFailure(path, error));
  }
  int dlt = pcap_datalink(m_pcap);
  const char* name = pcap_datalink_val_to_name(dlt);
  const char* description = pcap_datalink_val_to_description(dlt);
  m_linkName = description ? description : name ? name : "link type " + std::to_string(dlt);
  auto link = LinkTypeOfDlt(dlt);
  if (!link) {
    pcap_close(m_pcap);
    m_pcap = nullptr;
    throw CaptureError(path + " has the unsupported link type " + (name ? name : "") + " (" + m_linkName +
                       ", " + std::to_string(dlt) +
                       "); readable are Ethernet, Linux cooked v1/v2, raw IPv4/IPv6 and BSD loopback");
  }
  m_link = *link;
}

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
    packet.unixMicros = std::int64_t{header->ts.tv_sec} * 1000000 + header->ts.tv_usec;
    return true;
  }
  if (rc == PCAP_ERROR) m_break = pcap_geterr(m_pcap);
  return false;  // PCAP_ERROR_BREAK: the clean end of the file
}

std::uint64_t CaptureReader::BytesRead() const {
  FILE* file = pcap_file(m_pcap);
  if (!file) return 0;
  long pos = std::ftell(file);
  return pos > 0 ? static_cast<std::uint64_t>(pos) : 0;
}

}  // namespace dravik::reception
