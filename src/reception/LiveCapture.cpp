#include "reception/LiveCapture.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <pcap/pcap.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
// The kernel fills the ring a block at a time and hands a block over once it is full or this old,
// however slow the traffic. A block holds the largest packet whole.
constexpr std::size_t kBlockBytes = 512u << 10;
constexpr unsigned kBlockTimeoutMs = 100;
// What is put before a packet as handed: a Linux cooked header, or the VLAN tag the kernel took out
// of an Ethernet frame (as libpcap hands them, so that a saved capture shows the tag).
constexpr std::size_t kCookedHeaderBytes = 16;
constexpr std::size_t kVlanTagBytes = 4;
// Senders the kernel filter names at most. Beyond some 4,000 the kernel refuses the program (libpcap
// then filters in the program, with a warning on stderr), and compiling takes seconds to a minute.
constexpr std::size_t kMaxFilterSenders = 1000;

using Cause = LiveCaptureError::Cause;

/// The numeric text of an IPv4 or IPv6 address, with its pcap filter qualifier ("ip" or "ip6");
/// nullopt for any other text. Only such texts reach the filter language, never the user's own.
/// An IPv4-mapped IPv6 address is its IPv4 address: what is sent to or from it travels as IPv4 (a
/// socket bound to one receives IPv4), so an "ip6" filter on it would match nothing. The zone of a
/// link-local address ("fe80::1%eth0", as socket mode takes it) names an interface, which packets do
/// not carry: the address alone is matched.
std::optional<std::pair<std::string, std::string>> HostText(const std::string& given) {
  const std::string address = WithoutScope(given);
  unsigned char bytes[16] = {};
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET, address.c_str(), bytes) == 1 && inet_ntop(AF_INET, bytes, text, sizeof text))
    return std::pair<std::string, std::string>("ip", text);
  if (inet_pton(AF_INET6, address.c_str(), bytes) != 1) return std::nullopt;
  if (IsIPv4Mapped(bytes)) {
    if (!inet_ntop(AF_INET, bytes + 12, text, sizeof text)) return std::nullopt;
    return std::pair<std::string, std::string>("ip", text);
  }
  if (!inet_ntop(AF_INET6, bytes, text, sizeof text)) return std::nullopt;
  return std::pair<std::string, std::string>("ip6", text);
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

/// What the watch needs to know of an interface before opening it (which needs permission).
struct InterfaceFacts {
  bool up = true;
  bool ethernet = false;  // frames begin with an Ethernet header (loopback's too)
};

/// The facts of a network interface, asked through an ordinary datagram socket.
InterfaceFacts FactsOf(const std::string& name) {
  InterfaceFacts facts;
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return facts;
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(probe, SIOCGIFFLAGS, &request) == 0) facts.up = (request.ifr_flags & IFF_UP) != 0;
  if (::ioctl(probe, SIOCGIFHWADDR, &request) == 0) {
    const auto type = request.ifr_hwaddr.sa_family;
    facts.ethernet = type == ARPHRD_ETHER || type == ARPHRD_LOOPBACK;
  }
  ::close(probe);
  return facts;
}

void StoreBigEndian16(std::uint8_t* at, unsigned value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

}  // namespace

LiveCapture::LiveCapture(const LiveCaptureOptions& options) {
  const std::string where = "cannot watch interface " + options.interface + ": ";
  if (!options.address.empty() && !HostText(options.address)) {
    throw LiveCaptureError(Cause::Other, "'" + options.address +
                                             "' is not an IPv4 or IPv6 address (watch mode takes an address, "
                                             "not a name; e.g. 192.0.2.1 or 2001:db8::1)");
  }
  const bool any = options.interface == "any";
  const unsigned index = any ? 0 : if_nametoindex(options.interface.c_str());
  if (!any && index == 0) {
    throw LiveCaptureError(Cause::NoSuchInterface, "no such interface " + options.interface +
                                                       "; interfaces here: " + InterfaceNames() +
                                                       " ('any' watches all)");
  }
  auto fail = [&](Cause cause, const std::string& message) {
    close();
    throw LiveCaptureError(cause, where + message);
  };
  auto failWithErrno = [&](const std::string& what) {
    fail(Cause::Other, what + ": " + std::strerror(errno));
  };
  const InterfaceFacts facts = any ? InterfaceFacts{} : FactsOf(options.interface);
  // Frames without an Ethernet header, and those of "any" (which mixes link types), are handed
  // behind a Linux cooked header made from what the kernel tells of each.
  m_cooked = !facts.ethernet;
  m_link = m_cooked ? LinkType::LinuxCooked : LinkType::Ethernet;

  // Protocol 0: nothing is queued before the filter and the ring are in place (bind names it).
  m_fd = ::socket(AF_PACKET, (m_cooked ? SOCK_DGRAM : SOCK_RAW) | SOCK_CLOEXEC, 0);
  if (m_fd < 0 && (errno == EPERM || errno == EACCES)) {
    fail(Cause::NoPermission,
         "this needs root or the CAP_NET_RAW capability: run it with sudo, or allow it once with "
         "sudo setcap cap_net_raw+ep " +
             options.program);
  }
  if (m_fd < 0) failWithErrno("no packet socket");
  if (!facts.up) fail(Cause::Other, "the interface is down (ip link set " + options.interface + " up)");

  const int version = TPACKET_V3;
  if (::setsockopt(m_fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0)
    failWithErrno("this kernel has no packet ring of version 3");
  const unsigned reserve = m_cooked ? kCookedHeaderBytes : kVlanTagBytes;
  if (::setsockopt(m_fd, SOL_PACKET, PACKET_RESERVE, &reserve, sizeof reserve) != 0)
    failWithErrno("no room can be reserved in the packet ring");
#ifdef PACKET_IGNORE_OUTGOING
  // Incoming only: a copy this host sends on (or a loopback datagram's outgoing half) is not
  // something the collector received. Ignored in the kernel, the outgoing copy takes no room in the
  // ring and is not counted among its drops (Linux 4.20 on; older ones refuse the option, and the
  // outgoing packets are then skipped as they are read).
  const int ignoreOutgoing = 1;
  ::setsockopt(m_fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &ignoreOutgoing, sizeof ignoreOutgoing);
#endif

  // The filter runs on what the socket receives: the Ethernet frame, or (cooked) the IP packet.
  pcap* compiler = pcap_open_dead(m_cooked ? DLT_RAW : DLT_EN10MB, kSnapLength);
  m_dead = pcap_open_dead(m_cooked ? DLT_LINUX_SLL : DLT_EN10MB, kSnapLength);
  if (!compiler || !m_dead) {
    if (compiler) pcap_close(compiler);
    fail(Cause::Other, "out of memory");
  }
  // With the senders first; a list of senders too long for the kernel's filter falls back to the
  // port and address alone, and the caller filters the senders.
  std::string problem;
  for (const bool withSenders : {true, false}) {
    if (withSenders && (options.senders.empty() || options.senders.size() > kMaxFilterSenders)) continue;
    const std::string filter =
        FilterFor(options.address, options.port, withSenders ? options.senders : std::vector<std::string>{});
    bpf_program program{};
    if (pcap_compile(compiler, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
      if (withSenders) continue;
      problem = "the filter '" + filter + "' cannot be used: " + pcap_geterr(compiler);
      break;
    }
    sock_fprog code{static_cast<unsigned short>(program.bf_len),
                    reinterpret_cast<sock_filter*>(program.bf_insns)};
    const int set = ::setsockopt(m_fd, SOL_SOCKET, SO_ATTACH_FILTER, &code, sizeof code);
    const int error = errno;
    pcap_freecode(&program);
    if (set == 0) {
      m_sendersFiltered = withSenders;
      problem.clear();
      break;
    }
    problem = std::string("the kernel filter cannot be set: ") + std::strerror(error);
  }
  pcap_close(compiler);
  if (!problem.empty()) fail(Cause::Other, problem);

  tpacket_req3 ring{};
  m_blockBytes = kBlockBytes;
  m_blocks = std::max<std::size_t>(4, options.ringBytes / m_blockBytes);
  m_ringBytes = m_blocks * m_blockBytes;
  ring.tp_block_size = static_cast<unsigned>(m_blockBytes);
  ring.tp_block_nr = static_cast<unsigned>(m_blocks);
  // Frames are of any size within a block in this version; the kernel only checks this product.
  ring.tp_frame_size = TPACKET_ALIGNMENT << 7;
  ring.tp_frame_nr = static_cast<unsigned>(m_ringBytes / ring.tp_frame_size);
  ring.tp_retire_blk_tov = kBlockTimeoutMs;
  if (::setsockopt(m_fd, SOL_PACKET, PACKET_RX_RING, &ring, sizeof ring) != 0)
    failWithErrno("the kernel gives no packet ring of " + std::to_string(m_ringBytes >> 20) + " MiB");
  void* mapped = ::mmap(nullptr, m_ringBytes, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
  if (mapped == MAP_FAILED) failWithErrno("the packet ring cannot be mapped");
  m_ring = static_cast<std::uint8_t*>(mapped);

  sockaddr_ll bound{};
  bound.sll_family = AF_PACKET;
  bound.sll_protocol = htons(ETH_P_ALL);
  bound.sll_ifindex = static_cast<int>(index);
  if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
    if (errno == ENODEV || errno == ENXIO)
      fail(Cause::NoSuchInterface, "there is no such interface (ip -br link lists them; 'any' watches all)");
    if (errno == ENETDOWN)
      fail(Cause::Other, "the interface is down (ip link set " + options.interface + " up)");
    failWithErrno("the interface cannot be watched");
  }
}

void LiveCapture::close() {
  if (m_dumper) pcap_dump_close(m_dumper);
  m_dumper = nullptr;
  if (m_dead) pcap_close(m_dead);
  m_dead = nullptr;
  if (m_ring) ::munmap(m_ring, m_ringBytes);
  m_ring = nullptr;
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

void LiveCapture::SaveTo(std::FILE* file, const std::string& shownAs) {
  m_savePath = shownAs;
  m_dumper = pcap_dump_fopen(m_dead, file);
  if (!m_dumper) {
    std::fclose(file);
    throw LiveCaptureError(Cause::Other,
                           "cannot write the capture " + m_savePath + ": " + pcap_geterr(m_dead));
  }
}

LiveCapture::~LiveCapture() { close(); }

int LiveCapture::dispatch(int maxCount, RawHandler handler, void* user, bool hold) {
  m_handler = handler;
  m_user = user;
  m_breakRequested = false;
  int handed = 0;
  while (handed < maxCount && !m_breakRequested) {
    if (!m_inBlock) {
      if (m_held == m_blocks) break;  // every block is held: the next one is not new
      auto* block = reinterpret_cast<tpacket_block_desc*>(blockAt(m_block));
      // The kernel's writes to the block are seen once its status says it is the reader's.
      if ((__atomic_load_n(&block->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) == 0) break;
      m_leftInBlock = block->hdr.bh1.num_pkts;
      m_next = blockAt(m_block) + block->hdr.bh1.offset_to_first_pkt;
      m_inBlock = true;
    }
    while (m_leftInBlock > 0 && handed < maxCount && !m_breakRequested) {
      auto* header = reinterpret_cast<tpacket3_hdr*>(const_cast<std::uint8_t*>(m_next));
      --m_leftInBlock;
      m_next = header->tp_next_offset != 0 ? m_next + header->tp_next_offset : m_next;
      const auto* from = reinterpret_cast<const sockaddr_ll*>(reinterpret_cast<const std::uint8_t*>(header) +
                                                              TPACKET_ALIGN(sizeof(tpacket3_hdr)));
      if (from->sll_pkttype == PACKET_OUTGOING) continue;
      std::uint8_t* data = reinterpret_cast<std::uint8_t*>(header) + header->tp_mac;
      std::size_t captured = header->tp_snaplen, wire = header->tp_len;
      if (m_cooked) {
        data -= kCookedHeaderBytes;
        StoreBigEndian16(data, from->sll_pkttype);
        StoreBigEndian16(data + 2, from->sll_hatype);
        StoreBigEndian16(data + 4, from->sll_halen);
        std::memset(data + 6, 0, 8);
        std::memcpy(data + 6, from->sll_addr, std::min<std::size_t>(from->sll_halen, 8));
        std::memcpy(data + 14, &from->sll_protocol, 2);
        captured += kCookedHeaderBytes;
        wire += kCookedHeaderBytes;
      } else if ((header->tp_status & TP_STATUS_VLAN_VALID) != 0 && captured >= 2 * ETH_ALEN) {
        // The tag goes back after the two addresses, where it was on the wire.
        std::memmove(data - kVlanTagBytes, data, 2 * ETH_ALEN);
        data -= kVlanTagBytes;
        const bool tpidValid = (header->tp_status & TP_STATUS_VLAN_TPID_VALID) != 0;
        StoreBigEndian16(data + 2 * ETH_ALEN, tpidValid ? header->hv1.tp_vlan_tpid : ETH_P_8021Q);
        StoreBigEndian16(data + 2 * ETH_ALEN + 2, header->hv1.tp_vlan_tci);
        captured += kVlanTagBytes;
        wire += kVlanTagBytes;
      }
      if (m_dumper) {
        pcap_pkthdr saved{};
        saved.ts.tv_sec = header->tp_sec;
        saved.ts.tv_usec = static_cast<suseconds_t>(header->tp_nsec / 1000);
        saved.caplen = static_cast<bpf_u_int32>(captured);
        saved.len = static_cast<bpf_u_int32>(wire);
        pcap_dump(reinterpret_cast<u_char*>(m_dumper), &saved, data);
      }
      ++m_seen;
      ++handed;
      CapturedPacket packet;
      packet.data = data;
      packet.captured = captured;
      packet.wireLength = wire;
      // The kernel's own clock: always a normal time, with nanoseconds below a billion.
      packet.unixSeconds = header->tp_sec;
      packet.microseconds = header->tp_nsec / 1000;
      packet.stable = hold;
      m_handler(m_user, packet);
    }
    if (m_leftInBlock > 0) break;
    m_inBlock = false;
    m_block = (m_block + 1) % m_blocks;
    ++m_held;
    if (!hold) ReleaseBefore(nullptr);
  }
  return handed;
}

void LiveCapture::ReleaseBefore(const std::uint8_t* oldest) {
  std::size_t release = m_held;
  if (oldest && oldest >= m_ring && oldest < m_ring + m_ringBytes) {
    const auto block = static_cast<std::size_t>(oldest - m_ring) / m_blockBytes;
    release = std::min(release, (block + m_blocks - m_firstHeld) % m_blocks);
  }
  for (; release > 0; --release, --m_held) {
    auto* block = reinterpret_cast<tpacket_block_desc*>(blockAt(m_firstHeld));
    // Read to the end before the kernel may write into it again.
    __atomic_store_n(&block->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    m_firstHeld = (m_firstHeld + 1) % m_blocks;
  }
}

bool LiveCapture::Ready() const {
  if (m_inBlock) return m_leftInBlock > 0;
  if (m_held == m_blocks) return false;
  const auto* block = reinterpret_cast<const tpacket_block_desc*>(blockAt(m_block));
  return (__atomic_load_n(&block->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) != 0;
}

void LiveCapture::BreakLoop() { m_breakRequested = true; }

LiveCapture::Statistics LiveCapture::Stats() const {
  Statistics s;
  s.seen = m_seen;
  tpacket_stats_v3 kernel{};
  socklen_t size = sizeof kernel;
  if (::getsockopt(m_fd, SOL_PACKET, PACKET_STATISTICS, &kernel, &size) == 0) m_dropped += kernel.tp_drops;
  s.droppedByKernel = m_dropped;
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
