#include "checker/sfdecode.h"

#include <algorithm>
#include <optional>

#include "checker/PayloadReader.h"
#include "checker/SFlowLayout.h"
#include "collect/LineFormat.h"
#include "environment/NoxTimezone.h"
#include "nettypes/NoxNetworkTypesV6.h"

namespace dravik {

using namespace sflow;

namespace {

/// The buffer an exception's debug line is built in before the list copies it: one per thread,
/// shared by every checker on it and reused, so that a fleet of thousands of checkers writes into
/// one buffer that stays in the cache rather than into a cold one of each exporter.
std::string& LineScratch() {
  static thread_local std::string line;
  return line;
}
/// Gap after which a version-5 datagram from another sender replaces the remembered source.
constexpr std::int64_t kForgetSourceAfterSeconds = 600;
// Source slots whose state PrefetchState fetches, the first ones: of more, the next datagram's
// samples may be any.
constexpr std::size_t kPrefetchedSlots = 16;

enum class PacketClass { Shown, NotShown, Unknown };

bool IsVlanTag(std::uint16_t type) {
  return type == kEtherTypeVlan || type == kEtherTypeServiceTag || type == kEtherTypeQinQLegacy;
}

PacketClass ClassOfIpProtocol(std::optional<std::uint8_t> protocol) {
  if (!protocol) return PacketClass::Unknown;
  return *protocol == kProtocolTcp || *protocol == kProtocolUdp ? PacketClass::Shown : PacketClass::NotShown;
}

/// What the sampled packet of one raw packet header record is, read without throwing and within
/// the record: IPv4 TCP or UDP behind any number of VLAN tags is traffic Veltrix shows.
PacketClass ClassOfRawHeader(const ByteView& v, std::uint64_t record, std::uint64_t recordEnd) {
  const ByteView in(v.data(), std::min<std::uint64_t>(recordEnd, v.size()));
  const std::optional<std::uint32_t> protocol = in.u32be(record + kRawHeaderProtocol);
  if (!protocol) return PacketClass::Unknown;
  const std::uint64_t frame = record + kRawFrameStart;
  switch (*protocol) {
    case kHeaderProtocolEthernet: {
      std::uint64_t at = frame + kEthType;
      std::optional<std::uint16_t> type = in.u16be(at);
      // Each tag moves on by 4 bytes, so the walk ends at the record's end.
      while (type && IsVlanTag(*type)) type = in.u16be(at += kEthVlanTagSize);
      if (!type) return PacketClass::Unknown;
      if (*type != kEtherTypeIPv4) return PacketClass::NotShown;
      return ClassOfIpProtocol(in.u8(at + 2 + kIpProtocol));
    }
    case kHeaderProtocolIPv4:
      return ClassOfIpProtocol(in.u8(frame + kIpProtocol));
    case kHeaderProtocolIPv6:
    case kHeaderProtocolMpls:
      return PacketClass::NotShown;
    default:
      return PacketClass::Unknown;
  }
}

/// The class of a flow sample's packet by its first raw packet header record; Unknown without one.
PacketClass ClassOfSample(const ByteView& v, std::uint64_t sample, bool expanded) {
  const std::optional<std::uint32_t> count = v.u32be(sample + (expanded ? kEfsRecordCount : kFsRecordCount));
  if (!count) return PacketClass::Unknown;
  std::uint64_t offset = sample + (expanded ? kEfsFirstRecord : kFsFirstRecord);
  for (std::uint32_t n = 0; n < *count; ++n) {
    const std::optional<std::uint32_t> format = v.u32be(offset + kHdrFormat);
    const std::optional<std::uint32_t> length = v.u32be(offset + kHdrLength);
    if (!format || !length) return PacketClass::Unknown;
    const std::uint64_t end = offset + kHdrSize + *length;
    if (*format == kRawPacketHeaderFormat) return ClassOfRawHeader(v, offset, end);
    offset = end;
  }
  return PacketClass::Unknown;
}

void CountPacket(TSFlowInfo& info, PacketClass c) {
  ++info.SampledPackets;
  switch (c) {
    case PacketClass::Shown:
      ++info.ShownPackets;
      break;
    case PacketClass::NotShown:
      ++info.NotShownPackets;
      break;
    case PacketClass::Unknown:
      ++info.UnknownPackets;
      break;
  }
}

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
      flowlist(std::make_unique<TFlowList>(kMaxFlowLines, timeFormatter)),
      fdebuglist(std::make_unique<TLineList>(kMaxDebugLines)),
      m_clock(clock ? std::move(clock) : Clock(NowUTC)),
      m_timeFormatter(timeFormatter),
      m_timeText(std::move(timeFormatter)) {}

void TSFlowThread::SetFlowLineBound(std::size_t maxLines) {
  flowlist = std::make_unique<TFlowList>(maxLines, m_timeFormatter);
}

TSFlowThread::~TSFlowThread() = default;

void TSFlowThread::TakeInfos(std::vector<TSFlowInfo>& into) {
  into.clear();
  into.swap(*infolist);
}

void TSFlowThread::AddDebugHeader() {
  m_debugListUsed = true;
  fdebuglist->Add(kDebugHeaderLine);
}

void TSFlowThread::addDebugLine(std::uint32_t cause) {
  if (!m_buildDebug) return;
  m_debugListUsed = true;
  fdebuglist->Add(m_line, cause);
  ++m_datagramLines;
}

void TSFlowThread::tagDatagramLines() {
  // The lines were added with the position of the cause they show among the staged ones; now that
  // the causes are counted, each line gets the finding entry its cause went to.
  const std::size_t n = std::min(m_datagramLines, fdebuglist->Count());
  for (std::size_t i = fdebuglist->Count() - n; i < fdebuglist->Count(); ++i) {
    const std::uint32_t staged = fdebuglist->Tag(i);
    if (staged == kNoCause) continue;
    const std::size_t entry =
        m_findings.CommittedEntry(staged == kTextCause ? TFindingsCollector::kStagedText : staged - 1);
    fdebuglist->SetTag(i, static_cast<std::uint32_t>(entry + 1));
  }
}

void TSFlowThread::ClearDebugList() {
  // A list nothing was added to since it was last cleared is left alone: a fleet of runs that build
  // no debug lines clears every one at every fold.
  if (!m_debugListUsed) return;
  fdebuglist->Clear();
  m_debugListUsed = false;
}

void TSFlowThread::PrefetchSelf() const {
  PrefetchBetween(this, &m_findings);
  PrefetchBytes(&m_findings, 64);
}

void TSFlowThread::PrefetchState(int step) const {
  if (step == 1) {
    PrefetchObject(iplist.get());
    PrefetchObject(infolist.get());
    PrefetchObject(flowlist.get());
    flastseq.PrefetchChunkOf(0);
    flastpool.PrefetchChunkOf(0);
    m_sourceIdSlots.Prefetch();
    m_health.PrefetchFirst();
  } else {
    iplist->PrefetchLast();
    PrefetchBytes(infolist->data() + infolist->size(), 2 * sizeof(TSFlowInfo));
    flowlist->PrefetchNext();
    // The slots are handed out in order of first use: an exporter's few are the first ones.
    const std::size_t slotCount = std::min(fsourceidlist.size(), kPrefetchedSlots);
    flastseq.PrefetchElements(0, slotCount);
    flastpool.PrefetchElements(0, slotCount);
    m_health.PrefetchSecond(slotCount);
  }
}

void TSFlowThread::forgetSource() {
  fsourceip.clear();
  flastseq.Reset();
  flastpool.Reset();
}

std::uint32_t TSFlowThread::slotOfIndex(std::uint32_t index, bool& ok) {
  if (const std::uint32_t known = m_sourceIdSlots.Find(index); known != SlotTable::kAbsent) {
    ok = true;
    return known;
  }
  auto slot = static_cast<std::uint32_t>(fsourceidlist.size());
  // The slot arrays end at 65535: a new index beyond that gets no slot and is not remembered.
  ok = slot <= kMaxSlot;
  if (ok) {
    fsourceidlist.push_back(index);
    m_sourceIdSlots.Insert(index, slot);
  }
  return slot;
}

void TSFlowThread::ProcessPacket(const std::uint8_t* p, std::size_t size, std::string_view peerip) {
  m_line.clear();
  m_datagramLines = 0;
  m_step = TDecodeStep::Version;
  try {
    TSFlowInfo info;
    info.Timestamp = m_now = m_clock();
    if (m_buildDebug) m_line = m_timeText.Text(info.Timestamp);
    iplist->Count(peerip);

    const PayloadReader r(p, size);
    const std::uint32_t version = r.u32be(kDgVersion);
    if (version != kVersion5) {
      // NetFlow and IPFIX put a 16-bit version before a count or length: one value per version.
      m_findings.Stage(TFindingCause::NotSFlowVersion5, version <= 0xFFFF ? version : version & 0xFFFF0000u);
      addDebugLine(stagedCause());
      finishDatagram(info, peerip);
      return;
    }
    info.VersionOk = true;
    noteDatagramHeader(r);

    if (WholeSecondsBetween(flastpacket, info.Timestamp) > kForgetSourceAfterSeconds && fsourceip != peerip)
      forgetSource();
    if (fsourceip.empty())
      fsourceip = peerip;
    else if (fsourceip != peerip)
      info.SourceChanged = true;
    if (m_buildDebug) {
      m_line += ',';
      m_line += fsourceip;
    }
    if (info.SourceChanged) {
      const std::optional<std::uint32_t> agentType = r.view().u32be(kDgAgentAddressType);
      if (agentType == kAgentAddressIPv4) classifySamples(r, info, kDgFirstSample);
      if (agentType == kAgentAddressIPv6) classifySamples(r, info, kDgFirstSample + kDgIPv6AgentExtra);
      m_findings.StageText(TFindingCause::OtherSender, peerip);
      addDebugLine(kTextCause);
      finishDatagram(info, peerip);
      return;
    }
    flastpacket = info.Timestamp;

    m_step = TDecodeStep::AgentAddressType;
    const std::uint32_t agentType = r.u32be(kDgAgentAddressType);
    if (m_buildDebug) AppendField(m_line, agentType);
    if (agentType != kAgentAddressIPv4) {
      if (agentType == kAgentAddressIPv6) classifySamples(r, info, kDgFirstSample + kDgIPv6AgentExtra);
      addDebugLine(stageAgentFinding(r, agentType));
      finishDatagram(info, peerip);
      return;
    }
    info.AgentIsIPv4 = true;
    m_step = TDecodeStep::SampleCount;
    info.Samples = r.u32be(kDgSampleCount);
    m_datagramLength = m_line.size();
    checkSamples(r, info);
    finishDatagram(info, peerip);
  } catch (...) {
    // The innermost line being built tells where the datagram broke off; its result is discarded,
    // and so are the causes its earlier lines showed.
    try {
      const std::size_t entry = m_findings.CommitUndecodable(m_step, m_now, peerip, m_packetNumber);
      if (m_buildDebug) {
        const std::size_t n = std::min(m_datagramLines, fdebuglist->Count());
        for (std::size_t i = fdebuglist->Count() - n; i < fdebuglist->Count(); ++i)
          fdebuglist->SetTag(i, kNoCause);
        std::string& line = LineScratch();
        line.assign(kExceptionPrefix);
        line += m_line;
        m_debugListUsed = true;
        fdebuglist->Add(line, static_cast<std::uint32_t>(entry + 1));
      }
    } catch (...) {
      // Out of memory while reporting: nothing more can be recorded, and nothing may escape.
    }
  }
}

void TSFlowThread::finishDatagram(const TSFlowInfo& info, std::string_view peerip) {
  infolist->push_back(info);
  m_findings.Commit(info.Timestamp, peerip, m_packetNumber);
  if (m_datagramLines > 0) tagDatagramLines();
}

void TSFlowThread::classifySamples(const PayloadReader& r, TSFlowInfo& info,
                                   std::uint64_t firstSampleOffset) const {
  // Only the sampled packets are counted: the datagram's counters and lines stay as they are.
  const ByteView& v = r.view();
  const std::optional<std::uint32_t> count = v.u32be(firstSampleOffset - 4);
  if (!count) return;
  std::uint64_t offset = firstSampleOffset;
  for (std::uint32_t n = 0; n < *count; ++n) {
    const std::optional<std::uint32_t> format = v.u32be(offset + kHdrFormat);
    const std::optional<std::uint32_t> length = v.u32be(offset + kHdrLength);
    if (!format || !length) return;
    if (*format == kFlowSampleFormat || *format == kExpandedFlowSampleFormat)
      CountPacket(info, ClassOfSample(v, offset, *format == kExpandedFlowSampleFormat));
    offset += kHdrSize + *length;
  }
}

void TSFlowThread::noteDatagramHeader(const PayloadReader& r) {
  // Only what the payload holds is read: the health notes never make a datagram undecodable.
  const std::uint64_t size = r.size();
  if (size < kDgAgentAddress + 4) return;
  const std::uint32_t agentType = r.u32be(kDgAgentAddressType);
  if (agentType == kAgentAddressIPv4) {
    if (size < kDgAgentAddress + 16) return;
    m_health.DatagramIPv4(r.u32be(kDgAgentAddress), r.u32be(kDgAgentAddress + 4),
                          r.u32be(kDgAgentAddress + 8), r.u32be(kDgAgentAddress + 12));
  } else if (agentType == kAgentAddressIPv6 && size >= kDgAgentAddress + 28) {
    std::uint8_t agent[16];
    for (std::uint64_t i = 0; i < 16; ++i) agent[i] = r.u8(kDgAgentAddress + i);
    m_health.Datagram(agent, 16, r.u32be(kDgAgentAddress + 16), r.u32be(kDgAgentAddress + 20),
                      r.u32be(kDgAgentAddress + 24));
  }
}

std::uint32_t TSFlowThread::stageAgentFinding(const PayloadReader& r, std::uint32_t agentType) {
  if (agentType != kAgentAddressIPv6) {
    m_findings.Stage(TFindingCause::AgentUnknownType, agentType);
    return stagedCause();
  }
  std::string text = "(cut off)";
  if (r.size() >= kDgAgentAddress + 16) {
    TNoxIP ip{};
    ip.isv6 = 1;
    TIPv6 words{};
    for (std::uint64_t i = 0; i < 8; ++i) words[i] = r.u16be(kDgAgentAddress + 2 * i);
    ip.v6 = words;
    text = IPToStr(ip);
  }
  m_findings.StageText(TFindingCause::AgentIPv6, text);
  return kTextCause;
}

void TSFlowThread::checkSamples(const PayloadReader& r, TSFlowInfo& info) {
  std::uint64_t offset = kDgFirstSample;
  for (std::uint32_t n = 0; n < info.Samples; ++n) {
    if (m_buildDebug) m_line.resize(m_datagramLength);
    m_step = TDecodeStep::SampleFormat;
    const std::uint32_t format = r.u32be(offset + kHdrFormat);
    if (m_buildDebug) AppendField(m_line, format);

    const bool expanded = format == kExpandedFlowSampleFormat;
    std::uint32_t slot = 0;
    std::uint32_t index = 0;  // the source's ifIndex
    bool hasSlot = false;
    if (format == kFlowSampleFormat) {
      ++info.SupportedSamples;
      m_step = TDecodeStep::SourceId;
      const std::uint32_t sourceId = r.u32be(offset + kFsSourceId);
      if (m_buildDebug) {
        m_line += ",,";  // STYPE stays empty for flow samples
        AppendHex(m_line, sourceId, 8);
      }
      hasSlot = sourceId <= kMaxSlot;
      slot = index = sourceId;
      if (!hasSlot) {
        const std::uint32_t type = sourceId >> kSourceIdTypeShift;
        if (type != kSourceIdTypeIfIndex)
          m_findings.Stage(TFindingCause::SourceIdType, type);
        else
          m_findings.Stage(TFindingCause::SourceIdAboveSlots, sourceId);
      }
    } else if (expanded) {
      ++info.SupportedSamples;
      m_step = TDecodeStep::SourceId;
      const std::uint32_t sourceIdType = r.u32be(offset + kEfsSourceIdType);
      if (m_buildDebug) AppendField(m_line, sourceIdType);
      if (sourceIdType == kSourceIdTypeIfIndex) {
        m_step = TDecodeStep::SourceIdIndex;
        index = r.u32be(offset + kEfsSourceIdIndex);
        slot = slotOfIndex(index, hasSlot);
        if (m_buildDebug) {
          m_line += ',';
          AppendHex(m_line, slot, 8);
          m_line += '/';
          AppendHex(m_line, index, 8);
        }
        if (!hasSlot) m_findings.Stage(TFindingCause::ExpandedIndexBeyondSlots, index);
      } else {
        m_findings.Stage(TFindingCause::SourceIdType, sourceIdType);
      }
    } else {
      const bool counters = format == kCounterSampleFormat || format == kExpandedCounterSampleFormat;
      m_findings.Stage(counters ? TFindingCause::CounterSample : TFindingCause::OtherSampleFormat, format);
    }

    const bool sampled = format == kFlowSampleFormat || expanded;
    if (!hasSlot) {
      addDebugLine(stagedCause());  // every sample without a slot staged its cause above
      if (sampled) CountPacket(info, ClassOfSample(r.view(), offset, expanded));
    } else {
      const std::uint64_t poolOffset = offset + (expanded ? kEfsPool : kFsPool);
      m_step = TDecodeStep::SequenceNumber;
      const std::uint32_t sequence = r.u32be(offset + (expanded ? kEfsSequence : kFsSequence));
      if (m_buildDebug) AppendField(m_line, sequence);
      const std::uint32_t lastSequence = flastseq[slot];
      if (!IsAscending(sequence, lastSequence)) {
        const TFindingCause cause = sequence != lastSequence ? TFindingCause::SequenceWentBack
                                    : sequence == 0          ? TFindingCause::SequenceZero
                                                             : TFindingCause::SequenceRepeated;
        m_findings.Stage(cause, index);
        addDebugLine(stagedCause());
        CountPacket(info, ClassOfSample(r.view(), offset, expanded));
      } else {
        ++info.SequencedSamples;
        m_step = TDecodeStep::SamplePool;
        const std::uint32_t pool = r.u32be(poolOffset);
        if (m_buildDebug) {
          AppendField(m_line, pool);
          m_sampleLength = m_line.size();
        }
        const std::uint32_t last = flastpool[slot];
        const SampleState sample{offset, expanded, last != 0 ? pool - last : 0};
        const std::uint32_t flowsBefore = info.TcpUdpFlows;
        checkRecords(r, info, sample);
        // A sample that became a flow needs no second look at its packet.
        if (info.TcpUdpFlows != flowsBefore) {
          CountPacket(info, PacketClass::Shown);
          ++info.PacketsToFlows;
        } else {
          CountPacket(info, ClassOfSample(r.view(), offset, expanded));
        }
      }
      // Both values are read before either is stored, so a sample cut off here stores nothing.
      m_step = TDecodeStep::SamplePool;
      const std::uint32_t pool = r.u32be(poolOffset);
      flastseq[slot] = sequence;
      flastpool[slot] = pool;
      // The sampling rate lies before the pool; the drops after it are read only where they are.
      const std::uint64_t dropsOffset = offset + (expanded ? kEfsDrops : kFsDrops);
      m_health.Sample(slot, index, r.u32be(offset + (expanded ? kEfsSamplingRate : kFsSamplingRate)),
                      dropsOffset + 4 <= r.size() ? r.u32be(dropsOffset) : 0);
    }

    m_step = TDecodeStep::SampleLength;
    offset += std::uint64_t{r.u32be(offset + kHdrLength)} + kHdrSize;
  }
}

void TSFlowThread::checkRecords(const PayloadReader& r, TSFlowInfo& info, const SampleState& s) {
  m_step = TDecodeStep::RecordCount;
  const std::uint32_t count = r.u32be(s.offset + (s.expanded ? kEfsRecordCount : kFsRecordCount));
  std::uint64_t offset = s.offset + (s.expanded ? kEfsFirstRecord : kFsFirstRecord);
  // Records other than the raw packet header cost no flows when one sits beside them in the sample.
  const std::size_t stagedBefore = m_findings.StagedCount();
  bool rawHeader = false;
  for (std::uint32_t n = 0; n < count; ++n) {
    if (m_buildDebug) m_line.resize(m_sampleLength);
    ++info.FlowRecords;
    m_step = TDecodeStep::RecordFormat;
    const std::uint32_t format = r.u32be(offset + kHdrFormat);
    if (m_buildDebug) AppendField(m_line, format);
    if (format == kRawPacketHeaderFormat) {
      rawHeader = true;
      checkRawHeader(r, info, s, offset);
    } else {
      m_findings.Stage(TFindingCause::RecordWithoutRawHeader, format);
      addDebugLine(stagedCause());
    }
    m_step = TDecodeStep::RecordLength;
    offset += std::uint64_t{r.u32be(offset + kHdrLength)} + kHdrSize;
  }
  if (rawHeader)
    m_findings.Reclassify(stagedBefore, TFindingCause::RecordWithoutRawHeader,
                          TFindingCause::RecordBesideRawHeader);
}

void TSFlowThread::checkRawHeader(const PayloadReader& r, TSFlowInfo& info, const SampleState& s,
                                  std::uint64_t recordOffset) {
  ++info.RawHeaderFlows;
  std::uint64_t frame = recordOffset + kRawFrameStart;
  m_step = TDecodeStep::EthernetType;
  const std::uint16_t outerType = r.u16be(frame + kEthType);
  // Expanded samples print the type before the VLAN adjustment, flow samples the one after it.
  if (s.expanded && m_buildDebug) {
    m_line += ',';
    AppendHex(m_line, outerType, 4);
  }
  std::uint16_t type = outerType;
  if (outerType == kEtherTypeVlan) {
    frame += kEthVlanTagSize;
    type = r.u16be(frame + kEthType);
  }
  if (!s.expanded && m_buildDebug) {
    m_line += ',';
    AppendHex(m_line, type, 4);
  }
  if (type != kEtherTypeIPv4) {
    // The header protocol lies before the frame, so reading it cannot fail here.
    const std::uint32_t headerProtocol = r.u32be(recordOffset + kRawHeaderProtocol);
    if (headerProtocol != kHeaderProtocolEthernet) {
      m_findings.Stage(TFindingCause::HeaderProtocol, headerProtocol);
    } else if (IsVlanTag(type)) {
      // A further tag costs a flow only where the frame behind the tags is one Veltrix would show.
      const std::optional<std::uint32_t> length = r.view().u32be(recordOffset + kHdrLength);
      const bool notShown =
          length && ClassOfRawHeader(r.view(), recordOffset, recordOffset + kHdrSize + *length) ==
                        PacketClass::NotShown;
      m_findings.Stage(TFindingCause::EtherType, type + (notShown ? kTagAroundNotShown : 0));
    } else {
      m_findings.Stage(TFindingCause::EtherType, type);
    }
    addDebugLine(stagedCause());
    return;
  }

  ++info.IPFlows;
  const std::uint64_t ip = frame + kEthPayload;
  m_step = TDecodeStep::IpProtocol;
  const std::uint8_t protocol = r.u8(ip + kIpProtocol);
  if (m_buildDebug) AppendField(m_line, protocol);
  if (protocol != kProtocolTcp && protocol != kProtocolUdp) {
    m_findings.Stage(TFindingCause::IpProtocol, protocol);
    addDebugLine(stagedCause());
    return;
  }

  ++info.TcpUdpFlows;
  m_step = TDecodeStep::FlowFields;
  const std::uint32_t output = r.u32be(s.offset + (s.expanded ? kEfsOutputValue : kFsOutput));
  const TIPv4 source = r.ipv4(ip + kIpSource);
  const TIPv4 destination = r.ipv4(ip + kIpDestination);
  const std::uint32_t input = r.u32be(s.offset + (s.expanded ? kEfsInputValue : kFsInput));
  const std::uint16_t totalLength = r.u16be(ip + kIpTotalLength);
  if (m_buildDebug) {
    AppendField(m_line, input);
    AppendField(m_line, output);
    AppendField(m_line, totalLength);
  }
  const std::uint16_t sourcePort = r.u16be(ip + kIpSourcePort);
  const std::uint16_t destinationPort = r.u16be(ip + kIpDestinationPort);

  TFlowLineFields& flow = flowlist->Add(info.Timestamp);
  flow.Source = source;
  flow.SourcePort = sourcePort;
  flow.Destination = destination;
  flow.DestinationPort = destinationPort;
  flow.Protocol = protocol;
  flow.Input = input;
  flow.Output = output;
  flow.Volume = std::uint64_t{totalLength} * s.poolDifference;
  addDebugLine(kNoCause);
}

}  // namespace dravik
