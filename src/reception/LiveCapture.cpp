#include "reception/LiveCapture.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dravik::reception {

namespace {

// Whole packets, so that the saved capture holds every datagram complete.
constexpr int kSnapLength = 65535;
// Room in the kernel for bursts while the checker is busy.
constexpr int kCaptureBufferBytes = 32 << 20;
// The kernel hands packets over in blocks at least this often, however slow the traffic.
constexpr int kBlockTimeoutMs = 100;
// Senders the kernel filter names at most. Beyond some 4,000 the kernel refuses the program (libpcap
// then filters in the program, with a warning on stderr), and compiling takes seconds to a minute.
constexpr std::size_t kMaxFilterSenders = 1000;

using Cause = LiveCaptureError::Cause;

/// The numeric text of an IPv4 or IPv6 address, with its pcap filter qualifier ("ip" or "ip6");
/// nullopt for any other text. Only such texts reach the filter language, never the user's own.
std::optional<std::pair<std::string, std::string>> HostText(const std::string& address) {
  unsigned char bytes[16] = {};
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET, address.c_str(), bytes) == 1 && inet_ntop(AF_INET, bytes, text, sizeof text))
    return std::pair<std::string, std::string>("ip", text);
  if (inet_pton(AF_INET6, address.c_str(), bytes) == 1 && inet_ntop(AF_INET6, bytes, text, sizeof text))
    return std::pair<std::string, std::string>("ip6", text);
  return std::nullopt;
}

/// The kernel filter: incoming UDP to the port and, when given, to the address and from the senders.
/// Built from parsed values only, so no text from the command line reaches the filter language.
std::string FilterFor(const std::string& address, std::uint16_t port,
                      const std::vector<std::string>& senders) {
  std::string filter = "udp dst port " + std::to_string(port);
  if (!address.empty()) {
    const auto host = HostText(address);
    filter = host->first + " dst host " + host->second + " and " + filter;
  }
  if (!senders.empty()) {
    std::string from;
    for (const std::string& sender : senders) {
      // "src host" matches an address of either family; an IPv4-mapped IPv6 address arrives as IPv4.
      if (const auto host = HostText(sender))
        from += (from.empty() ? "" : " or ") + ("src host " + host->second);
    }
    if (!from.empty()) filter += " and (" + from + ")";
  }
  return filter;
}

/// "lo, eth0": the interfaces of this host, for the message about a mistyped name.
std::string InterfaceNames() {
  std::string names;
  if (struct if_nameindex* all = if_nameindex()) {
    for (const struct if_nameindex* i = all; i->if_index != 0; ++i)
      names += (names.empty() ? "" : ", ") + std::string(i->if_name);
    if_freenameindex(all);
  }
  return names.empty() ? "none" : names;
}

/// Whether libpcap knows an interface of that name; asked before opening it, which needs permission.
bool InterfaceExists(const std::string& name) {
  if (name == "any" || if_nametoindex(name.c_str()) != 0) return true;
  // Capture devices that are no network interface (e.g. usbmon0, nflog).
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_if_t* all = nullptr;
  if (pcap_findalldevs(&all, error) != 0) return true;  // unknown: let opening it tell
  bool found = false;
  for (const pcap_if_t* d = all; d && !found; d = d->next) found = d->name && name == d->name;
  pcap_freealldevs(all);
  return found;
}

}  // namespace

LiveCapture::LiveCapture(const LiveCaptureOptions& options) {
  const std::string where = "cannot watch interface " + options.interface + ": ";
  if (!options.address.empty() && !HostText(options.address)) {
    throw LiveCaptureError(Cause::Other, "'" + options.address +
                                             "' is not an IPv4 or IPv6 address (watch mode takes an address, "
                                             "not a name; e.g. 192.0.2.1 or 2001:db8::1)");
  }
  if (!InterfaceExists(options.interface)) {
    throw LiveCaptureError(Cause::NoSuchInterface, "no such interface " + options.interface +
                                                       "; interfaces here: " + InterfaceNames() +
                                                       " ('any' watches all)");
  }
  char error[PCAP_ERRBUF_SIZE] = {};
  m_pcap = pcap_create(options.interface.c_str(), error);
  if (!m_pcap) throw LiveCaptureError(Cause::Other, where + error);
  auto fail = [&](Cause cause, const std::string& message) {
    pcap_close(m_pcap);
    m_pcap = nullptr;
    throw LiveCaptureError(cause, where + message);
  };
  pcap_set_snaplen(m_pcap, kSnapLength);
  pcap_set_promisc(m_pcap, 0);  // only what this host receives, as its collector does
  pcap_set_timeout(m_pcap, kBlockTimeoutMs);
  pcap_set_buffer_size(m_pcap, kCaptureBufferBytes);
  pcap_set_tstamp_precision(m_pcap, PCAP_TSTAMP_PRECISION_MICRO);
  const int status = pcap_activate(m_pcap);
  if (status == PCAP_ERROR_PERM_DENIED) {
    fail(Cause::NoPermission,
         "this needs root or the CAP_NET_RAW capability: run it with sudo, or allow it once with "
         "sudo setcap cap_net_raw+ep " +
             options.program);
  } else if (status == PCAP_ERROR_NO_SUCH_DEVICE) {
    fail(Cause::NoSuchInterface, "there is no such interface (ip -br link lists them; 'any' watches all)");
  } else if (status == PCAP_ERROR_IFACE_NOT_UP) {
    fail(Cause::Other, "the interface is down (ip link set " + options.interface + " up)");
  } else if (status < 0) {
    fail(Cause::Other, pcap_geterr(m_pcap));
  }

  // Incoming only: a copy this host sends on (or a loopback datagram's outgoing half) is not
  // something the collector received.
  pcap_setdirection(m_pcap, PCAP_D_IN);
#ifdef PACKET_IGNORE_OUTGOING
  // libpcap drops outgoing packets only after the kernel queued them: on loopback every datagram
  // would pass the capture twice, take twice the room and count twice among the kernel's drops.
  // Ignored in the kernel, the outgoing copy never reaches the capture (Linux 4.20 on; older ones
  // refuse the option and keep the old way).
  const int ignoreOutgoing = 1;
  ::setsockopt(pcap_fileno(m_pcap), SOL_PACKET, PACKET_IGNORE_OUTGOING, &ignoreOutgoing,
               sizeof ignoreOutgoing);
#endif
  // With the senders first; a list of senders too long for the kernel's filter falls back to the
  // port and address alone, and the caller filters the senders.
  for (const bool withSenders : {true, false}) {
    if (withSenders && (options.senders.empty() || options.senders.size() > kMaxFilterSenders)) continue;
    const std::string filter =
        FilterFor(options.address, options.port, withSenders ? options.senders : std::vector<std::string>{});
    bpf_program program{};
    if (pcap_compile(m_pcap, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
      if (withSenders) continue;
      fail(Cause::Other, "the filter '" + filter + "' cannot be used: " + pcap_geterr(m_pcap));
    }
    const int set = pcap_setfilter(m_pcap, &program);
    pcap_freecode(&program);
    if (set == 0) {
      m_sendersFiltered = withSenders;
      break;
    }
    if (!withSenders)
      fail(Cause::Other, std::string("the kernel filter cannot be set: ") + pcap_geterr(m_pcap));
  }

  auto link = LinkTypeOfDlt(pcap_datalink(m_pcap));
  if (!link) {
    const char* name = pcap_datalink_val_to_name(pcap_datalink(m_pcap));
    fail(Cause::Other, std::string("its link type ") + (name ? name : "?") + " cannot be decoded");
  }
  m_link = *link;
  if (pcap_setnonblock(m_pcap, 1, error) != 0) fail(Cause::Other, error);
  m_fd = pcap_get_selectable_fd(m_pcap);
  if (m_fd < 0) fail(Cause::Other, "the capture cannot be waited on");
}

void LiveCapture::SaveTo(std::FILE* file, const std::string& shownAs) {
  m_savePath = shownAs;
  m_dumper = pcap_dump_fopen(m_pcap, file);
  if (!m_dumper) {
    std::fclose(file);
    throw LiveCaptureError(Cause::Other,
                           "cannot write the capture " + m_savePath + ": " + pcap_geterr(m_pcap));
  }
}

LiveCapture::~LiveCapture() {
  if (m_dumper) pcap_dump_close(m_dumper);
  if (m_pcap) pcap_close(m_pcap);
}

int LiveCapture::dispatch(int maxCount, RawHandler handler, void* user) {
  m_handler = handler;
  m_user = user;
  m_breakRequested = false;
  auto callback = [](u_char* self, const pcap_pkthdr* header, const u_char* bytes) {
    auto* capture = reinterpret_cast<LiveCapture*>(self);
    if (capture->m_breakRequested) return;
    if (capture->m_dumper) pcap_dump(reinterpret_cast<u_char*>(capture->m_dumper), header, bytes);
    ++capture->m_seen;
    CapturedPacket packet;
    packet.data = bytes;
    packet.captured = header->caplen;
    packet.wireLength = header->len;
    // The kernel's own clock: always a normal time, with microseconds below a million.
    packet.unixSeconds = header->ts.tv_sec;
    packet.microseconds = static_cast<std::uint32_t>(header->ts.tv_usec);
    capture->m_handler(capture->m_user, packet);
  };
  const int n = pcap_dispatch(m_pcap, maxCount, callback, reinterpret_cast<u_char*>(this));
  return n < 0 ? 0 : n;
}

void LiveCapture::BreakLoop() {
  m_breakRequested = true;
  pcap_breakloop(m_pcap);
}

LiveCapture::Statistics LiveCapture::Stats() const {
  Statistics s;
  s.seen = m_seen;
  pcap_stat kernel{};
  if (pcap_stats(m_pcap, &kernel) == 0) s.droppedByKernel = kernel.ps_drop;
  return s;
}

void LiveCapture::FinishSave() {
  if (!m_dumper) return;
  FILE* file = pcap_dump_file(m_dumper);
  const bool ok = pcap_dump_flush(m_dumper) == 0 && !std::ferror(file);
  const int error = errno;
  pcap_dump_close(m_dumper);  // closes the file
  m_dumper = nullptr;
  if (!ok)
    throw LiveCaptureError(Cause::Other,
                           "cannot write the capture " + m_savePath + ": " + std::strerror(error));
}

}  // namespace dravik::reception
