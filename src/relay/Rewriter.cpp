#include "relay/Rewriter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/ByteWriter.h"
#include "checker/SFlowLayout.h"

namespace dravik::relay {

using namespace dravik::sflow;

namespace {

struct FixInfo {
  Fix fix;
  std::string_view name;
  std::string_view description;
};

constexpr FixInfo kFixes[kFixCount] = {
    {Fix::DropHarmless, "drop-harmless",
     "removes counter samples and the flow records beside a raw packet header (counts and lengths "
     "recomputed); costs the collector the interface counters and the decoded records, no sampled packet"},
    {Fix::AgentMap, "agent-map",
     "sends an IPv6 agent address as the IPv4 address given for it, one to one; costs nothing, but only the "
     "administrator knows the right address"},
    {Fix::SourceAsIfIndex, "source-as-ifindex",
     "rewrites source id types 1 (VLAN) and 2 (physical entity) as type 0 (ifIndex) with the same index and "
     "sequence numbers; costs the meaning of the index: the collector shows it as an interface"},
    {Fix::StripOuterTag, "strip-outer-tag",
     "removes the outer tag of a doubly tagged (QinQ) sampled frame, adds 4 to its stripped count and keeps "
     "its frame length; costs the service VLAN of the frame"},
};

constexpr std::string_view kLeftAloneTexts[kLeftAloneCount] = {
    "nothing to fix",
    "not sFlow version 5",
    "not decodable (cut short, or lengths and counts that do not add up)",
    "agent address type neither IPv4 nor IPv6",
    "source index also used by a real ifIndex source or another source type of the agent",
    "more sources than can be tracked for the collision test",
    "an IPv4 agent already sends from the mapped address",
    "a doubly tagged frame in a raw header record whose lengths do not add up",
    "stripped count of a doubly tagged frame at its maximum",
};

constexpr std::uint64_t kRawFixedSize = kRawFrameStart;  // record header and the four fixed fields
// The outer tag sits right after the two MAC addresses; the inner tag's type follows it.
constexpr std::uint64_t kOuterTagOffset = kEthType;
constexpr std::uint64_t kInnerTagType = kEthType + kEthVlanTagSize;

std::uint64_t Pad4(std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; }

bool IsOuterTagType(std::uint16_t type) {
  return type == kEtherTypeVlan || type == kEtherTypeServiceTag || type == kEtherTypeQinQLegacy;
}

}  // namespace

Fix FixAt(std::size_t i) { return kFixes[i].fix; }

std::string_view FixName(Fix fix) {
  for (const FixInfo& f : kFixes)
    if (f.fix == fix) return f.name;
  return {};
}

std::string_view FixDescription(Fix fix) {
  for (const FixInfo& f : kFixes)
    if (f.fix == fix) return f.description;
  return {};
}

std::string_view LeftAloneText(LeftAlone reason) { return kLeftAloneTexts[static_cast<std::size_t>(reason)]; }

std::optional<FixSet> ParseFixes(const std::vector<std::string>& fixNames,
                                 const std::vector<std::string>& agentMap, std::string& error) {
  FixSet set;
  set.mask = kSoundFixes;
  for (const std::string& name : fixNames) {
    if (name == "none") {
      set.mask = 0;
      continue;
    }
    const bool off = name.starts_with("no-");
    const std::string_view bare = off ? std::string_view(name).substr(3) : std::string_view(name);
    const FixInfo* found = nullptr;
    for (const FixInfo& f : kFixes)
      if (f.name == bare) found = &f;
    if (found == nullptr || found->fix == Fix::AgentMap) {
      error = "unknown fix '" + name +
              "': choose from drop-harmless, source-as-ifindex, strip-outer-tag (no-NAME turns one off, none "
              "turns all off; an agent map is given with --agent-map V6=V4)";
      return std::nullopt;
    }
    if (off)
      set.mask &= ~static_cast<unsigned>(found->fix);
    else
      set.mask |= static_cast<unsigned>(found->fix);
  }
  for (const std::string& entry : agentMap) {
    const auto eq = entry.rfind('=');
    AgentMapping m;
    const std::string v6 = eq == std::string::npos ? entry : entry.substr(0, eq);
    const std::string v4 = eq == std::string::npos ? "" : entry.substr(eq + 1);
    if (eq == std::string::npos || ::inet_pton(AF_INET6, v6.c_str(), m.from.data()) != 1 ||
        ::inet_pton(AF_INET, v4.c_str(), m.to.data()) != 1) {
      error = "--agent-map '" + entry +
              "' needs an IPv6 agent address, '=' and an IPv4 address, e.g. 2001:db8::1=192.0.2.1";
      return std::nullopt;
    }
    for (const AgentMapping& other : set.agentMap) {
      if (other.from == m.from) {
        error = "--agent-map maps the agent " + v6 + " twice: give one IPv4 address per IPv6 agent";
        return std::nullopt;
      }
      if (other.to == m.to) {
        error = "--agent-map maps two IPv6 agents to " + v4 +
                ": they would become one agent, so give each its own IPv4 address";
        return std::nullopt;
      }
    }
    set.agentMap.push_back(m);
    set.mask |= static_cast<unsigned>(Fix::AgentMap);
  }
  return set;
}

bool DecodedSample::IsFlow() const {
  return format == kFlowSampleFormat || format == kExpandedFlowSampleFormat;
}
bool DecodedSample::IsCounter() const {
  return format == kCounterSampleFormat || format == kExpandedCounterSampleFormat;
}

LeftAlone Decode(ByteView v, DecodedDatagram& out) {
  out.samples.clear();
  out.records.clear();
  const auto version = v.u32be(kDgVersion);
  const auto agentType = v.u32be(kDgAgentAddressType);
  if (!version) return LeftAlone::NotDecodable;
  if (*version != kVersion5) return LeftAlone::NotVersion5;
  if (!agentType) return LeftAlone::NotDecodable;
  if (*agentType == kAgentAddressIPv4)
    out.agentSize = kIPv4AgentSize;
  else if (*agentType == kAgentAddressIPv6)
    out.agentSize = kIPv6AgentSize;
  else
    return LeftAlone::UnknownAgentType;
  out.agentType = *agentType;
  const std::uint64_t after = kDgAgentAddress + out.agentSize;
  const auto subAgent = v.u32be(after), sequence = v.u32be(after + 4), uptime = v.u32be(after + 8),
             count = v.u32be(after + 12);
  if (!count) return LeftAlone::NotDecodable;
  out.agent = {};
  std::memcpy(out.agent.data(), v.data() + kDgAgentAddress, out.agentSize);
  out.subAgent = *subAgent;
  out.sequence = *sequence;
  out.uptime = *uptime;
  out.sampleCountOffset = after + 12;

  std::uint64_t off = after + 16;
  // Every sample takes at least 8 bytes: a count beyond that cannot be right (and is not walked).
  if (*count > (v.size() - off) / kHdrSize) return LeftAlone::NotDecodable;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const auto format = v.u32be(off + kHdrFormat), length = v.u32be(off + kHdrLength);
    if (!format || !length || !v.has(off + kHdrSize, *length)) return LeftAlone::NotDecodable;
    const std::uint64_t end = off + kHdrSize + *length;
    const ByteView sample = *v.sub(off, end - off);
    DecodedSample s;
    s.format = *format;
    s.offset = off;
    s.length = *length;
    std::optional<std::uint32_t> records;
    if (s.format == kFlowSampleFormat || s.format == kCounterSampleFormat) {
      const auto word = sample.u32be(kFsSourceId);
      if (!word) return LeftAlone::NotDecodable;
      s.hasSource = true;
      s.sourceType = *word >> kSourceIdTypeShift;
      s.sourceIndex = *word & 0xFFFFFF;
      if (s.format == kFlowSampleFormat) {
        records = sample.u32be(kFsRecordCount);
        s.fixedEnd = kFsFirstRecord;
        if (!records) return LeftAlone::NotDecodable;
      }
    } else if (s.format == kExpandedFlowSampleFormat || s.format == kExpandedCounterSampleFormat) {
      const auto type = sample.u32be(kEfsSourceIdType), index = sample.u32be(kEfsSourceIdIndex);
      if (!type || !index) return LeftAlone::NotDecodable;
      s.hasSource = true;
      s.sourceType = *type;
      s.sourceIndex = *index;
      if (s.format == kExpandedFlowSampleFormat) {
        records = sample.u32be(kEfsRecordCount);
        s.fixedEnd = kEfsFirstRecord;
        if (!records) return LeftAlone::NotDecodable;
      }
    }
    if (records) {
      std::uint64_t ro = s.fixedEnd;
      if (*records > (sample.size() - ro) / kHdrSize) return LeftAlone::NotDecodable;
      s.firstRecord = out.records.size();
      s.recordCount = *records;
      for (std::uint32_t r = 0; r < *records; ++r) {
        const auto rf = sample.u32be(ro + kHdrFormat), rl = sample.u32be(ro + kHdrLength);
        if (!rf || !rl || !sample.has(ro + kHdrSize, *rl)) return LeftAlone::NotDecodable;
        out.records.push_back({*rf, off + ro, *rl});
        ro += kHdrSize + *rl;
      }
      // The records fill the sample exactly: anything after them would be lost or misread.
      if (ro != sample.size()) return LeftAlone::NotDecodable;
    }
    out.samples.push_back(s);
    off = end;
  }
  return off == v.size() ? LeftAlone::NothingToFix : LeftAlone::NotDecodable;
}

void RewriteCounts::Add(const RewriteResult& r) {
  ++datagrams;
  if (r.changed) {
    ++changed;
    for (std::size_t i = 0; i < kFixCount; ++i)
      if (r.applied & static_cast<unsigned>(FixAt(i))) ++applied[i];
    samplesDropped += r.samplesDropped;
    recordsDropped += r.recordsDropped;
    sourcesRewritten += r.sourcesRewritten;
    tagsStripped += r.tagsStripped;
  } else {
    ++leftAlone[static_cast<std::size_t>(r.reason)];
  }
}

std::size_t Rewriter::AgentKeyHash::operator()(const AgentKey& k) const {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  auto mix = [&h](std::uint8_t b) { h = (h ^ b) * 1099511628211ull; };
  for (std::uint8_t b : k.address) mix(b);
  for (int i = 0; i < 4; ++i) mix(static_cast<std::uint8_t>(k.subAgent >> (8 * i)));
  mix(static_cast<std::uint8_t>(k.type));
  return static_cast<std::size_t>(h);
}

Rewriter::Rewriter(FixSet fixes) : m_fixes(std::move(fixes)) {}

std::span<const std::uint8_t> Rewriter::Rewrite(std::span<const std::uint8_t> input, RewriteResult& result) {
  result = {};
  const ByteView in(input.data(), input.size());
  const LeftAlone reason = plan(in, result);
  if (reason == LeftAlone::NothingToFix && result.applied != 0) {
    write(in);
    // Every fix only removes bytes or rewrites them in place; should that ever not hold, the input
    // goes out as it came rather than an over-long datagram.
    if (m_output.size() <= input.size()) {
      result.changed = true;
      m_counts.Add(result);
      return m_output;
    }
  }
  result = {};
  result.reason = reason;
  m_counts.Add(result);
  return input;
}

LeftAlone Rewriter::noteSources(const AgentKey& agent) {
  SourceTypes* types = nullptr;
  auto typesOf = [&]() -> SourceTypes& {
    if (types == nullptr) types = &m_sources[agent];
    return *types;
  };
  // Real ifIndex sources first, so that a datagram holding both a real index and a rewritten one
  // of the same number is refused.
  for (const DecodedSample& s : m_tree.samples) {
    if (!s.hasSource || s.sourceType != kSourceIdTypeIfIndex) continue;
    auto [it, inserted] = typesOf().try_emplace(s.sourceIndex, kSourceIdTypeIfIndex);
    if (inserted) {
      if (m_trackedSources >= kMaxTrackedSources) {
        typesOf().erase(it);
        continue;  // a real source beyond the bound: later rewrites of its index are refused below
      }
      ++m_trackedSources;
    }
    it->second = kSourceIdTypeIfIndex;
  }
  for (const DecodedSample& s : m_tree.samples) {
    if (!s.hasSource || (s.sourceType != 1 && s.sourceType != 2)) continue;
    auto it = typesOf().find(s.sourceIndex);
    if (it != typesOf().end()) {
      if (it->second != s.sourceType) return LeftAlone::SourceCollision;
      continue;
    }
    if (m_trackedSources >= kMaxTrackedSources) return LeftAlone::TooManySources;
    typesOf().emplace(s.sourceIndex, s.sourceType);
    ++m_trackedSources;
  }
  return LeftAlone::NothingToFix;
}

bool Rewriter::isQinQ(ByteView in, const DecodedRecord& r) const {
  if (r.format != kRawPacketHeaderFormat || r.length + kHdrSize < kRawFixedSize) return false;
  const ByteView rec = *in.sub(r.offset, kHdrSize + r.length);
  if (*rec.u32be(kRawHeaderProtocol) != kHeaderProtocolEthernet) return false;
  // A header too short to hold both tags is not taken for a doubly tagged frame.
  if (*rec.u32be(kRawHeaderLength) < kInnerTagType + 2) return false;
  const auto outer = rec.u16be(kRawFrameStart + kOuterTagOffset);
  const auto inner = rec.u16be(kRawFrameStart + kInnerTagType);
  return outer && inner && IsOuterTagType(*outer) && *inner == kEtherTypeVlan;
}

LeftAlone Rewriter::plan(ByteView in, RewriteResult& result) {
  const LeftAlone decoded = Decode(in, m_tree);
  if (decoded != LeftAlone::NothingToFix) return decoded;
  const std::size_t samples = m_tree.samples.size(), records = m_tree.records.size();
  m_keepSample.assign(samples, 1);
  m_rewriteSource.assign(samples, 0);
  m_keepRecord.assign(records, 1);
  m_stripRecord.assign(records, 0);
  m_mappedAgent.reset();

  const AgentKey agent{m_tree.agent, m_tree.agentType, m_tree.subAgent};
  if (m_fixes.Has(Fix::AgentMap)) {
    if (m_tree.agentType == kAgentAddressIPv4) {
      for (const AgentMapping& m : m_fixes.agentMap) {
        if (std::equal(m.to.begin(), m.to.end(), m_tree.agent.begin()) &&
            std::find(m_ipv4Agents.begin(), m_ipv4Agents.end(), m.to) == m_ipv4Agents.end())
          m_ipv4Agents.push_back(m.to);
      }
    } else {
      for (const AgentMapping& m : m_fixes.agentMap) {
        if (m.from != m_tree.agent) continue;
        if (std::find(m_ipv4Agents.begin(), m_ipv4Agents.end(), m.to) != m_ipv4Agents.end())
          return LeftAlone::AgentMapCollision;
        m_mappedAgent = m.to;
        result.applied |= static_cast<unsigned>(Fix::AgentMap);
      }
    }
  }
  if (m_fixes.Has(Fix::SourceAsIfIndex)) {
    const LeftAlone sources = noteSources(agent);
    if (sources != LeftAlone::NothingToFix) return sources;
  }

  for (std::size_t i = 0; i < samples; ++i) {
    const DecodedSample& s = m_tree.samples[i];
    if (m_fixes.Has(Fix::DropHarmless) && s.IsCounter()) {
      m_keepSample[i] = 0;
      ++result.samplesDropped;
      result.applied |= static_cast<unsigned>(Fix::DropHarmless);
      continue;
    }
    if (m_fixes.Has(Fix::SourceAsIfIndex) && s.hasSource && (s.sourceType == 1 || s.sourceType == 2)) {
      m_rewriteSource[i] = 1;
      ++result.sourcesRewritten;
      result.applied |= static_cast<unsigned>(Fix::SourceAsIfIndex);
    }
    if (!s.IsFlow()) continue;
    bool hasRawHeader = false;
    for (std::size_t r = s.firstRecord; r < s.firstRecord + s.recordCount; ++r)
      hasRawHeader = hasRawHeader || m_tree.records[r].format == kRawPacketHeaderFormat;
    for (std::size_t r = s.firstRecord; r < s.firstRecord + s.recordCount; ++r) {
      const DecodedRecord& rec = m_tree.records[r];
      if (m_fixes.Has(Fix::DropHarmless) && hasRawHeader && rec.format != kRawPacketHeaderFormat) {
        m_keepRecord[r] = 0;
        ++result.recordsDropped;
        result.applied |= static_cast<unsigned>(Fix::DropHarmless);
        continue;
      }
      if (m_fixes.Has(Fix::StripOuterTag) && isQinQ(in, rec)) {
        const ByteView body = *in.sub(rec.offset, kHdrSize + rec.length);
        const std::uint32_t headerLength = *body.u32be(kRawHeaderLength);
        const std::uint64_t room = body.size() - kRawFixedSize;
        if (headerLength > room || Pad4(headerLength) != room) return LeftAlone::BadRawHeader;
        if (*body.u32be(kRawStripped) > 0xFFFFFFFFu - kEthVlanTagSize) return LeftAlone::StrippedOverflow;
        m_stripRecord[r] = 1;
        ++result.tagsStripped;
        result.applied |= static_cast<unsigned>(Fix::StripOuterTag);
      }
    }
  }
  return LeftAlone::NothingToFix;
}

void Rewriter::write(ByteView in) {
  ByteWriter w(m_output);
  w.Clear();
  const std::uint8_t* p = in.data();
  auto copy = [&](std::uint64_t from, std::uint64_t length) { w.bytes(p + from, length); };

  w.u32be(kVersion5);
  if (m_mappedAgent) {
    w.u32be(kAgentAddressIPv4);
    w.bytes(m_mappedAgent->data(), kIPv4AgentSize);
  } else {
    copy(kDgAgentAddressType, 4 + m_tree.agentSize);
  }
  copy(kDgAgentAddress + m_tree.agentSize, 12);  // sub-agent, sequence number, uptime
  const std::uint64_t countAt = w.size();
  w.u32be(0);

  std::uint32_t kept = 0;
  for (std::size_t i = 0; i < m_tree.samples.size(); ++i) {
    if (!m_keepSample[i]) continue;
    ++kept;
    const DecodedSample& s = m_tree.samples[i];
    const std::uint64_t start = w.size();
    w.u32be(s.format);
    w.u32be(0);
    if (!s.IsFlow()) {
      copy(s.offset + kHdrSize, s.length);
    } else {
      copy(s.offset + kHdrSize, s.fixedEnd - kHdrSize);
      std::uint32_t keptRecords = 0;
      for (std::size_t r = s.firstRecord; r < s.firstRecord + s.recordCount; ++r) {
        if (!m_keepRecord[r]) continue;
        ++keptRecords;
        const DecodedRecord& rec = m_tree.records[r];
        if (!m_stripRecord[r]) {
          copy(rec.offset, kHdrSize + rec.length);
          continue;
        }
        const ByteView body = *in.sub(rec.offset, kHdrSize + rec.length);
        const std::uint32_t headerLength = *body.u32be(kRawHeaderLength) - kEthVlanTagSize;
        w.u32be(rec.format);
        w.u32be(rec.length - kEthVlanTagSize);
        copy(rec.offset + kRawHeaderProtocol, 8);  // header protocol, frame length (kept)
        w.u32be(*body.u32be(kRawStripped) + kEthVlanTagSize);
        w.u32be(headerLength);
        const std::uint64_t frame = rec.offset + kRawFrameStart;
        copy(frame, kOuterTagOffset);
        copy(frame + kOuterTagOffset + kEthVlanTagSize, headerLength - kOuterTagOffset);
        w.zeros(Pad4(headerLength) - headerLength);
      }
      const std::uint64_t recordCountAt =
          start + (s.format == kFlowSampleFormat ? kFsRecordCount : kEfsRecordCount);
      w.patchU32be(recordCountAt, keptRecords);
    }
    if (m_rewriteSource[i]) {
      if (s.format == kFlowSampleFormat || s.format == kCounterSampleFormat)
        w.patchU32be(start + kFsSourceId, s.sourceIndex);  // type 0 in the top byte
      else
        w.patchU32be(start + kEfsSourceIdType, kSourceIdTypeIfIndex);
    }
    w.patchU32be(start + kHdrLength, static_cast<std::uint32_t>(w.size() - start - kHdrSize));
  }
  w.patchU32be(countAt, kept);
}

}  // namespace dravik::relay
