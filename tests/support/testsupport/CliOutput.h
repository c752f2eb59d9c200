#pragma once

// What the tests of dravik-cli as a child process read from its output, and the capture they
// compare a live run with.

#include <pcap/dlt.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "testsupport/CaptureBuilder.h"

namespace dravik::test {

/// The lines of a text: its newlines.
inline std::size_t LineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

/// The port listen says it receives on ("... port 41234 (UDP socket)"); 0 before it has said so.
inline std::uint16_t ListenAnnouncedPort(const std::string& err) {
  std::smatch m;
  if (!std::regex_search(err, m, std::regex(" port ([0-9]+) \\(UDP socket\\)"))) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

/// Writes the datagrams as an Ethernet pcap capture would hold them, from source:50000 to
/// destination:port, one millisecond apart from 2026-01-15 10:00:00.001 UTC on.
inline void WriteDatagramCapture(const std::string& path, const std::vector<Bytes>& datagrams,
                                 std::array<std::uint8_t, 4> source, std::array<std::uint8_t, 4> destination,
                                 std::uint16_t port) {
  PcapFileWriter w(path, DLT_EN10MB);
  std::int64_t micros = 1768471200LL * 1000000;
  for (const Bytes& d : datagrams)
    w.Write(micros += 1000, WithEthernet(0x0800, UdpOverIPv4(source, destination, 50000, port, d)));
  w.Close();
}

}  // namespace dravik::test
