#include "checker/sfdecode.h"

#include "checker/PayloadReader.h"
#include "checker/SFlowLayout.h"
#include "environment/NoxTimezone.h"
#include "nettypes/NoxNetworkTypesV6.h"
#include "report/LineFormat.h"

namespace dravik {

using namespace sflow;

namespace {
/// Gap after which a version-5 datagram from another sender replaces the remembered source.
constexpr std::int64_t kForgetSourceAfterSeconds = 600;
}  // namespace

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

void TSFlowThread::TakeInfos(std::vector<TSFlowInfo>& into) {
  into.clear();
  into.swap(*infolist);
}

void TSFlowThread::AddDebugHeader() { fdebuglist->Add(kDebugHeaderLine); }

void TSFlowThread::ClearDebugList() { fdebuglist->Clear(); }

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
      m_flowLine.assign(kExceptionPrefix);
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

  const TFlowLineFields fields{
      source,   sourcePort, destination, destinationPort,
      protocol, input,      output,      std::uint64_t{totalLength} * s.poolDifference};
  FormatFlowLine(m_flowLine, fields, m_timeText.Text(info.Timestamp));
  flowlist->Add(m_flowLine);
  fdebuglist->Add(m_line);
}

}  // namespace dravik
