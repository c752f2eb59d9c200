#pragma once

// The synthetic exporter's profiles: each one is a row of settings that the one generator reads,
// so a profile is data, not code. A profile stands for what a kind of real agent sends, with the
// fault (or none) it shows in a compatibility check.

#include <cstdint>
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

/// One datagram to send, and which of the two senders sends it (1: the second, for two-agents).
struct Outgoing {
  Bytes payload;
  int sender = 0;
};

/// Makes the datagrams of one profile, one after another, deterministically. The first
/// kRingDatagrams sFlow datagrams are encoded field by field and kept; after them each datagram is
/// the kept one of the same place in the cycle with its numbers renumbered (datagram sequence,
/// uptime, sample sequences and pools, and the counter sample's sequence, interface and counters),
/// so a sender's steady state costs a copy and a few stores, and no allocation when the Outgoing is
/// reused. The sampled frames repeat every kRingDatagrams datagrams. NetFlow datagrams are always
/// encoded afresh.
class ProfileGenerator {
 public:
  /// plannedDatagrams tells restartHalfway where half is (0: unknown, then it restarts after 1000).
  /// agent replaces the agent address the datagrams carry (4 bytes IPv4, 16 bytes IPv6).
  ProfileGenerator(const Profile& profile, std::uint64_t plannedDatagrams,
                   std::optional<std::vector<std::uint8_t>> agent = std::nullopt);

  Outgoing Next();
  /// The next datagram into out, reusing its buffer.
  void Next(Outgoing& out);

  /// A multiple of every profile's cycle of frames (at most 8 datagrams) and of the two agents'
  /// alternation, so the kept datagram of a place in the cycle has the frames and sender due there.
  static constexpr std::uint64_t kRingDatagrams = 1000;

 private:
  struct AgentState {
    std::uint32_t datagramSequence = 0;
    std::uint32_t sampleSequence = 0;  // the same for every source: one sample each per datagram
    std::uint32_t counterSequence = 0;
  };
  Bytes sflowDatagram(const AgentState& agent, bool second, bool withCounters);
  Bytes netflowDatagram(const AgentState& agent);

  const Profile& m_profile;
  std::uint64_t m_restartAt;
  std::optional<std::vector<std::uint8_t>> m_agent;
  std::uint64_t m_made = 0;
  std::uint64_t m_samplesMade = 0;
  AgentState m_agents[2];
  std::vector<Bytes> m_ring;         // the first datagrams as made
  std::vector<bool> m_ringCounters;  // which of them carry a counter sample
};

}  // namespace dravik::sflowgen
