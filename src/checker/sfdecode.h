#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "checker/LineList.h"
#include "checker/TimeText.h"
#include "environment/DateTime.h"

namespace dravik {

class PayloadReader;

/// The check result of one datagram. Counts hold Samples >= SupportedSamples >= SequencedSamples
/// and FlowRecords >= RawHeaderFlows >= IPFlows >= TcpUdpFlows.
struct TSFlowInfo {
  bool VersionOk = false;      // rule 1 passed
  bool SourceChanged = false;  // rule 1 passed, rule 2 failed
  bool AgentIsIPv4 = false;    // rules 1 to 3 passed
  std::uint32_t Samples = 0;
  std::uint32_t SupportedSamples = 0;
  std::uint32_t SequencedSamples = 0;
  std::uint32_t FlowRecords = 0;
  std::uint32_t RawHeaderFlows = 0;
  std::uint32_t IPFlows = 0;
  std::uint32_t TcpUdpFlows = 0;
  TDateTime Timestamp = 0;  // UTC, when the check began
};

/// One sender address with the number of datagrams it sent.
struct TSenderCount {
  std::string Address;
  std::uint64_t Count = 0;
};

/// Datagram counts per sender address, in order of first arrival; addresses match ignoring
/// ASCII letter case. An open-addressing index beside the list keeps each lookup constant-time and
/// free of allocation however many senders there are.
class TSenderList {
 public:
  void Count(std::string_view address);
  std::size_t Size() const { return m_items.size(); }
  const TSenderCount& operator[](std::size_t i) const { return m_items[i]; }
  auto begin() const { return m_items.begin(); }
  auto end() const { return m_items.end(); }

 private:
  void grow();
  std::vector<TSenderCount> m_items;
  std::vector<std::uint64_t> m_slots;  // 0 = empty, else (hash << 32) | (position + 1)
  std::size_t m_last = 0;              // last hit, checked first
};

/// The header line of the debug CSV, added by the front end at every start of reception.
inline constexpr std::string_view kDebugHeaderLine =
    "TSTAMP,IP,IPVS,SAMPLE,STYPE,SID,SEQ,POOL,FLOW,ETH,PROT,IF,OF,LENGTH";
/// Flow lines kept: the newest 1000.
inline constexpr std::size_t kMaxFlowLines = 1000;
/// Debug lines kept: the newest 2^20 (about a million, some 100 MB); older ones are dropped and counted.
inline constexpr std::size_t kMaxDebugLines = 1u << 20;

/// The datagram checker: decodes sFlow v5 datagrams, judges them by the eight compatibility rules,
/// keeps per-source sequence and pool state, and leaves flow lines, debug lines, per-sender counts
/// and one TSFlowInfo per datagram in its lists. Not thread-safe: callers serialise all use.
class TSFlowThread {
 public:
  using Clock = std::function<TDateTime()>;

  /// Uses NowUTC and the host's long time format.
  TSFlowThread();
  /// clock and timeFormatter replace NowUTC and the host's time format (for replay and tests).
  TSFlowThread(Clock clock, TimeFormatter timeFormatter);
  ~TSFlowThread();
  TSFlowThread(const TSFlowThread&) = delete;
  TSFlowThread& operator=(const TSFlowThread&) = delete;

  /// Checks one UDP payload of size bytes from the sender peerip. Never throws: a decoding failure
  /// becomes an "Exception: " debug line and the datagram's result is discarded.
  void ProcessPacket(const std::uint8_t* p, std::size_t size, std::string_view peerip);

  const TLineList& Flows() const { return *flowlist; }
  const TSenderList& IPs() const { return *iplist; }
  std::vector<TSFlowInfo>& Infos() { return *infolist; }
  TLineList& DebugList() { return *fdebuglist; }
  bool DebugLog() const { return fdebuglog; }
  void SetDebugLog(bool on) { fdebuglog = on; }

  /// Replaces the clock (e.g. with the capture time of each packet during replay).
  void SetClock(Clock clock);

 private:
  struct SampleState;
  void checkSamples(const PayloadReader& r, TSFlowInfo& info);
  void checkRecords(const PayloadReader& r, TSFlowInfo& info, const SampleState& s);
  void checkRawHeader(const PayloadReader& r, TSFlowInfo& info, const SampleState& s,
                      std::uint64_t recordOffset);
  std::uint32_t slotOfIndex(std::uint32_t index, bool& ok);
  void forgetSource();

  std::array<std::uint32_t, 65536> flastpool{};
  std::array<std::uint32_t, 65536> flastseq{};
  std::string fsourceip;
  TDateTime flastpacket = 0;
  std::unique_ptr<TSenderList> iplist;
  std::unique_ptr<std::vector<TSFlowInfo>> infolist;
  std::unique_ptr<TLineList> flowlist;
  bool fdebuglog = false;
  std::unique_ptr<TLineList> fdebuglist;
  std::vector<std::uint32_t> fsourceidlist;
  std::unordered_map<std::uint32_t, std::uint32_t> m_sourceIdSlots;  // index -> slot

  Clock m_clock;
  TTimeTextCache m_timeText;
  // The debug line is built in one reused buffer: a sample line is the datagram line plus its
  // sample columns, a record line the sample line plus its record columns. Cutting the buffer back
  // to m_datagramLength or m_sampleLength at the start of each sample or record yields the line the
  // next step extends, and whatever the buffer holds when a read fails is the innermost line reached.
  std::string m_line;
  std::size_t m_datagramLength = 0;
  std::size_t m_sampleLength = 0;
  std::string m_flowLine;  // reused, so building lines allocates nothing on a steady stream
};

}  // namespace dravik
