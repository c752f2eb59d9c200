#pragma once

// Rewrites sFlow version 5 datagrams so that a strict collector can use them: each datagram is
// decoded into a small tree (header, samples, flow records as byte ranges of the input), the chosen
// fixes are applied to the tree, and the tree is written out again. A datagram comes out either
// whole and valid, never longer than it came in, or exactly as it came in, with the reason counted.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/ByteView.h"

namespace dravik::relay {

/// The fixes a relay can apply, as bits of a mask.
enum class Fix : unsigned {
  DropHarmless = 1u << 0,     // counter samples and the records beside a raw header removed
  AgentMap = 1u << 1,         // an IPv6 agent address replaced by the IPv4 one the administrator gave
  SourceAsIfIndex = 1u << 2,  // source id types 1 and 2 rewritten as type 0, same index
  StripOuterTag = 1u << 3,    // a QinQ frame's outer tag removed from the sampled header
};
inline constexpr std::size_t kFixCount = 4;
/// The fix of bit position i (0 to kFixCount - 1).
Fix FixAt(std::size_t i);
/// "drop-harmless", "agent-map", "source-as-ifindex", "strip-outer-tag".
std::string_view FixName(Fix fix);
/// What the fix changes and what it can cost, in one line.
std::string_view FixDescription(Fix fix);

/// One agent-map entry: this IPv6 agent address is sent as this IPv4 one.
struct AgentMapping {
  std::array<std::uint8_t, 16> from{};
  std::array<std::uint8_t, 4> to{};
};

/// The fixes chosen for a run.
struct FixSet {
  unsigned mask = static_cast<unsigned>(Fix::DropHarmless);
  std::vector<AgentMapping> agentMap;  // used when mask has AgentMap

  bool Has(Fix fix) const { return (mask & static_cast<unsigned>(fix)) != 0; }
};

/// The fixes that keep every sampled packet and every count, on unless asked otherwise.
inline constexpr unsigned kSoundFixes = static_cast<unsigned>(Fix::DropHarmless);

/// Parses the --fix list ("drop-harmless,source-as-ifindex", "none" for no fix) and the agent-map
/// entries ("2001:db8::1=192.0.2.1"). On a mistake returns nothing and sets error to one line naming
/// the bad item and what is allowed. Two IPv6 agents mapped to one IPv4 address are refused (they
/// would become one agent), as is one IPv6 agent mapped twice.
std::optional<FixSet> ParseFixes(const std::vector<std::string>& fixNames,
                                 const std::vector<std::string>& agentMap, std::string& error);

/// Why a datagram went out as it came in. Nothing is half-fixed: any of these leaves the whole
/// datagram alone.
enum class LeftAlone : unsigned {
  NothingToFix,       // every chosen fix found nothing to change
  NotVersion5,        // not an sFlow version 5 datagram
  NotDecodable,       // cut short, lengths or counts that do not add up, or bytes after the last sample
  UnknownAgentType,   // an agent address type other than IPv4 or IPv6
  SourceCollision,    // source-as-ifindex: the index is also a real ifIndex source of the agent, or two
                      // source types share it
  TooManySources,     // source-as-ifindex: more sources than are tracked, so a collision cannot be ruled out
  AgentMapCollision,  // agent-map: an IPv4 agent already sends from the address mapped to
  BadRawHeader,       // strip-outer-tag: a QinQ frame in a raw header record whose lengths do not add up
  StrippedOverflow,   // strip-outer-tag: the stripped count cannot grow by 4
};
inline constexpr std::size_t kLeftAloneCount = 9;
/// One line for the report, e.g. "source index also used by a real ifIndex source".
std::string_view LeftAloneText(LeftAlone reason);

/// The decoded tree of one datagram: fields and byte ranges of the input it was decoded from.
struct DecodedRecord {
  std::uint32_t format = 0;
  std::uint64_t offset = 0;  // of the record header, in the datagram
  std::uint32_t length = 0;  // bytes after the 8-byte header
};
struct DecodedSample {
  std::uint32_t format = 0;
  std::uint64_t offset = 0;  // of the sample header, in the datagram
  std::uint32_t length = 0;  // bytes after the 8-byte header
  bool hasSource = false;    // flow and counter samples (formats 1 to 4)
  std::uint32_t sourceType = 0;
  std::uint32_t sourceIndex = 0;
  /// Flow samples: the fixed fields end here (relative to the sample) and records[first, first+count).
  std::uint64_t fixedEnd = 0;
  std::size_t firstRecord = 0;
  std::size_t recordCount = 0;
  bool IsFlow() const;
  bool IsCounter() const;
};
struct DecodedDatagram {
  std::uint32_t agentType = 0;
  std::uint64_t agentSize = 0;  // 4 or 16
  std::array<std::uint8_t, 16> agent{};
  std::uint32_t subAgent = 0;
  std::uint32_t sequence = 0;
  std::uint32_t uptime = 0;
  std::vector<DecodedSample> samples;
  std::vector<DecodedRecord> records;
  /// The datagram's sample count field sits here; samples follow 4 bytes later.
  std::uint64_t sampleCountOffset = 0;
};

/// Decodes a whole sFlow version 5 datagram strictly: every sample and flow record lies inside its
/// parent, the records of a flow sample fill it exactly, and the last sample ends the datagram.
/// Returns NothingToFix on success (the tree in out), otherwise why it could not be decoded.
LeftAlone Decode(ByteView datagram, DecodedDatagram& out);

/// What Rewrite did to one datagram.
struct RewriteResult {
  bool changed = false;                        // output differs from the input
  unsigned applied = 0;                        // Fix bits that changed something
  LeftAlone reason = LeftAlone::NothingToFix;  // when unchanged
  std::uint32_t samplesDropped = 0;
  std::uint32_t recordsDropped = 0;
  std::uint32_t sourcesRewritten = 0;  // samples whose source id was rewritten
  std::uint32_t tagsStripped = 0;
};

/// Counts over every datagram rewritten so far.
struct RewriteCounts {
  std::uint64_t datagrams = 0;
  std::uint64_t changed = 0;
  std::array<std::uint64_t, kFixCount> applied{};  // datagrams each fix changed, by bit position
  std::array<std::uint64_t, kLeftAloneCount> leftAlone{};
  std::uint64_t samplesDropped = 0;
  std::uint64_t recordsDropped = 0;
  std::uint64_t sourcesRewritten = 0;
  std::uint64_t tagsStripped = 0;

  void Add(const RewriteResult& r);
  std::uint64_t LeftAloneBy(LeftAlone reason) const { return leftAlone[static_cast<std::size_t>(reason)]; }
};

/// Sources (agent, sub-agent, source index) remembered for the collision test of source-as-ifindex.
inline constexpr std::size_t kMaxTrackedSources = 65536;

/// Applies a FixSet to datagram after datagram. Remembers what the collision tests need (the real
/// ifIndex sources of each agent, the IPv4 agents seen). Once its buffers have grown it allocates
/// only for an agent or source it has not seen before.
class Rewriter {
 public:
  explicit Rewriter(FixSet fixes);

  /// Rewrites one datagram. The returned bytes are either the input itself (result.changed false)
  /// or the rewritten datagram, valid until the next call, never longer than the input.
  std::span<const std::uint8_t> Rewrite(std::span<const std::uint8_t> input, RewriteResult& result);

  const FixSet& Fixes() const { return m_fixes; }
  const RewriteCounts& Counts() const { return m_counts; }

 private:
  struct AgentKey {
    std::array<std::uint8_t, 16> address{};
    std::uint32_t type = 0;
    std::uint32_t subAgent = 0;
    bool operator==(const AgentKey&) const = default;
  };
  struct AgentKeyHash {
    std::size_t operator()(const AgentKey& k) const;
  };
  // Per agent: the source type each index has been seen with (0: a real ifIndex source).
  using SourceTypes = std::unordered_map<std::uint32_t, std::uint32_t>;

  LeftAlone plan(ByteView in, RewriteResult& result);
  LeftAlone noteSources(const AgentKey& agent);
  void write(ByteView in);
  bool isQinQ(ByteView in, const DecodedRecord& r) const;

  FixSet m_fixes;
  RewriteCounts m_counts;
  DecodedDatagram m_tree;
  // What the plan decided, per sample and per record of m_tree.
  std::vector<std::uint8_t> m_keepSample, m_rewriteSource, m_keepRecord, m_stripRecord;
  std::optional<std::array<std::uint8_t, 4>> m_mappedAgent;
  std::vector<std::uint8_t> m_output;
  std::unordered_map<AgentKey, SourceTypes, AgentKeyHash> m_sources;
  std::size_t m_trackedSources = 0;
  std::vector<std::array<std::uint8_t, 4>> m_ipv4Agents;  // mapped-to addresses seen sent natively
};

}  // namespace dravik::relay
