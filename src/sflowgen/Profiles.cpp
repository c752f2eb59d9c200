/*
 * Defines the named traffic profiles and produces their sFlow or NetFlow datagrams.
 * ProfileGenerator::Next advances the sending agent's sequence numbers, then normally copies a
 * datagram from a ring of kept ones and overwrites its numbers in place. It encodes from scratch
 * when the kept datagram differs in whether it has a template or counter sample, or when the ring
 * itself is being made. MakeCycle fills that ring by running an encode-only generator.
 * FleetGenerator takes turns among several generators and lets those of the same profile share a
 * ring.
 */
#include "sflowgen/Profiles.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>

#include "base/ByteView.h"
#include "base/ByteWriter.h"

namespace dravik::sflowgen {

namespace {

// Sets just the three texts; the other options keep the defaults of Profile until BuildTable
// changes them.
Profile Make(std::string_view name, std::string_view does, std::string_view expect) {
  Profile p;
  p.name = name;
  p.does = does;
  p.expect = expect;
  return p;
}

// Options are set through t.back(), so they apply to the profile pushed last and have to stay
// directly behind its push_back. The expectation texts state results that follow from these
// options, so a change to one calls for a look at the other.
std::vector<Profile> BuildTable() {
  std::vector<Profile> t;
  t.push_back(Make("compatible",
                   "ifIndex flow samples with raw headers of untagged and VLAN-tagged IPv4 TCP/UDP, "
                   "ascending sequences, sampling 1 in 1000",
                   "compatible: every rule passes; every sampled packet becomes a flow"));
  t.push_back(Make("with-counters",
                   "compatible, plus a counter sample (interface counters) in every 5th datagram",
                   "compatible for flows: every sampled packet becomes a flow; rule 4 fails only for the "
                   "counter samples, which are harmless"));
  // Datagrams with sequence numbers 5, 10, 15 and so on get the counter sample.
  t.back().counterEvery = 5;
  t.push_back(Make("expanded", "compatible, as expanded flow samples (format 3)",
                   "compatible: every rule passes; every sampled packet becomes a flow"));
  t.back().sampleFormat = kExpandedFlowSample;
  t.push_back(Make("extended-records",
                   "compatible, with an extended switch record beside each raw packet header",
                   "compatible for flows: every sampled packet becomes a flow; rule 6 fails only for the "
                   "extended switch records, which sit beside raw headers and are harmless"));
  t.back().extendedSwitch = true;
  t.push_back(Make("no-raw-header", "flow samples with only a decoded IPv4 data record, no raw packet header",
                   "not usable: every sampled packet is lost through the exporter; rule 6 fails for every "
                   "flow record (IPv4 data, no raw packet header)"));
  t.back().rawHeader = false;
  t.push_back(Make("ipv6-agent", "compatible samples from an agent with the IPv6 address 2001:db8::1",
                   "not usable: every sampled packet is lost through the exporter; rule 3 fails for every "
                   "datagram (IPv6 agent 2001:db8::1)"));
  t.back().ipv6Agent = true;
  t.push_back(Make("ipv6-traffic", "every other sampled frame is IPv6 (Ethernet type 86DD)",
                   "compatible for flows: every IPv4 sampled packet becomes a flow; rule 7 fails for the "
                   "IPv6 half (Ethernet type 86DD), traffic Veltrix does not show"));
  // The list is walked round by the running sample number: even samples are IPv4, odd ones IPv6.
  t.back().frames = {Frame::Tcp, Frame::Ipv6Tcp};
  t.push_back(Make("qinq", "every other sampled frame is double-tagged: service tag 88A8, then 8100 (QinQ)",
                   "usable, with losses: half of the sampled packets are lost through the exporter; rule 7 "
                   "fails for the QinQ frames (Ethernet type 88A8)"));
  t.back().frames = {Frame::Udp, Frame::QinQUdp};
  t.push_back(Make("vlan-source", "flow samples whose source id is of type 1 (VLAN data source), not ifIndex",
                   "not usable: every sampled packet is lost through the exporter; rule 5 fails for every "
                   "sample (source id type 1, VLAN)"));
  t.back().sourceIdType = kSourceIdVlan;
  t.push_back(Make("sequence-reset",
                   "compatible, but the agent restarts after half of the datagrams: its sequence numbers "
                   "start again at 1",
                   "usable, with losses: 5 sampled packets are lost through the exporter; rule 5 fails for "
                   "the first sample of each of the 5 sources after the restart (sequence went back), then "
                   "the sequences rise again"));
  // The five lost packets in the text are one per source: sflowDatagram gives each sample of a
  // datagram its own source, and all of them start again together.
  t.back().restartHalfway = true;
  t.push_back(Make("two-agents",
                   "compatible datagrams from two agents in turn, from two source addresses (to loopback: "
                   "127.0.0.1 and 127.0.0.2)",
                   "usable, with losses: half of the sampled packets are lost through the exporter; rule 2 "
                   "fails for the second sender's datagrams"));
  t.back().twoAgents = true;
  t.push_back(Make("netflow",
                   "NetFlow v9 export datagrams (template and data flowsets) sent to the sFlow port",
                   "not usable: no sampled packet can be read; rule 1 fails for every datagram (NetFlow v9, "
                   "not sFlow)"));
  t.back().netflow = true;
  t.push_back(Make("mixed",
                   "a realistic blend: counter samples in every 5th datagram, 1 in 8 sampled frames IPv6 "
                   "and 1 in 8 ICMP",
                   "compatible for flows: every IPv4 TCP/UDP sampled packet becomes a flow; rule 7 fails for "
                   "IPv6 and rule 8 for ICMP (1 in 4 sampled packets, traffic Veltrix does not show), rule 4 "
                   "for the counter samples (harmless)"));
  t.back().counterEvery = 5;
  // Of the eight entries, index 5 is IPv6 and index 7 is ICMP, which makes the 1 in 8 of each that
  // the text promises.
  t.back().frames = {Frame::Tcp, Frame::Udp,     Frame::TcpVlan, Frame::Udp,
                     Frame::Tcp, Frame::Ipv6Tcp, Frame::UdpVlan, Frame::Icmp};
  return t;
}

constexpr std::size_t kSampledHeaderBytes = 128;  // what agents copy of each sampled frame by default
// The restart point, in datagrams, for a run whose planned length is given as 0.
constexpr std::uint32_t kRestartWithoutPlan = 1000;
// Addresses from the ranges reserved for documentation. The first sender uses this one, or
// kIpv6Agent, unless the caller supplies an agent address.
constexpr std::array<std::uint8_t, 4> kFirstAgent{192, 0, 2, 1};
constexpr std::array<std::uint8_t, 4> kSecondAgent{192, 0, 2, 2};
constexpr Ipv6Address kIpv6Agent{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

/// The sampled frame of the n-th flow sample: addresses, ports and lengths vary as real traffic's do.
PacketSpec SampledPacket(Frame frame, std::uint64_t n, std::uint32_t source) {
  PacketSpec p;
  p.source = {10, 1, static_cast<std::uint8_t>(source), static_cast<std::uint8_t>(1 + n % 250)};
  p.destination = {10, 2, static_cast<std::uint8_t>(n / 250 % 250), static_cast<std::uint8_t>(1 + n % 7)};
  p.sourcePort = static_cast<std::uint16_t>(32768 + n % 28000);
  p.totalLength = static_cast<std::uint16_t>(64 + (n * 397) % 1437);
  // TCP to port 443 is the starting point; the cases below change only what differs from it.
  p.protocol = 6;
  p.destinationPort = 443;
  switch (frame) {
    case Frame::Tcp:
      break;
    case Frame::Udp:
      p.protocol = 17;
      p.destinationPort = 53;
      break;
    case Frame::TcpVlan:
      p.vlanTags = 1;
      break;
    case Frame::UdpVlan:
      p.protocol = 17;
      p.destinationPort = 53;
      p.vlanTags = 1;
      break;
    case Frame::Ipv6Tcp:
      // The conversion's result replaces the whole spec, so the varying last address byte is set
      // after it.
      p = AsIpv6(p);
      p.source6[15] = static_cast<std::uint8_t>(1 + n % 250);
      break;
    case Frame::QinQUdp:
      p.protocol = 17;
      p.destinationPort = 53;
      // Converted last, so that the UDP protocol and port are already in the spec handed over.
      p = AsQinQ(p);
      break;
    case Frame::Icmp:
      p.protocol = 1;
      p.sourcePort = 0x0800;  // echo request: identifier and sequence number
      p.destinationPort = static_cast<std::uint16_t>(n);
      break;
  }
  // Set after the switch, so it holds for whichever spec a case has put in place of the first.
  p.headerBytes = kSampledHeaderBytes;
  return p;
}

/// Milliseconds since the agent started, and the pool of packets its samples have seen, as every
/// datagram of the generator gives them.
std::uint32_t UptimeOf(std::uint32_t uptimeAtStart, std::uint32_t datagramSequence) {
  // One millisecond per datagram: a restarted agent's first datagram has uptime 20000 + 1 = 20001.
  return uptimeAtStart + datagramSequence;
}
/// A restarted agent's uptime before its first datagram: less than before the restart, as after a
/// reboot.
constexpr std::uint32_t kUptimeAtRestart = 20000;
// Keeps the pool in step with the sequence number: at a rate of 1000, sample sequence 3 has a pool
// of 3000. The product wraps at 32 bits.
std::uint32_t PoolOf(std::uint32_t sampleSequence) { return sampleSequence * kSamplingRate; }

/// The export time of a NetFlow datagram: a fixed day, one second per thousand datagrams.
std::uint32_t UnixSecondsOf(std::uint32_t datagramSequence) { return 1797258125 + datagramSequence / 1000; }
/// Templates are repeated now and then, as exporters do: in every 20th datagram, from the first.
constexpr std::uint32_t kNetflowTemplateEvery = 20;
// Templates fall on sequence numbers 1, 21, 41 and so on. A ring length divisible by 20 makes each
// slot need the same kind of datagram on every round, so that the kept copies stay usable.
static_assert(ProfileGenerator::kRingDatagrams % kNetflowTemplateEvery == 0);
// Two 32-bit words come before it: the datagram version and the address type.
constexpr std::uint64_t kAgentAt = 8;  // the agent address in an sFlow datagram header

/// The interface a counter sample reports on, and its counters, which grow with the sequence as a
/// busy port's do.
std::uint32_t CounterInterfaceOf(std::uint32_t counterSequence) {
  // Runs through the interfaces 1 to kSamplesPerDatagram: with five of them, sequence 4 gives 5
  // and sequence 5 gives 1.
  return 1 + counterSequence % kSamplesPerDatagram;
}
// Writes the high word first, as network order wants. For example, 4,500,000,000 becomes the words
// 1 and 205,032,704.
void PatchU64(ByteWriter& writer, std::uint64_t off, std::uint64_t value) {
  writer.patchU32be(off, static_cast<std::uint32_t>(value >> 32));
  writer.patchU32be(off + 4, static_cast<std::uint32_t>(value));
}

/// Gives a datagram the generator made the numbers of a later one: its datagram sequence and
/// uptime, the sequence number and pool of every flow sample, and the sequence, interface and
/// counters of its counter sample (laid out as InterfaceCounterSample lays them out).
void Renumber(Bytes& datagram, std::uint32_t uptime, std::uint32_t datagramSequence,
              std::uint32_t sampleSequence, std::uint32_t counterSequence) {
  // View and writer work on the same bytes. This relies on patches leaving the size alone: a
  // reallocation would leave the view pointing at freed memory.
  const ByteView view(datagram.data(), datagram.size());
  ByteWriter writer(datagram);
  // Address type 2 is IPv6. The sequence number therefore sits at 8 + 4 + 4 = 16 for an IPv4 agent
  // and at 8 + 16 + 4 = 28 for an IPv6 one.
  const std::uint64_t agentBytes = view.u32be(4) == 2u ? 16 : 4;
  const std::uint64_t sequenceAt = kAgentAt + agentBytes + 4;  // after the sub-agent id
  writer.patchU32be(sequenceAt, datagramSequence);
  writer.patchU32be(sequenceAt + 4, uptime);
  // The sample count follows the uptime, and the first sample follows the count. A count that
  // cannot be read is taken as 0, which leaves the loop with nothing to do.
  const std::uint32_t samples = view.u32be(sequenceAt + 8).value_or(0);
  std::uint64_t at = sequenceAt + 12;
  for (std::uint32_t i = 0; i < samples; ++i) {
    const auto format = view.u32be(at);
    const auto length = view.u32be(at + 4);
    // Stops at the first sample that does not fit in the datagram; samples already passed keep
    // their new numbers.
    if (!format || !length || !view.has(at + 8, *length)) return;
    const std::uint64_t body = at + 8;
    // Moved on before any patching, so that each continue below already stands at the next sample.
    at = body + *length;
    if (*format == kFlowSample || *format == kExpandedFlowSample) {
      // The pool follows the sequence number, the source id (one word, or two when expanded) and
      // the sampling rate.
      writer.patchU32be(body, sampleSequence);
      // Compact: 4 bytes each for sequence, source id and rate make 12. Expanded: the source id
      // takes 8, which makes 16.
      writer.patchU32be(body + (*format == kExpandedFlowSample ? 16 : 12), PoolOf(sampleSequence));
      continue;
    }
    const bool expanded = *format == kExpandedCounterSample;
    // Samples of other formats are stepped over unchanged.
    if (*format != kCounterSample && !expanded) continue;
    const std::uint32_t ifIndex = CounterInterfaceOf(counterSequence);
    writer.patchU32be(body, counterSequence);
    // A compact sample packs type and index into the word at 4. An expanded one has the type at 4
    // and the index at 8, so just the index is replaced and the type stays as encoded.
    writer.patchU32be(body + (expanded ? 8 : 4),
                      expanded ? ifIndex : SourceIdWord(kSourceIdIfIndex, ifIndex));
    // The generic interface record comes first (GenericInterfaceCounters): its interface, octets and
    // packets in, octets and packets out.
    const std::uint64_t record = body + (expanded ? 16 : 12) + 8;
    // 88 bytes is the size of the generic interface record; the offsets below count from its
    // start.
    if (!view.has(record, 88)) return;
    writer.patchU32be(record, ifIndex);
    // Octets are 64-bit counters and packets 32-bit ones. Per counter sample the port takes in
    // 1,500,000 octets in 1000 packets, 1500 each. Freshly encoded samples get their values from
    // InterfaceCounterSample, so these factors have to agree with it, or the counters would jump
    // between kept and encoded datagrams.
    PatchU64(writer, record + 24, 1'500'000ull * counterSequence);
    writer.patchU32be(record + 32, 1000 * counterSequence);
    PatchU64(writer, record + 56, 900'000ull * counterSequence);
    writer.patchU32be(record + 64, 800 * counterSequence);
  }
}

/// Gives a NetFlow v9 datagram the generator made the numbers of a later one: the header's uptime,
/// export time and package sequence (the flow records carry no time).
void RenumberNetflow(Bytes& datagram, std::uint32_t uptime, std::uint32_t sequence) {
  ByteWriter writer(datagram);
  // The version and record count in the first four bytes stay as they are, since the flowsets do
  // not change.
  writer.patchU32be(4, uptime);
  writer.patchU32be(8, UnixSecondsOf(sequence));
  writer.patchU32be(12, sequence);
}

}  // namespace

// Built once, on the first call, and kept until the program ends. Pointers to its entries
// therefore stay valid, which matters because kept cycles are matched to generators by the address
// of their profile.
std::span<const Profile> Profiles() {
  static const std::vector<Profile> table = BuildTable();
  return table;
}

// The name has to match exactly, letter case included; an unknown name gives nullptr. The pointer
// leads into the static table and is not the caller's to free.
const Profile* FindProfile(std::string_view name) {
  auto all = Profiles();
  auto it = std::find_if(all.begin(), all.end(), [name](const Profile& p) { return p.name == name; });
  return it == all.end() ? nullptr : &*it;
}

// The restart point is half the plan: 10 planned datagrams restart after 5. A plan of 1 gives 1
// rather than 0, so that the single datagram goes out before any restart. The cycle passed in may
// be null; the generator then makes its own.
ProfileGenerator::ProfileGenerator(const Profile& profile, std::uint64_t plannedDatagrams,
                                   std::optional<std::vector<std::uint8_t>> agent,
                                   std::shared_ptr<const KeptCycle> cycle)
    : m_profile(profile),
      m_restartAt(plannedDatagrams ? std::max<std::uint64_t>(1, plannedDatagrams / 2) : kRestartWithoutPlan),
      m_agent(std::move(agent)),
      m_cycle(std::move(cycle)) {
  // A cycle of another profile, or with an agent address of another width, cannot be renumbered
  // into this generator's datagrams.
  if (!m_cycle || m_cycle->profile != &profile || (m_agent && m_agent->size() != m_cycle->agent.size()))
    m_cycle = MakeCycle(profile, m_agent);
  // A shared cycle may have been made for another address of the same width. Next then writes this
  // generator's address over it; after MakeCycle with m_agent the two are equal and no patch is
  // needed.
  m_patchAgent = m_agent && *m_agent != m_cycle->agent;
}

// The generator MakeCycle works with. It has no cycle of its own, as making one here would call
// MakeCycle again without end. The restart point is out of reach, so the ring holds datagrams of
// an agent that has not restarted.
ProfileGenerator::ProfileGenerator(const Profile& profile, std::optional<std::vector<std::uint8_t>> agent,
                                   EncodeOnly)
    : m_profile(profile),
      m_restartAt(std::numeric_limits<std::uint64_t>::max()),
      m_agent(std::move(agent)),
      m_encodeOnly(true) {}

std::shared_ptr<const KeptCycle> ProfileGenerator::MakeCycle(
    const Profile& profile, const std::optional<std::vector<std::uint8_t>>& agent) {
  auto cycle = std::make_shared<KeptCycle>();
  cycle->profile = &profile;
  // The address the datagrams below will carry is noted, for the constructor to compare widths and
  // decide about patching.
  if (agent)
    cycle->agent = *agent;
  else if (profile.ipv6Agent)
    cycle->agent.assign(kIpv6Agent.begin(), kIpv6Agent.end());
  else
    cycle->agent.assign(kFirstAgent.begin(), kFirstAgent.end());
  ProfileGenerator maker(profile, agent, EncodeOnly{});
  cycle->datagrams.resize(kRingDatagrams);
  cycle->counters.resize(kRingDatagrams);
  cycle->templates.resize(kRingDatagrams);
  Outgoing out;
  // Slot i holds the datagram made when m_made was i. The two flags record whether it has a
  // counter sample or a template, which Next checks before using the slot again.
  for (std::size_t i = 0; i < kRingDatagrams; ++i) {
    maker.Next(out);
    cycle->datagrams[i] = out.payload;
    cycle->counters[i] = maker.m_lastCounters;
    cycle->templates[i] = maker.m_lastTemplate;
  }
  return cycle;
}

Outgoing ProfileGenerator::Next() {
  Outgoing out;
  Next(out);
  return out;
}

// Makes the next datagram in out. The existing payload buffer is assigned to, so a caller that
// passes the same object again spares most allocations.
void ProfileGenerator::Next(Outgoing& out) {
  // Checked before m_made is raised: with a restart point of 5, five datagrams go out first and
  // the sixth has sequence number 1 again. The whole state is replaced, so sample and counter
  // sequences start over too.
  if (m_profile.restartHalfway && m_made == m_restartAt)
    m_agents[0] = AgentState{.uptimeAtStart = kUptimeAtRestart};  // the agent restarts
  // With two agents, the even datagrams come from sender 0 and the odd ones from sender 1, each
  // with sequence numbers of its own.
  const bool second = m_profile.twoAgents && m_made % 2 == 1;
  out.sender = second ? 1 : 0;
  AgentState& agent = m_agents[out.sender];
  ++agent.datagramSequence;
  // The ring length is a multiple of 20 and so even: an odd m_made always lands on an odd slot,
  // which keeps the two agents' datagrams apart in the ring.
  const std::size_t slot = static_cast<std::size_t>(m_made % kRingDatagrams);
  ++m_made;
  if (m_profile.netflow) {
    const bool withTemplate = agent.datagramSequence % kNetflowTemplateEvery == 1;
    m_lastTemplate = withTemplate;
    // m_encodeOnly has to be tested first, because an encode-only generator has no cycle to look
    // into.
    if (!m_encodeOnly && m_cycle->templates[slot] == withTemplate) {
      out.payload.assign(m_cycle->datagrams[slot].begin(), m_cycle->datagrams[slot].end());
      RenumberNetflow(out.payload, UptimeOf(agent.uptimeAtStart, agent.datagramSequence),
                      agent.datagramSequence);
      // Counted although nothing was encoded, so that a datagram encoded later carries on with the
      // right sample numbers.
      m_samplesMade += kSamplesPerDatagram;
    } else {
      out.payload = netflowDatagram(agent, withTemplate);
    }
    return;
  }
  ++agent.sampleSequence;
  // A counterEvery of 0 means no counter samples; the test also keeps the remainder from dividing
  // by zero.
  const bool withCounters = m_profile.counterEvery > 0 &&
                            agent.datagramSequence % static_cast<std::uint32_t>(m_profile.counterEvery) == 0;
  if (withCounters) ++agent.counterSequence;
  m_lastCounters = withCounters;
  // Renumber can change numbers but not add or remove a sample, so the kept datagram has to agree
  // on having a counter sample.
  if (!m_encodeOnly && m_cycle->counters[slot] == withCounters) {
    out.payload.assign(m_cycle->datagrams[slot].begin(), m_cycle->datagrams[slot].end());
    Renumber(out.payload, UptimeOf(agent.uptimeAtStart, agent.datagramSequence), agent.datagramSequence,
             agent.sampleSequence, agent.counterSequence);
    // The constructor has ensured equal widths, so the copy covers exactly the old address. The
    // second agent keeps its fixed address.
    if (m_patchAgent && !second)
      std::copy(m_agent->begin(), m_agent->end(),
                out.payload.begin() + static_cast<std::ptrdiff_t>(kAgentAt));
    m_samplesMade += kSamplesPerDatagram;
  } else {
    // Making the kept cycle, or a datagram whose counter sample comes where the kept one had none
    // (or the other way round: after a restart).
    out.payload = sflowDatagram(agent, second, withCounters);
  }
}

// The plan counts datagrams per exporter, not for the fleet, and a run length of 0 is taken as 1.
// The member profiles are dereferenced and must not be null.
FleetGenerator::FleetGenerator(const std::vector<Member>& members, std::uint64_t plannedPerExporter,
                               std::uint64_t runLength)
    : m_runLength(std::max<std::uint64_t>(1, runLength)) {
  std::map<const Profile*, std::shared_ptr<const KeptCycle>> cycles;
  m_generators.reserve(members.size());
  for (const Member& m : members) {
    // A reference into the map: the first member of a profile finds a null pointer here, makes the
    // cycle, and leaves it for the members after it. One whose address has another width makes its
    // own, and the entry stays. The generators share ownership, so the cycles outlive the map.
    std::shared_ptr<const KeptCycle>& cycle = cycles[m.profile];
    m_generators.emplace_back(*m.profile, plannedPerExporter, m.agent, cycle);
    if (!cycle) cycle = m_generators.back().Cycle();
  }
}

// Each member sends m_runLength datagrams before the next one's turn: with two members and a run
// of 3, the senders are 0, 0, 0, 1, 1, 1, 0. At least one member is needed, as m_current is used
// as an index directly. The sender becomes the member's position, replacing the one the generator
// set.
void FleetGenerator::Next(Outgoing& out) {
  m_generators[m_current].Next(out);
  out.sender = static_cast<int>(m_current);
  if (++m_inRun == m_runLength) {
    m_inRun = 0;
    if (++m_current == m_generators.size()) m_current = 0;
  }
}

// The flows are plain TCP packets whatever frames the profile lists, one per source from 1 to
// kSamplesPerDatagram. Taking them advances m_samplesMade, so successive datagrams carry different
// packets.
Bytes ProfileGenerator::netflowDatagram(const AgentState& agent, bool withTemplate) {
  FlowExportSpec spec;
  spec.sequence = agent.datagramSequence;
  spec.uptimeMs = UptimeOf(agent.uptimeAtStart, spec.sequence);
  spec.unixSeconds = UnixSecondsOf(spec.sequence);
  spec.withTemplate = withTemplate;
  for (int i = 0; i < kSamplesPerDatagram; ++i)
    spec.flows.push_back(SampledPacket(Frame::Tcp, m_samplesMade++, static_cast<std::uint32_t>(i + 1)));
  return NetflowV9Datagram(spec);
}

Bytes ProfileGenerator::sflowDatagram(const AgentState& agent, bool second, bool withCounters) {
  DatagramSpec d;
  d.sequence = agent.datagramSequence;
  d.uptime = UptimeOf(agent.uptimeAtStart, d.sequence);
  // The profile's own address comes first; an address given by the caller then replaces it, but
  // for the first sender alone.
  if (m_profile.ipv6Agent) {
    d.agentType = 2;
    d.agent6 = kIpv6Agent;
  } else {
    d.agent = second ? kSecondAgent : kFirstAgent;
  }
  if (m_agent && !second) {
    // The width decides the type: 16 bytes are IPv6, anything else is treated as IPv4 and has to
    // be 4 bytes long. The type is set in both branches, since the profile may have chosen the
    // other one above.
    if (m_agent->size() == 16) {
      d.agentType = 2;
      std::copy(m_agent->begin(), m_agent->end(), d.agent6.begin());
    } else {
      d.agentType = 1;
      std::copy(m_agent->begin(), m_agent->end(), d.agent.begin());
    }
  }
  // All samples of a datagram share this number because each belongs to a different source. Seen
  // per source, the sequence thus rises by one with each datagram.
  const std::uint32_t sequence = agent.sampleSequence;
  for (int i = 0; i < kSamplesPerDatagram; ++i) {
    const auto ifIndex = static_cast<std::uint32_t>(i + 1);
    // Chosen before m_samplesMade is raised on the next line, so frame kind and packet contents
    // come from the same sample number. The count runs on across datagrams: with eight frames and
    // five samples each, the second datagram starts at frame 5.
    const Frame frame = m_profile.frames[m_samplesMade % m_profile.frames.size()];
    const PacketSpec packet = SampledPacket(frame, m_samplesMade++, ifIndex);
    SampleSpec s;
    s.format = m_profile.sampleFormat;
    s.sequence = sequence;
    // The source id is given both as one word and as separate type and index, so that the spec
    // serves compact and expanded samples alike.
    s.sourceId = SourceIdWord(m_profile.sourceIdType, ifIndex);
    s.sourceIdType = m_profile.sourceIdType;
    s.sourceIdIndex = ifIndex;
    s.samplingRate = kSamplingRate;
    s.pool = PoolOf(sequence);
    s.input = ifIndex;
    // Interfaces 1, 2 and 3 send out through 11, 12 and 10, which are never the input as long as
    // that stays below 10.
    s.output = 10 + ifIndex % 3;
    s.records.push_back(m_profile.rawHeader ? RawHeaderRecord(packet) : Ipv4DataRecord(packet));
    if (m_profile.extendedSwitch) s.records.push_back(ExtendedSwitchRecord(100, 100));
    d.samples.push_back(std::move(s));
  }
  if (withCounters) {
    // Placed after the flow samples, and expanded exactly when they are, so that a datagram does
    // not mix the two layouts.
    d.samples.push_back(InterfaceCounterSample(agent.counterSequence,
                                               CounterInterfaceOf(agent.counterSequence),
                                               m_profile.sampleFormat == kExpandedFlowSample));
  }
  return EncodeDatagram(d);
}

}  // namespace dravik::sflowgen
