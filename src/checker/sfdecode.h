#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/SlotTable.h"
#include "base/ZeroedArray.h"
#include "collect/Findings.h"
#include "collect/FlowInfo.h"
#include "collect/FlowList.h"
#include "collect/Health.h"
#include "collect/LineList.h"
#include "collect/OutputFiles.h"
#include "collect/SenderList.h"
#include "collect/TimeText.h"
#include "environment/DateTime.h"

namespace dravik {

class PayloadReader;

/// The datagram checker: decodes sFlow v5 datagrams, judges them by the eight compatibility rules,
/// keeps per-source sequence and pool state, and leaves flow lines, debug lines, per-sender counts
/// and one TSFlowInfo per datagram in its lists. Not thread-safe: callers serialise all use.
class TSFlowThread {
 public:
  using Clock = std::function<TDateTime()>;

  /// Uses NowUTC and the host's long time format.
  TSFlowThread();
  /// clock and timeFormatter replace NowUTC and the host's time format (for replay and tests). The
  /// clock is asked once per datagram for the time of its check and is kept for the checker's life:
  /// whatever it refers to must outlive the checker.
  TSFlowThread(Clock clock, TimeFormatter timeFormatter);
  ~TSFlowThread();
  TSFlowThread(const TSFlowThread&) = delete;
  TSFlowThread& operator=(const TSFlowThread&) = delete;

  /// Checks one UDP payload of size bytes from the sender peerip. Never throws: a decoding failure
  /// becomes an "Exception: " debug line and the datagram's result is discarded.
  void ProcessPacket(const std::uint8_t* p, std::size_t size, std::string_view peerip);

  const TFlowList& Flows() const { return *flowlist; }
  /// Keeps the newest maxLines flow lines instead of kMaxFlowLines (a fleet keeps fewer per
  /// exporter); call it before the first datagram.
  void SetFlowLineBound(std::size_t maxLines);
  const TSenderList& IPs() const { return *iplist; }
  /// Check results not yet taken, oldest first.
  const std::vector<TSFlowInfo>& Infos() const { return *infolist; }
  const TLineList& DebugList() const { return *fdebuglist; }
  bool DebugLog() const { return fdebuglog; }
  void SetDebugLog(bool on) { fdebuglog = on; }
  /// Whether debug lines are built and kept at all (default: yes; the window keeps them whether or
  /// not Debug Log is ticked). check and listen turn it off without --debug: the text of a debug
  /// line costs more than the check itself. Counters, findings and flow lines are the same either way.
  void SetBuildDebugLines(bool on) { m_buildDebug = on; }
  /// Each debug line's tag (TLineList::Tag) names the finding it shows: the position + 1 of its entry
  /// among Findings().Entries(), 0 for a line that shows no failure.

  /// Fetches the state the next datagram (of the sender and source of the last one) works on into
  /// the cache, a while before it is checked. Each step reads only what the one before fetched, so
  /// none waits for memory: a fleet calls step 1 for the exporter after next and step 2 for the next
  /// one, having fetched the checker itself earlier still.
  void PrefetchState(int step) const;
  /// Fetches the checker itself: what every datagram uses of it, not its findings' tables.
  void PrefetchSelf() const;

  /// Hands the pending check results to the tally: into receives them, oldest first (whatever it
  /// held is discarded), and the checker's list is left empty. Swapping keeps both buffers' storage,
  /// so a periodic tally allocates nothing.
  void TakeInfos(std::vector<TSFlowInfo>& into);
  /// Appends the debug CSV header line; front ends call it at every start of reception.
  void AddDebugHeader();
  /// Empties the debug lines, e.g. once they are saved.
  void ClearDebugList();

  /// Why items failed: one entry per cause and value, counted with the datagram's result (so they
  /// agree with the folded counters once every pending result is folded).
  const TFindingsCollector& Findings() const { return m_findings; }
  /// Datagram sequence per agent, sampling rates and drops per source.
  const TExporterHealth& Health() const { return m_health; }
  /// The remembered source address rule 2 compares with; empty before the first version-5 datagram.
  const std::string& SourceIP() const { return fsourceip; }
  /// The capture packet number of the next datagram (1-based), for where findings were first seen.
  void SetPacketNumber(std::uint64_t packet) { m_packetNumber = packet; }

 private:
  struct SampleState;
  void checkSamples(const PayloadReader& r, TSFlowInfo& info);
  void checkRecords(const PayloadReader& r, TSFlowInfo& info, const SampleState& s);
  void checkRawHeader(const PayloadReader& r, TSFlowInfo& info, const SampleState& s,
                      std::uint64_t recordOffset);
  std::uint32_t slotOfIndex(std::uint32_t index, bool& ok);
  void forgetSource();
  void noteDatagramHeader(const PayloadReader& r);
  /// Stages the cause of an agent that is not IPv4; returns the debug line's provisional tag.
  std::uint32_t stageAgentFinding(const PayloadReader& r, std::uint32_t agentType);
  void finishDatagram(const TSFlowInfo& info, std::string_view peerip);
  // A debug line of the datagram being checked is added with a provisional tag: the position + 1
  // of the cause it shows among the staged ones, kTextCause for the staged text cause, or kNoCause.
  // Once the causes are committed, tagDatagramLines turns them into finding entry positions + 1.
  static constexpr std::uint32_t kNoCause = 0;
  static constexpr std::uint32_t kTextCause = 0xFFFFFFFFu;
  std::uint32_t stagedCause() const { return static_cast<std::uint32_t>(m_findings.StagedCount()); }
  void addDebugLine(std::uint32_t cause);
  void tagDatagramLines();
  void classifySamples(const PayloadReader& r, TSFlowInfo& info, std::uint64_t firstSampleOffset) const;

  // Zeroed tables whose pages are touched only for the slots in use.
  ZeroedArray<std::uint32_t> flastpool{65536};
  ZeroedArray<std::uint32_t> flastseq{65536};
  std::string fsourceip;
  TDateTime flastpacket = 0;
  std::unique_ptr<TSenderList> iplist;
  std::unique_ptr<std::vector<TSFlowInfo>> infolist;
  std::unique_ptr<TFlowList> flowlist;
  bool fdebuglog = false;
  std::unique_ptr<TLineList> fdebuglist;
  std::vector<std::uint32_t> fsourceidlist;
  SlotTable m_sourceIdSlots;  // index -> slot

  Clock m_clock;
  TimeFormatter m_timeFormatter;  // of the flow lines
  TTimeTextCache m_timeText;      // of the debug lines
  // The debug line is built in one reused buffer: a sample line is the datagram line plus its
  // sample columns, a record line the sample line plus its record columns. Cutting the buffer back
  // to m_datagramLength or m_sampleLength at the start of each sample or record yields the line the
  // next step extends, and whatever the buffer holds when a read fails is the innermost line reached.
  std::string m_line;
  std::size_t m_datagramLength = 0;
  std::size_t m_sampleLength = 0;
  bool m_buildDebug = true;
  std::size_t m_datagramLines = 0;  // debug lines added for the datagram being checked
  bool m_debugListUsed = false;     // lines were added since the list was last cleared

  TExporterHealth m_health;
  std::uint64_t m_packetNumber = 0;
  TDateTime m_now = 0;                        // the time of the datagram being checked
  TDecodeStep m_step = TDecodeStep::Version;  // the field being read, for a datagram that breaks off
  // Last: only its first line is used by a datagram without findings (see PrefetchSelf).
  TFindingsCollector m_findings;
};

}  // namespace dravik
