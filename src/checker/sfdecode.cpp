#include "checker/sfdecode.h"

#include <algorithm>
#include <charconv>

#include "checker/PayloadReader.h"
#include "checker/SFlowLayout.h"
#include "environment/NoxTimezone.h"
#include "nettypes/NoxNetworkTypesV6.h"

namespace dravik {

using namespace sflow;

namespace {

/// Gap after which a version-5 datagram from another sender replaces the remembered source.
constexpr std::int64_t kForgetSourceAfterSeconds = 600;

void AppendDecimal(std::string& out, std::uint64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

void AppendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char buf[8];
  for (int i = digits - 1; i >= 0; --i) {
    buf[i] = kDigits[value & 0xF];
    value >>= 4;
  }
  out.append(buf, static_cast<std::size_t>(digits));
}

void AppendField(std::string& line, std::uint64_t value) {
  line += ',';
  AppendDecimal(line, value);
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// TSenderList

namespace {
std::uint32_t CaseInsensitiveHash(std::string_view text) {
  std::uint32_t h = 2166136261u;  // FNV-1a over the lower-cased bytes
  for (char c : text) {
    h ^= static_cast<unsigned char>(AsciiLower(c));
    h *= 16777619u;
  }
  return h;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}
}  // namespace

void TSenderList::Count(std::string_view address) {
  // A steady stream comes from one sender: try the last hit before hashing.
  if (m_last < m_items.size() && m_items[m_last].Address == address) {
    ++m_items[m_last].Count;
    return;
  }
  if ((m_items.size() + 1) * 2 > m_slots.size()) grow();
  const std::uint32_t hash = CaseInsensitiveHash(address);
  const std::size_t mask = m_slots.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint64_t slot = m_slots[i];
    if (slot == 0) {
      m_items.push_back(TSenderCount{std::string(address), 1});
      m_last = m_items.size() - 1;
      m_slots[i] = (std::uint64_t{hash} << 32) | (m_last + 1);
      return;
    }
    const std::size_t position = static_cast<std::uint32_t>(slot) - 1;
    if ((slot >> 32) == hash && EqualsIgnoringCase(m_items[position].Address, address)) {
      m_last = position;
      ++m_items[position].Count;
      return;
    }
  }
}

void TSenderList::grow() {
  std::vector<std::uint64_t> slots(m_slots.empty() ? 64 : m_slots.size() * 2, 0);
  const std::size_t mask = slots.size() - 1;
  for (std::uint64_t slot : m_slots) {
    if (slot == 0) continue;
    std::size_t i = (slot >> 32) & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = slot;
  }
  m_slots.swap(slots);
}

// ---------------------------------------------------------------------------------------------
// TSFlowThread

struct TSFlowThread::SampleState {
  std::uint64_t offset;  // of the sample in the datagram
  bool expanded;         // format 3
  std::uint32_t poolDifference;
};

TSFlowThread::TSFlowThread() : TSFlowThread(NowUTC, LocaleLongTimeFormatter()) {}

TSFlowThread::TSFlowThread(Clock clock, TimeFormatter timeFormatter)
    : iplist(std::make_unique<TSenderList>()),
      infolist(std::make_unique<std::vector<TSFlowInfo>>()),
      flowlist(std::make_unique<TLineList>(kMaxFlowLines)),
      fdebuglist(std::make_unique<TLineList>(kMaxDebugLines)),
      m_clock(clock ? std::move(clock) : Clock(NowUTC)),
      m_timeText(std::move(timeFormatter)) {}

TSFlowThread::~TSFlowThread() = default;

void TSFlowThread::SetClock(Clock clock) { m_clock = clock ? std::move(clock) : Clock(NowUTC); }

void TSFlowThread::forgetSource() {
  fsourceip.clear();
  flastseq.fill(0);
  flastpool.fill(0);
}

std::uint32_t TSFlowThread::slotOfIndex(std::uint32_t index, bool& ok) {
  if (auto it = m_sourceIdSlots.find(index); it != m_sourceIdSlots.end()) {
    ok = true;
    return it->second;
  }
  auto slot = static_cast<std::uint32_t>(fsourceidlist.size());
  // The slot arrays end at 65535: a new index beyond that gets no slot and is not remembered.
  ok = slot <= kMaxSlot;
  if (ok) {
    fsourceidlist.push_back(index);
    m_sourceIdSlots.emplace(index, slot);
  }
  return slot;
}

void TSFlowThread::ProcessPacket(const std::uint8_t* p, std::size_t size, std::string_view peerip) {
  m_line.clear();
  try {
    TSFlowInfo info;
    info.Timestamp = m_clock();
    m_line = m_timeText.Text(info.Timestamp);
    iplist->Count(peerip);

    const PayloadReader r(p, size);
    if (r.u32be(kDgVersion) != kVersion5) {
      fdebuglist->Add(m_line);
      infolist->push_back(info);
      return;
    }
    info.VersionOk = true;

    if (WholeSecondsBetween(flastpacket, info.Timestamp) > kForgetSourceAfterSeconds && fsourceip != peerip)
      forgetSource();
    if (fsourceip.empty())
      fsourceip = peerip;
    else if (fsourceip != peerip)
      info.SourceChanged = true;
    m_line += ',';
    m_line += fsourceip;
    if (info.SourceChanged) {
      fdebuglist->Add(m_line);
      infolist->push_back(info);
      return;
    }
    flastpacket = info.Timestamp;

    const std::uint32_t agentType = r.u32be(kDgAgentAddressType);
    AppendField(m_line, agentType);
    if (agentType != kAgentAddressIPv4) {
      fdebuglist->Add(m_line);
      infolist->push_back(info);
      return;
    }
    info.AgentIsIPv4 = true;
    info.Samples = r.u32be(kDgSampleCount);
    m_datagramLength = m_line.size();
    checkSamples(r, info);
    infolist->push_back(info);
  } catch (...) {
    // The innermost line being built tells where the datagram broke off; its result is discarded.
    try {
      m_flowLine.assign("Exception: ");
      m_flowLine += m_line;
      fdebuglist->Add(m_flowLine);
    } catch (...) {
      // Out of memory while reporting: nothing more can be recorded, and nothing may escape.
    }
  }
}

void TSFlowThread::checkSamples(const PayloadReader& r, TSFlowInfo& info) {
  std::uint64_t offset = kDgFirstSample;
  for (std::uint32_t n = 0; n < info.Samples; ++n) {
    m_line.resize(m_datagramLength);
    const std::uint32_t format = r.u32be(offset + kHdrFormat);
    AppendField(m_line, format);

    const bool expanded = format == kExpandedFlowSampleFormat;
    std::uint32_t slot = 0;
    bool hasSlot = false;
    if (format == kFlowSampleFormat) {
      ++info.SupportedSamples;
      const std::uint32_t sourceId = r.u32be(offset + kFsSourceId);
      m_line += ",,";  // STYPE stays empty for flow samples
      AppendHex(m_line, sourceId, 8);
      hasSlot = sourceId <= kMaxSlot;
      slot = sourceId;
    } else if (expanded) {
      ++info.SupportedSamples;
      const std::uint32_t sourceIdType = r.u32be(offset + kEfsSourceIdType);
      AppendField(m_line, sourceIdType);
      if (sourceIdType == kSourceIdTypeIfIndex) {
        const std::uint32_t index = r.u32be(offset + kEfsSourceIdIndex);
        slot = slotOfIndex(index, hasSlot);
        m_line += ',';
        AppendHex(m_line, slot, 8);
        m_line += '/';
        AppendHex(m_line, index, 8);
      }
    }

    if (!hasSlot) {
      fdebuglist->Add(m_line);
    } else {
      const std::uint64_t poolOffset = offset + (expanded ? kEfsPool : kFsPool);
      const std::uint32_t sequence = r.u32be(offset + (expanded ? kEfsSequence : kFsSequence));
      AppendField(m_line, sequence);
      if (!IsAscending(sequence, flastseq[slot])) {
        fdebuglist->Add(m_line);
      } else {
        ++info.SequencedSamples;
        const std::uint32_t pool = r.u32be(poolOffset);
        AppendField(m_line, pool);
        m_sampleLength = m_line.size();
        const std::uint32_t last = flastpool[slot];
        const SampleState sample{offset, expanded, last != 0 ? pool - last : 0};
        checkRecords(r, info, sample);
      }
      // Both values are read before either is stored, so a sample cut off here stores nothing.
      const std::uint32_t pool = r.u32be(poolOffset);
      flastseq[slot] = sequence;
      flastpool[slot] = pool;
    }

    offset += std::uint64_t{r.u32be(offset + kHdrLength)} + kHdrSize;
  }
}

void TSFlowThread::checkRecords(const PayloadReader& r, TSFlowInfo& info, const SampleState& s) {
  const std::uint32_t count = r.u32be(s.offset + (s.expanded ? kEfsRecordCount : kFsRecordCount));
  std::uint64_t offset = s.offset + (s.expanded ? kEfsFirstRecord : kFsFirstRecord);
  for (std::uint32_t n = 0; n < count; ++n) {
    m_line.resize(m_sampleLength);
    ++info.FlowRecords;
    const std::uint32_t format = r.u32be(offset + kHdrFormat);
    AppendField(m_line, format);
    if (format == kRawPacketHeaderFormat) {
      checkRawHeader(r, info, s, offset);
    } else {
      fdebuglist->Add(m_line);
    }
    offset += std::uint64_t{r.u32be(offset + kHdrLength)} + kHdrSize;
  }
}

void TSFlowThread::checkRawHeader(const PayloadReader& r, TSFlowInfo& info, const SampleState& s,
                                  std::uint64_t recordOffset) {
  ++info.RawHeaderFlows;
  std::uint64_t frame = recordOffset + kRawFrameStart;
  const std::uint16_t outerType = r.u16be(frame + kEthType);
  // Expanded samples print the type before the VLAN adjustment, flow samples the one after it.
  if (s.expanded) {
    m_line += ',';
    AppendHex(m_line, outerType, 4);
  }
  std::uint16_t type = outerType;
  if (outerType == kEtherTypeVlan) {
    frame += kEthVlanTagSize;
    type = r.u16be(frame + kEthType);
  }
  if (!s.expanded) {
    m_line += ',';
    AppendHex(m_line, type, 4);
  }
  if (type != kEtherTypeIPv4) {
    fdebuglist->Add(m_line);
    return;
  }

  ++info.IPFlows;
  const std::uint64_t ip = frame + kEthPayload;
  const std::uint8_t protocol = r.u8(ip + kIpProtocol);
  AppendField(m_line, protocol);
  if (protocol != kProtocolTcp && protocol != kProtocolUdp) {
    fdebuglist->Add(m_line);
    return;
  }

  ++info.TcpUdpFlows;
  const std::uint32_t output = r.u32be(s.offset + (s.expanded ? kEfsOutputValue : kFsOutput));
  const TIPv4 source = r.ipv4(ip + kIpSource);
  const TIPv4 destination = r.ipv4(ip + kIpDestination);
  const std::uint32_t input = r.u32be(s.offset + (s.expanded ? kEfsInputValue : kFsInput));
  const std::uint16_t totalLength = r.u16be(ip + kIpTotalLength);
  AppendField(m_line, input);
  AppendField(m_line, output);
  AppendField(m_line, totalLength);
  const std::uint16_t sourcePort = r.u16be(ip + kIpSourcePort);
  const std::uint16_t destinationPort = r.u16be(ip + kIpDestinationPort);

  std::string& flow = m_flowLine;
  flow.clear();
  AppendIPv4Text(flow, source);
  flow += ':';
  AppendDecimal(flow, sourcePort);
  flow += "->";
  AppendIPv4Text(flow, destination);
  flow += ':';
  AppendDecimal(flow, destinationPort);
  flow += " P:";
  AppendDecimal(flow, protocol);
  flow += " IF/OF:";
  AppendDecimal(flow, input);
  flow += '/';
  AppendDecimal(flow, (output & 0x80000000u) ? 0 : output);  // a top-bit "special" output shows as 0
  flow += ' ';
  flow += m_timeText.Text(info.Timestamp);
  flow += ' ';
  AppendDecimal(flow, std::uint64_t{totalLength} * s.poolDifference);
  flowlist->Add(flow);
  fdebuglist->Add(m_line);
}

}  // namespace dravik
