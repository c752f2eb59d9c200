#pragma once

// The relay's faithfulness, checked on decoded trees rather than bytes: a rewritten datagram must
// decode to the input's tree with exactly the changes its fixes name, made here a second time on
// the tree (independently of the rewriter's byte-level writing).

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/ByteView.h"
#include "checker/SFlowLayout.h"
#include "relay/Rewriter.h"

namespace dravik::test {

using TreeBytes = std::vector<std::uint8_t>;

struct TreeRecord {
  std::uint32_t format = 0;
  TreeBytes body;
  bool operator==(const TreeRecord&) const = default;
};

struct TreeSample {
  std::uint32_t format = 0;
  bool hasSource = false;
  std::uint32_t sourceType = 0;
  std::uint32_t sourceIndex = 0;
  /// Flow samples: the fixed fields; other samples: the whole body. Source id fields and the record
  /// count are zeroed here (they are held above and in records.size()).
  TreeBytes fixed;
  std::vector<TreeRecord> records;
  bool operator==(const TreeSample&) const = default;
};

struct TreeDatagram {
  std::uint32_t agentType = 0;
  TreeBytes agent;
  std::uint32_t subAgent = 0, sequence = 0, uptime = 0;
  std::vector<TreeSample> samples;
  bool operator==(const TreeDatagram&) const = default;
};

inline std::optional<TreeDatagram> TreeOf(std::span<const std::uint8_t> bytes) {
  using namespace dravik::sflow;
  relay::DecodedDatagram d;
  if (relay::Decode(ByteView(bytes.data(), bytes.size()), d) != relay::LeftAlone::NothingToFix)
    return std::nullopt;
  TreeDatagram t;
  t.agentType = d.agentType;
  t.agent.assign(d.agent.begin(), d.agent.begin() + static_cast<std::ptrdiff_t>(d.agentSize));
  t.subAgent = d.subAgent;
  t.sequence = d.sequence;
  t.uptime = d.uptime;
  for (const relay::DecodedSample& s : d.samples) {
    TreeSample ts;
    ts.format = s.format;
    ts.hasSource = s.hasSource;
    ts.sourceType = s.sourceType;
    ts.sourceIndex = s.sourceIndex;
    const std::uint64_t bodyEnd = s.IsFlow() ? s.fixedEnd : kHdrSize + s.length;
    ts.fixed.assign(bytes.begin() + static_cast<std::ptrdiff_t>(s.offset + kHdrSize),
                    bytes.begin() + static_cast<std::ptrdiff_t>(s.offset + bodyEnd));
    auto zero = [&ts](std::uint64_t sampleOffset, std::uint64_t width) {
      std::fill_n(ts.fixed.begin() + static_cast<std::ptrdiff_t>(sampleOffset - kHdrSize), width, 0);
    };
    if (s.format == kFlowSampleFormat || s.format == kCounterSampleFormat) zero(kFsSourceId, 4);
    if (s.format == kExpandedFlowSampleFormat || s.format == kExpandedCounterSampleFormat)
      zero(kEfsSourceIdType, 8);
    if (s.format == kFlowSampleFormat) zero(kFsRecordCount, 4);
    if (s.format == kExpandedFlowSampleFormat) zero(kEfsRecordCount, 4);
    for (std::size_t r = s.firstRecord; r < s.firstRecord + s.recordCount; ++r) {
      const relay::DecodedRecord& rec = d.records[r];
      ts.records.push_back(
          {rec.format,
           TreeBytes(bytes.begin() + static_cast<std::ptrdiff_t>(rec.offset + kHdrSize),
                     bytes.begin() + static_cast<std::ptrdiff_t>(rec.offset + kHdrSize + rec.length))});
    }
    t.samples.push_back(std::move(ts));
  }
  return t;
}

inline std::uint32_t TreeU32(const TreeBytes& b, std::size_t off) {
  return static_cast<std::uint32_t>(b[off]) << 24 | static_cast<std::uint32_t>(b[off + 1]) << 16 |
         static_cast<std::uint32_t>(b[off + 2]) << 8 | b[off + 3];
}
inline void TreeSetU32(TreeBytes& b, std::size_t off, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[off + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

/// A raw packet header record body (after its 8-byte header) with a doubly tagged Ethernet frame,
/// its outer tag removed: the tree-level statement of strip-outer-tag.
inline std::optional<TreeBytes> StripOuterTagOf(const TreeBytes& body) {
  // protocol, frame length, stripped, header length: 16 bytes, then the frame.
  if (body.size() < 16 || TreeU32(body, 0) != 1) return std::nullopt;
  const std::uint32_t headerLength = TreeU32(body, 12);
  if (headerLength < 18 || body.size() < 16 + 18 || headerLength > body.size() - 16) return std::nullopt;
  const std::uint16_t outer = static_cast<std::uint16_t>(body[16 + 12] << 8 | body[16 + 13]);
  const std::uint16_t inner = static_cast<std::uint16_t>(body[16 + 16] << 8 | body[16 + 17]);
  if ((outer != 0x8100 && outer != 0x88A8 && outer != 0x9100) || inner != 0x8100) return std::nullopt;
  TreeBytes out(body.begin(), body.begin() + 16);
  TreeSetU32(out, 8, TreeU32(body, 8) + 4);
  TreeSetU32(out, 12, headerLength - 4);
  out.insert(out.end(), body.begin() + 16, body.begin() + 16 + 12);
  out.insert(out.end(), body.begin() + 16 + 16, body.begin() + 16 + headerLength);
  while (out.size() % 4 != 0) out.push_back(0);
  return out;
}

/// The tree the fixes should make of t.
inline TreeDatagram ExpectedTree(TreeDatagram t, const relay::FixSet& fixes) {
  using relay::Fix;
  if (fixes.Has(Fix::AgentMap) && t.agentType == 2) {
    for (const relay::AgentMapping& m : fixes.agentMap) {
      if (std::equal(m.from.begin(), m.from.end(), t.agent.begin(), t.agent.end())) {
        t.agentType = 1;
        t.agent.assign(m.to.begin(), m.to.end());
      }
    }
  }
  if (fixes.Has(Fix::DropHarmless)) {
    std::erase_if(t.samples, [](const TreeSample& s) { return s.format == 2 || s.format == 4; });
    for (TreeSample& s : t.samples) {
      const bool raw =
          std::any_of(s.records.begin(), s.records.end(), [](const TreeRecord& r) { return r.format == 1; });
      if (raw) std::erase_if(s.records, [](const TreeRecord& r) { return r.format != 1; });
    }
  }
  for (TreeSample& s : t.samples) {
    if (fixes.Has(Fix::SourceAsIfIndex) && s.hasSource && (s.sourceType == 1 || s.sourceType == 2))
      s.sourceType = 0;
    if (!fixes.Has(Fix::StripOuterTag) || (s.format != 1 && s.format != 3)) continue;
    for (TreeRecord& r : s.records) {
      if (r.format != 1) continue;
      if (auto stripped = StripOuterTagOf(r.body)) r.body = *stripped;
    }
  }
  return t;
}

/// Empty when one rewrite keeps the relay's promise: the input unchanged (and, when nothing was
/// refused, nothing the fixes would change), or a decodable datagram no longer than the input whose
/// tree is the input's with exactly the named changes. Otherwise what broke.
inline std::string CheckRewrite(std::span<const std::uint8_t> in, std::span<const std::uint8_t> out,
                                const relay::RewriteResult& result, const relay::FixSet& fixes) {
  const std::optional<TreeDatagram> before = TreeOf(in);
  if (!result.changed) {
    if (!std::equal(in.begin(), in.end(), out.begin(), out.end())) return "left alone, but the bytes differ";
    if (result.reason == relay::LeftAlone::NothingToFix && before && ExpectedTree(*before, fixes) != *before)
      return "left alone as having nothing to fix, but a fix applies";
    if (result.reason == relay::LeftAlone::NotDecodable && before)
      return "left alone as not decodable, but it decodes";
    return {};
  }
  if (out.size() > in.size()) return "longer than the input";
  if (!before) return "rewritten, but the input does not decode";
  const std::optional<TreeDatagram> after = TreeOf(out);
  if (!after) return "the output does not decode";
  if (*after != ExpectedTree(*before, fixes))
    return "the output's tree differs from the input's beyond the fixes";
  if (*after == *before) return "marked changed, but the tree is the same";
  return {};
}

}  // namespace dravik::test
