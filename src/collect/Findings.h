#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "environment/DateTime.h"

namespace dravik {

/// Why an item failed a rule (or, for the harmless causes, why it did not count and need not).
/// The checker names the cause where it decides the rule; the value that goes with it is a number
/// (the key) or, for addresses, a text.
enum class TFindingCause : std::uint8_t {
  NotSFlowVersion5,          // rule 1; key: the version word, NetFlow/IPFIX headers folded per version
  OtherSender,               // rule 2; text: the sender's address
  AgentIPv6,                 // rule 3; text: the agent's IPv6 address
  AgentUnknownType,          // rule 3; key: the agent address type
  CounterSample,             // rule 4, harmless; key: the sample format word
  OtherSampleFormat,         // rule 4; key: the sample format word
  SourceIdType,              // rule 5; key: the source id type
  SourceIdAboveSlots,        // rule 5; key: the ifIndex of a flow sample above 65535
  ExpandedIndexBeyondSlots,  // rule 5; key: the ifIndex that found no free slot
  SequenceZero,              // rule 5; key: the ifIndex whose first sample had sequence number 0
  SequenceRepeated,          // rule 5; key: the ifIndex of the source
  SequenceWentBack,          // rule 5; key: the ifIndex of the source
  RecordBesideRawHeader,     // rule 6, harmless; key: the flow record format word
  RecordWithoutRawHeader,    // rule 6; key: the flow record format word
  EtherType,                 // rule 7; key: the Ethernet type after the VLAN step (see kTagAroundNotShown)
  HeaderProtocol,            // rule 7; key: the raw header's header protocol when it is not Ethernet
  IpProtocol,                // rule 8; key: the IP protocol
  Undecodable,               // no rule: the datagram broke off; key: the TDecodeStep
};
inline constexpr std::size_t kFindingCauseCount = static_cast<std::size_t>(TFindingCause::Undecodable) + 1;
/// Added to the key of an EtherType cause whose type is a further VLAN tag when the frame behind the
/// tags is not IPv4 TCP or UDP: traffic Veltrix would not show even with the tag skipped.
inline constexpr std::uint64_t kTagAroundNotShown = std::uint64_t{1} << 16;

/// The field a datagram broke off in.
enum class TDecodeStep : std::uint8_t {
  Version,
  AgentAddressType,
  SampleCount,
  SampleFormat,
  SourceId,
  SourceIdIndex,
  SequenceNumber,
  SamplePool,
  SampleLength,
  RecordCount,
  RecordFormat,
  RecordLength,
  EthernetType,
  IpProtocol,
  FlowFields,
};

/// One aggregated cause and value: how many items it concerned and where it was first seen.
struct TFindingEntry {
  TFindingCause Cause = TFindingCause::Undecodable;
  std::uint64_t Key = 0;
  std::string Text;          // the value as text (escaped and bounded) for causes keyed by text
  bool OtherValues = false;  // stands for every value beyond the first kMaxValuesPerCause
  std::uint64_t Count = 0;   // datagrams, samples or flow records, by the cause's rule
  TDateTime FirstSeen = 0;
  std::string FirstSender;
  std::uint64_t FirstPacket = 0;  // capture packet number (1-based); 0 when not from a capture
};

/// The findings of a check: a small, bounded aggregation of causes and values. The checker stages
/// the causes of one datagram while it checks it and commits them with the datagram's result, or
/// discards them when the datagram breaks off (whose result is discarded too), so the counts agree
/// with the rule table. At most kMaxValuesPerCause distinct values are kept per cause; further
/// values add to one "other values" entry, so a hostile stream cannot grow it.
class TFindingsCollector {
 public:
  static constexpr std::size_t kMaxValuesPerCause = 64;
  /// Longest text value kept, in bytes (an IPv6 address with a scope fits easily).
  static constexpr std::size_t kMaxTextLength = 64;

  TFindingsCollector();

  /// One item of the datagram being checked has this cause.
  void Stage(TFindingCause cause, std::uint64_t key) { m_staged.push_back({cause, key}); }
  /// The datagram being checked has a cause whose value is a text (an address); at most one a datagram.
  void StageText(TFindingCause cause, std::string_view text);
  /// Causes staged so far for the datagram being checked.
  std::size_t StagedCount() const { return m_staged.size(); }
  /// Changes the cause of the causes staged from position from on that have cause was.
  void Reclassify(std::size_t from, TFindingCause was, TFindingCause now) {
    for (std::size_t i = from; i < m_staged.size(); ++i)
      if (m_staged[i].cause == was) m_staged[i].cause = now;
  }
  /// The datagram's result was kept: its staged causes count.
  void Commit(TDateTime when, std::string_view sender, std::uint64_t packet) {
    if (!m_staged.empty() || m_hasStagedText) [[unlikely]]
      commitStaged(when, sender, packet);
  }
  /// The datagram broke off at step: its staged causes are dropped and it counts as undecodable.
  /// Returns the position among Entries() of the entry it counted in.
  std::size_t CommitUndecodable(TDecodeStep step, TDateTime when, std::string_view sender,
                                std::uint64_t packet);
  /// After Commit: the position among Entries() that the cause staged as number staged (0-based,
  /// in staging order) was counted in; kStagedText asks for the text cause's. Valid until the next
  /// datagram's first Stage.
  static constexpr std::size_t kStagedText = static_cast<std::size_t>(-1);
  std::size_t CommittedEntry(std::size_t staged) const {
    return staged == kStagedText ? m_committedText : m_committed[staged];
  }

  /// Every entry, in order of first appearance.
  const std::vector<TFindingEntry>& Entries() const { return m_entries; }
  /// Datagrams that broke off.
  std::uint64_t UndecodableDatagrams() const { return m_undecodable; }

 private:
  struct Staged {
    TFindingCause cause;
    std::uint64_t key;
  };
  void commitStaged(TDateTime when, std::string_view sender, std::uint64_t packet);
  std::size_t count(TFindingCause cause, std::uint64_t key, std::string_view text, TDateTime when,
                    std::string_view sender, std::uint64_t packet);

  std::vector<Staged> m_staged;
  std::vector<std::uint32_t> m_committed;  // entry position of each staged cause last committed
  std::size_t m_committedText = 0;
  TFindingCause m_stagedTextCause = TFindingCause::Undecodable;
  std::string m_stagedText;
  bool m_hasStagedText = false;
  std::vector<TFindingEntry> m_entries;
  // The entries of each cause, by a hash of their key and text: a lookup compares hashes in one
  // small array, and an entry's key and text only where the hash matches (a capture of a thousand
  // senders stages a text for nearly every datagram, beyond the values kept).
  struct Value {
    std::uint64_t hash;
    std::uint32_t position;
  };
  std::array<std::vector<Value>, kFindingCauseCount> m_byCause;
  std::array<std::int32_t, kFindingCauseCount> m_other;  // "other values" entry or -1
  std::uint64_t m_undecodable = 0;
};

/// Makes a text from the network safe to show: control characters (C0, DEL, C1), bytes that are not
/// valid UTF-8 and the backslash become \xNN escapes, and the result is cut to about maxBytes at a
/// character boundary, with "..." added when it was longer.
std::string EscapeNetworkText(std::string_view text, std::size_t maxBytes);

}  // namespace dravik
