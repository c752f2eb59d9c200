#pragma once

// The synthetic exporter's profiles: each one is a row of settings that the one generator reads,
// so a profile is data, not code. A profile stands for what a kind of real agent sends, with the
// fault (or none) it shows in a compatibility check.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sflowgen/SFlowBuilder.h"

namespace dravik::sflowgen {

/// The sampled frames a profile cycles through, one per flow sample.
enum class Frame { Tcp, Udp, TcpVlan, UdpVlan, Ipv6Tcp, QinQUdp, Icmp };

struct Profile {
  std::string_view name;
  std::string_view does;    // one line: what it sends
  std::string_view expect;  // one line: what a check reports for it

  std::uint32_t sampleFormat = kFlowSample;  // or kExpandedFlowSample
  std::uint32_t sourceIdType = kSourceIdIfIndex;
  int counterEvery = 0;         // every n-th datagram also carries a counter sample (0: never)
  bool rawHeader = true;        // false: an IPv4 data record in place of the raw packet header
  bool extendedSwitch = false;  // an extended switch record beside each flow record
  bool ipv6Agent = false;
  bool restartHalfway = false;  // the agent restarts after half of the datagrams
  bool twoAgents = false;       // every other datagram from a second agent and source address
  bool netflow = false;         // NetFlow v9 export datagrams in place of sFlow
  std::vector<Frame> frames{Frame::Tcp, Frame::Udp, Frame::TcpVlan, Frame::Udp};
};

/// Every profile, in the order --list-profiles shows them.
std::span<const Profile> Profiles();
/// The profile of that name, or nothing.
const Profile* FindProfile(std::string_view name);

/// Flow samples per datagram: one of each sampling source (ifIndex 1 to 5).
inline constexpr int kSamplesPerDatagram = 5;
inline constexpr std::uint32_t kSamplingRate = 1000;

/// One datagram to send, and which sender sends it: for two-agents, 1 is the second agent; in a
/// fleet, the exporter's place in it.
struct Outgoing {
  Bytes payload;
  int sender = 0;
};

/// The first kRingDatagrams datagrams of a profile as its generator makes them, kept to be copied
/// and renumbered ever after. Generators of one profile may share one (a fleet of a thousand
/// exporters keeps one copy per profile, not one per exporter).
struct KeptCycle {
  std::vector<Bytes> datagrams;
  std::vector<bool> counters;       // which of them carry a counter sample
  std::vector<bool> templates;      // NetFlow: which of them carry the template
  std::vector<std::uint8_t> agent;  // the first agent's address they carry (4 or 16 bytes)
  const Profile* profile = nullptr;
};

/// Makes the datagrams of one profile, one after another, deterministically. Each datagram is the
/// kept one of its place in the cycle of kRingDatagrams with its numbers renumbered (datagram
/// sequence, uptime, sample sequences and pools, and the counter sample's sequence, interface and
/// counters; for NetFlow the header's uptime, time and sequence) and, when the generator's agent
/// differs from the kept one's, its agent address rewritten; so a sender's steady state costs a
/// copy and a few stores, and no allocation when the Outgoing is reused. The sampled frames repeat
/// every kRingDatagrams datagrams. A datagram whose shape differs from the kept one (a counter
/// sample where it had none, after a restart) is encoded afresh.
class ProfileGenerator {
 public:
  /// plannedDatagrams tells restartHalfway where half is (0: unknown, then it restarts after 1000).
  /// agent replaces the agent address the datagrams carry (4 bytes IPv4, 16 bytes IPv6). cycle
  /// shares the kept datagrams of the same profile (from Cycle() of another generator); without
  /// it the generator makes its own.
  ProfileGenerator(const Profile& profile, std::uint64_t plannedDatagrams,
                   std::optional<std::vector<std::uint8_t>> agent = std::nullopt,
                   std::shared_ptr<const KeptCycle> cycle = nullptr);

  Outgoing Next();
  /// The next datagram into out, reusing its buffer.
  void Next(Outgoing& out);

  /// The kept datagrams, to share with further generators of the same profile.
  const std::shared_ptr<const KeptCycle>& Cycle() const { return m_cycle; }

  /// A multiple of every profile's cycle of frames (at most 8 datagrams), of the two agents'
  /// alternation and of NetFlow's template interval (20), so the kept datagram of a place in the
  /// cycle has the frames, sender and template due there.
  static constexpr std::uint64_t kRingDatagrams = 1000;

 private:
  struct AgentState {
    // Milliseconds the agent had been up before its first datagram. A restarted agent has been up a
    // shorter time: its datagrams never repeat the agent, sequence number and uptime of those sent
    // before the restart, as a duplicate's would.
    std::uint32_t uptimeAtStart = 60000;
    std::uint32_t datagramSequence = 0;
    std::uint32_t sampleSequence = 0;  // the same for every source: one sample each per datagram
    std::uint32_t counterSequence = 0;
  };
  struct EncodeOnly {};
  ProfileGenerator(const Profile& profile, std::optional<std::vector<std::uint8_t>> agent, EncodeOnly);
  static std::shared_ptr<const KeptCycle> MakeCycle(const Profile& profile,
                                                    const std::optional<std::vector<std::uint8_t>>& agent);
  Bytes sflowDatagram(const AgentState& agent, bool second, bool withCounters);
  Bytes netflowDatagram(const AgentState& agent, bool withTemplate);

  const Profile& m_profile;
  std::uint64_t m_restartAt;
  std::optional<std::vector<std::uint8_t>> m_agent;
  bool m_encodeOnly = false;  // making a kept cycle: every datagram field by field
  bool m_lastCounters = false;
  bool m_lastTemplate = false;
  std::uint64_t m_made = 0;
  std::uint64_t m_samplesMade = 0;
  AgentState m_agents[2];
  std::shared_ptr<const KeptCycle> m_cycle;
  bool m_patchAgent = false;  // the kept datagrams carry another agent address of the same width
};

/// The datagrams of a fleet of exporters, each with its own profile, agent address and numbers.
/// They come in runs, runLength datagrams of one exporter and then of the next, round the fleet,
/// so that a sender can hand each run to the system in one call. Exporters of one profile share
/// its kept cycle, so an exporter costs its numbers, not a copy of the datagrams.
class FleetGenerator {
 public:
  struct Member {
    const Profile* profile = nullptr;
    std::vector<std::uint8_t> agent;  // 4 bytes IPv4 or 16 bytes IPv6
  };
  FleetGenerator(const std::vector<Member>& members, std::uint64_t plannedPerExporter,
                 std::uint64_t runLength);
  /// The next datagram into out; out.sender is the exporter's place in the fleet.
  void Next(Outgoing& out);
  std::size_t Size() const { return m_generators.size(); }

 private:
  std::vector<ProfileGenerator> m_generators;
  std::uint64_t m_runLength;
  std::size_t m_current = 0;
  std::uint64_t m_inRun = 0;
};

}  // namespace dravik::sflowgen
