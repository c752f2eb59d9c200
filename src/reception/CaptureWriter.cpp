/*
 * Appends packets to a pcap file through a libpcap handle that captures nothing. Write reports no
 * failure; Finish does, so it comes last and only once, as it leaves no dumper for either call.
 * Without Finish, the destructor closes the file but a failed write goes unreported.
 */
#include "reception/CaptureWriter.h"

#include <pcap/pcap.h>

#include <cstdio>

#include "environment/DisplayText.h"

namespace dravik::reception {

CaptureWriter::CaptureWriter(const std::string& path, int datalink, int snapshotLength) : m_path(path) {
  m_pcap = pcap_open_dead_with_tstamp_precision(datalink, snapshotLength, PCAP_TSTAMP_PRECISION_MICRO);
  if (m_pcap) m_dumper = pcap_dump_open(m_pcap, path.c_str());
  if (!m_dumper) {
    // Copied into a string because pcap_geterr points into the handle, which is closed before the
    // throw.
    const std::string why = m_pcap ? pcap_geterr(m_pcap) : "libpcap could not start a capture";
    // The destructor does not run when the constructor throws.
    if (m_pcap) pcap_close(m_pcap);
    throw CaptureError("cannot write the capture " + EscapeControlBytes(path) + ": " + why);
  }
}

CaptureWriter::~CaptureWriter() {
  if (m_dumper) pcap_dump_close(m_dumper);
  if (m_pcap) pcap_close(m_pcap);
}

void CaptureWriter::Write(const CapturedPacket& packet) {
  pcap_pkthdr header{};
  header.ts.tv_sec = static_cast<time_t>(packet.unixSeconds);
  header.ts.tv_usec = static_cast<suseconds_t>(packet.microseconds);
  header.caplen = static_cast<bpf_u_int32>(packet.captured);
  header.len = static_cast<bpf_u_int32>(packet.wireLength);
  pcap_dump(reinterpret_cast<u_char*>(m_dumper), &header, packet.data);
}

void CaptureWriter::Finish() {
  std::FILE* file = pcap_dump_file(m_dumper);
  // pcap_dump returns nothing, so the stream's error flag reveals earlier failed writes.
  const bool ok = pcap_dump_flush(m_dumper) == 0 && !std::ferror(file);
  pcap_dump_close(m_dumper);
  m_dumper = nullptr;
  if (!ok) throw CaptureError("cannot write the capture " + EscapeControlBytes(m_path) + ": a write failed");
}

}  // namespace dravik::reception
