// make-sample-capture: writes pcap captures of crafted sFlow v5 datagrams (Ethernet/IPv4/UDP to
// port 6343).
//
//   make-sample-capture OUT.pcap                 the small sample: a mix that passes and fails rules
//   make-sample-capture --megabytes N OUT.pcap   N MB of realistic datagrams that pass every rule
//   make-sample-capture --exporters N --datagrams M OUT.pcap
//                                                M datagrams of a fleet of N exporters, each sending
//                                                from its own address with a profile of send in turn
//
// The output depends on nothing but the arguments, so the shipped sample can be regenerated
// byte for byte.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sflowgen/Profiles.h"
#include "sflowgen/SFlowBuilder.h"
#include "testsupport/CaptureBuilder.h"

using namespace dravik::sflowgen;
using namespace dravik::test;

namespace {

constexpr std::uint32_t kLinkEthernet = 1;
constexpr std::uint16_t kSflowPort = 6343;
constexpr std::array<std::uint8_t, 4> kExporter{192, 0, 2, 10};
constexpr std::array<std::uint8_t, 4> kOtherExporter{192, 0, 2, 99};
constexpr std::array<std::uint8_t, 4> kCollector{192, 0, 2, 1};
// 2026-01-15 10:00:00 UTC
constexpr std::int64_t kStartMicros = 1768471200LL * 1000000;

Bytes Frame(std::array<std::uint8_t, 4> sender, std::uint16_t destinationPort, const Bytes& payload) {
  return WithEthernet(0x0800, UdpOverIPv4(sender, kCollector, 50000, destinationPort, payload));
}

/// A flow sample of one raw packet header record.
SampleSpec FlowSample(std::uint32_t sourceId, std::uint32_t sequence, std::uint32_t pool,
                      const PacketSpec& packet) {
  SampleSpec s;
  s.sourceId = sourceId;
  s.sequence = sequence;
  s.pool = pool;
  s.input = sourceId;
  s.output = 7;
  s.records.push_back(RawHeaderRecord(packet));
  return s;
}

PacketSpec Tcp(std::uint8_t host, std::uint16_t length) {
  PacketSpec p;
  p.source = {10, 1, 0, host};
  p.destination = {10, 2, 0, 80};
  p.sourcePort = static_cast<std::uint16_t>(49152 + host);
  p.destinationPort = 443;
  p.protocol = 6;
  p.totalLength = length;
  return p;
}

PacketSpec Udp(std::uint8_t host, std::uint16_t length) {
  PacketSpec p = Tcp(host, length);
  p.protocol = 17;
  p.destinationPort = 53;
  return p;
}

/// A DNS query for the address of example.com, recursion desired.
Bytes DnsQuery() {
  Bytes q;
  for (std::uint16_t field : {0xABAB, 0x0100, 1, 0, 0, 0}) PutU16(q, field);  // id, flags, counts
  for (std::string_view label : {"example", "com"}) {
    PutU8(q, static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  PutU8(q, 0);
  PutU16(q, 1);  // type A
  PutU16(q, 1);  // class IN
  return q;
}

/// The sample shipped with the program: mostly good traffic from one exporter, with one fault for
/// each of the eight rules, and a packet of other traffic that the replay ignores.
void WriteSample(const std::string& path) {
  PcapFileWriter out(path, kLinkEthernet);
  std::int64_t t = kStartMicros;
  auto send = [&](std::array<std::uint8_t, 4> sender, const DatagramSpec& d) {
    out.Write(t, Frame(sender, kSflowPort, EncodeDatagram(d)));
    t += 250000;
  };

  std::uint32_t datagramSeq = 1;
  std::uint32_t seq[3] = {0, 0, 0};  // per source id 1..2
  auto good = [&](std::uint8_t host) {
    DatagramSpec d;
    d.agent = kExporter;
    d.sequence = datagramSeq++;
    for (std::uint32_t id = 1; id <= 2; ++id) {
      ++seq[id];
      PacketSpec p = (host + id) % 2 ? Udp(static_cast<std::uint8_t>(host + id), 120)
                                     : Tcp(static_cast<std::uint8_t>(host + id), 1500);
      p.vlanTags = id == 2 ? 1 : 0;
      d.samples.push_back(FlowSample(id, seq[id], 1000 * seq[id], p));
    }
    return d;
  };

  for (std::uint8_t host = 1; host <= 4; ++host) send(kExporter, good(host));

  // Rule 1: a datagram of version 4.
  {
    DatagramSpec d = good(5);
    d.version = 4;
    send(kExporter, d);
  }
  // Rule 2: a second exporter sending to the same collector.
  send(kOtherExporter, good(6));
  // Rule 3: an agent with an IPv6 address.
  {
    DatagramSpec d = good(7);
    d.agentType = 2;
    send(kExporter, d);
  }
  // Rule 4: a counter sample beside a flow sample.
  {
    DatagramSpec d = good(8);
    SampleSpec counters;
    counters.format = 2;
    PutU32(counters.body, 5);  // sequence
    PutU32(counters.body, 1);  // source id
    PutU32(counters.body, 0);  // no counter records
    d.samples.push_back(counters);
    send(kExporter, d);
  }
  // Rule 5: a sample repeating the sequence number of the previous one of its source.
  {
    DatagramSpec d = good(9);
    d.samples[0].sequence = seq[1] - 1;
    send(kExporter, d);
  }
  // Rule 6: an extended switch record beside the raw packet header.
  {
    DatagramSpec d = good(10);
    RecordSpec extendedSwitch{1001, {}, {}};
    for (int i = 0; i < 4; ++i) PutU32(extendedSwitch.header, 100);
    d.samples[0].records.push_back(extendedSwitch);
    send(kExporter, d);
  }
  // Rule 7: a sampled IPv6 frame.
  {
    DatagramSpec d = good(11);
    d.samples[1].records[0] = RawHeaderRecord(AsIpv6(Tcp(11, 1280)));
    send(kExporter, d);
  }
  // Rule 8: a sampled ICMP packet.
  {
    DatagramSpec d = good(12);
    PacketSpec p = Tcp(12, 84);
    p.protocol = 1;
    d.samples[0].records[0] = RawHeaderRecord(p);
    send(kExporter, d);
  }
  // Other traffic on the wire: a DNS query, not for the sFlow port.
  out.Write(t, Frame({192, 0, 2, 53}, 53, DnsQuery()));
  t += 250000;

  // Expanded flow samples (of another source) pass as well.
  std::uint32_t expandedSeq = 0;
  for (std::uint8_t host = 13; host <= 16; ++host) {
    DatagramSpec d = good(host);
    ++expandedSeq;
    SampleSpec expanded = FlowSample(0, expandedSeq, 500 * expandedSeq, Udp(host, 576));
    expanded.format = 3;
    expanded.sourceIdIndex = 12;
    expanded.input = 12;
    d.samples.push_back(expanded);
    send(kExporter, d);
  }
  out.Close();
}

/// Realistic datagrams (7 flow samples of one raw packet header each, about 1,400 bytes) that
/// pass every rule, until the file holds at least megabytes MB.
void WriteRealistic(const std::string& path, std::uint64_t megabytes) {
  PcapFileWriter out(path, kLinkEthernet);
  const std::uint64_t target = megabytes * 1000 * 1000;
  std::uint64_t written = 24;
  std::int64_t t = kStartMicros;
  for (std::uint32_t seq = 1; written < target; ++seq) {
    Bytes frame = Frame(kExporter, kSflowPort, EncodeDatagram(RealisticDatagram(seq)));
    out.Write(t, frame);
    written += 16 + frame.size();
    t += 100;  // 10,000 datagrams a second
  }
  out.Close();
}

/// The address of the fleet's exporter k (from 0): 198.18.0.1 on, in the range set aside for
/// benchmarks, skipping the .0 and .255 of each /24.
std::array<std::uint8_t, 4> FleetExporter(std::uint64_t k) {
  const std::uint64_t block = k / 254;
  return {198, static_cast<std::uint8_t>(18 + block / 256), static_cast<std::uint8_t>(block % 256),
          static_cast<std::uint8_t>(k % 254 + 1)};
}

/// A collector's capture: datagrams datagrams from a fleet of exporters, one datagram of each in
/// turn, 20,000 a second in all. Exporter k takes the k-th profile (of the one named, or of every
/// one but two-agents, whose second sender would be an exporter of its own) and sends from its own
/// address, which is also its agent address (for an IPv6 agent: 2001:db8::k+1).
void WriteFleet(const std::string& path, std::uint64_t exporters, std::uint64_t datagrams,
                const Profile* only) {
  std::vector<const Profile*> profiles;
  for (const Profile& p : Profiles())
    if (!p.twoAgents && (!only || &p == only)) profiles.push_back(&p);
  std::vector<FleetGenerator::Member> members(exporters);
  for (std::uint64_t k = 0; k < exporters; ++k) {
    members[k].profile = profiles[k % profiles.size()];
    if (members[k].profile->ipv6Agent) {
      members[k].agent.assign(16, 0);
      members[k].agent[0] = 0x20;
      members[k].agent[1] = 0x01;
      members[k].agent[2] = 0x0d;
      members[k].agent[3] = 0xb8;
      for (int i = 0; i < 8; ++i) members[k].agent[15 - i] = static_cast<std::uint8_t>((k + 1) >> (8 * i));
    } else {
      const auto a = FleetExporter(k);
      members[k].agent.assign(a.begin(), a.end());
    }
  }
  FleetGenerator fleet(members, (datagrams + exporters - 1) / exporters, 1);
  PcapFileWriter out(path, kLinkEthernet);
  std::int64_t t = kStartMicros;
  Outgoing next;
  for (std::uint64_t i = 0; i < datagrams; ++i) {
    fleet.Next(next);
    out.Write(t, Frame(FleetExporter(static_cast<std::uint64_t>(next.sender)), kSflowPort, next.payload));
    t += 50;
  }
  out.Close();
}

std::optional<std::uint64_t> Count(const std::string& text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return std::nullopt;
  return n;
}

int Usage() {
  std::fprintf(stderr,
               "Usage: make-sample-capture [--megabytes N | --exporters N --datagrams M [--profile NAME]] "
               "OUT.pcap\n"
               "  --exporters: 1 to 65,024 (the addresses of 198.18.0.0/15); --profile: one of send's, "
               "not two-agents (default: all in turn)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  std::uint64_t megabytes = 0, exporters = 0, datagrams = 0;
  const Profile* profile = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--profile" && i + 1 < argc) {
      profile = FindProfile(argv[++i]);
      if (!profile || profile->twoAgents) return Usage();
    } else if ((arg == "--megabytes" || arg == "--exporters" || arg == "--datagrams") && i + 1 < argc) {
      const auto n = Count(argv[++i]);
      if (!n) return Usage();
      (arg == "--megabytes" ? megabytes : arg == "--exporters" ? exporters : datagrams) = *n;
    } else if (!arg.empty() && arg[0] != '-' && path.empty()) {
      path = arg;
    } else {
      return Usage();
    }
  }
  if (path.empty() || (exporters > 0) != (datagrams > 0) || (exporters > 0 && megabytes > 0) ||
      exporters > 254 * 256 * 2 || (profile && exporters == 0))
    return Usage();
  try {
    if (exporters > 0) {
      WriteFleet(path, exporters, datagrams, profile);
    } else if (megabytes > 0) {
      WriteRealistic(path, megabytes);
    } else {
      WriteSample(path);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make-sample-capture: %s\n", e.what());
    return 1;
  }
  return 0;
}
