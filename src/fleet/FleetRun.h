#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/Prefetch.h"
#include "checkrun/CheckRun.h"
#include "report/FleetReport.h"

namespace dravik {

/// Datagrams after which each exporter's run folds its results: the results waiting take memory in
/// every one of thousands of runs.
inline constexpr std::uint64_t kFleetFoldEvery = 128;
/// Buckets of each exporter's timeline: enough for its chart, a few KiB beside a single check's 900.
inline constexpr std::size_t kFleetTimelineBuckets = 120;
/// Datagrams held back for each exporter before they are checked exporter by exporter (see
/// TFleetRun): enough that loading an exporter's state into the cache costs little per datagram.
inline constexpr std::size_t kFleetBatchPerExporter = 24;
/// The same for datagrams a capture check copies (from the capture library's reused buffer): fewer,
/// so that the copies of a thousand exporters (some 8 MiB) are still in the cache when they are
/// checked. Live, where datagrams come over a quarter of a second instead, it gains nothing.
inline constexpr std::size_t kFleetCopiedBatchPerExporterInCheck = 8;
/// At most this many datagrams and bytes of them are held back: a fleet run's memory grows by this
/// much, and a live run checks them in one go while its reception thread keeps receiving.
inline constexpr std::size_t kFleetBatchDatagrams = 65536;
inline constexpr std::size_t kFleetBatchBytes = 32 * 1024 * 1024;
/// A reader whose datagrams the fleet holds where they were read (a mapped capture) has it check them
/// once the input read since the oldest held spans this much: a few exporters chosen among many
/// senders fill a batch slowly, and everything read meanwhile would stay in memory.
inline constexpr std::size_t kFleetHeldSpanBytes = 64 * 1024 * 1024;
/// Up to this many exporters every datagram is checked at once: their state stays in the cache, and
/// workers are handed no batch too small to be worth waking them for.
inline constexpr std::size_t kFleetUnbatchedExporters = 16;
/// The same for a fleet checked on the calling thread alone, as live: from four exporters on, their
/// state no longer stays in the closest cache from one datagram to the next (checked at once, 16
/// exporters cost half as much again per datagram as one).
inline constexpr std::size_t kFleetUnbatchedExportersWithoutWorkers = 3;

/// A sender as the bytes of its address (an IPv4 address in the first four, the rest zero), by which
/// a fleet finds its run without making its text: a front end that has the address as bytes hands
/// this with each datagram.
struct TSenderKey {
  std::uint8_t bytes[16] = {};
  bool isV6 = false;
  bool operator==(const TSenderKey& o) const {
    return isV6 == o.isV6 && std::memcmp(bytes, o.bytes, sizeof bytes) == 0;
  }
};

/// A datagram of a group handed to a fleet at once (TFleetRun::CheckGroupHeld): its bytes stay
/// where they are, as for CheckHeld.
struct TGroupedDatagram {
  TDateTime time = 0;
  const std::uint8_t* data = nullptr;
  std::uint32_t size = 0;
  std::uint32_t run = 0;  // filled in by the fleet
  TSenderKey key;
};

/// A check of a whole fleet: one check run per exporter (the UDP sender address), each seeing only
/// that sender's datagrams, so that its counters, findings, health, flow lines and verdict are the
/// ones a check of that exporter alone would give. Up to maxExporters senders get a run of their
/// own, in order of first arrival; the datagrams of further senders are only counted, and so are
/// their distinct addresses up to a bound, so that a flood of spoofed senders cannot grow memory.
///
/// With more than a few exporters, datagrams are held back in a batch (a copy of each, up to 32 MiB
/// in all, or only where they are for CheckHeld) and then checked exporter by exporter, each exporter's in
/// their order of arrival: a run's checker, flow list and health state are then loaded into the cache once
/// per batch instead of once per datagram, which is what a fleet of a thousand exporters sending in turn
/// costs most. Every run still sees exactly its own datagrams in order, with their own times, so its results
/// are those of checking them at once. With workers (Options::Workers), a full batch is checked by
/// them, each exporter by one of them, while the caller hands the next. Report, RunOf and RunAt
/// check what is held back first and wait for it. Not thread-safe: one caller at a time.
class TFleetRun {
 public:
  struct Options {
    TCheckRun::Clock Clock;           // the time of each datagram checked with Check (NowUTC when empty)
    dravik::TimeFormatter Formatter;  // the time column of the flow lines
    bool KeepDebugLines = false;      // each exporter keeps its debug lines (for files per exporter)
    std::size_t MaxExporters = kMaxFleetExporters;
    std::size_t FlowLinesPerExporter = kFleetFlowLinesPerExporter;
    /// Each exporter's run folds its results this often (see TCheckRun::SetFoldEvery).
    std::uint64_t FoldEvery = kFleetFoldEvery;
    std::size_t TimelineBuckets = kFleetTimelineBuckets;
    /// At most this many datagrams and bytes of them are held back at a time.
    std::size_t BatchDatagrams = kFleetBatchDatagrams;
    std::size_t BatchBytes = kFleetBatchBytes;
    /// Datagrams held back per exporter: those held where they are, and those copied.
    std::size_t BatchPerExporter = kFleetBatchPerExporter;
    std::size_t CopiedBatchPerExporter = kFleetBatchPerExporter;
    /// Threads that check a full batch, exporter by exporter, while the next one is being handed;
    /// 0 checks it on the calling thread at once. With workers a copied batch's bytes are held
    /// twice over (the one being checked and the one being filled).
    std::size_t Workers = 0;
    /// Up to this many exporters, every datagram is checked at once rather than held back.
    std::size_t UnbatchedExporters = kFleetUnbatchedExporters;
    /// When not empty: judge only these sender addresses (as SenderAddress text gives them); the
    /// datagrams of others are counted as filtered out, not as other exporters.
    std::vector<std::string> Only;
  };

  explicit TFleetRun(Options options);
  ~TFleetRun();
  TFleetRun(const TFleetRun&) = delete;
  TFleetRun& operator=(const TFleetRun&) = delete;

  /// Checks one UDP payload from sender in that sender's run, at the time of the clock.
  void Check(const std::uint8_t* data, std::size_t size, std::string_view sender);
  /// The same at the given time and capture packet number (see TCheckRun::CheckAt).
  void CheckAt(TDateTime time, std::uint64_t packet, const std::uint8_t* data, std::size_t size,
               std::string_view sender);

  /// Like Check and CheckAt, but hold back the datagram without copying it: its bytes must stay as
  /// they are until Held() no longer counts it (for a reader whose datagrams wait in a ring of its
  /// own, or in a mapped capture file).
  void CheckHeld(const std::uint8_t* data, std::size_t size, std::string_view sender);
  void CheckHeldAt(TDateTime time, std::uint64_t packet, const std::uint8_t* data, std::size_t size,
                   std::string_view sender);
  /// Like CheckHeldAt with the sender as its address bytes: textOf() gives its text, asked for only
  /// when the fleet does not know the key yet (a new exporter, or one whose run it does not keep).
  template <class TextOf>
  void CheckHeldAt(TDateTime time, std::uint64_t packet, const std::uint8_t* data, std::size_t size,
                   const TSenderKey& key, const TextOf& textOf) {
    checkRun(time, packet, data, size, runOfKey(key, textOf), false);
  }
  /// The same at the time of the clock.
  template <class TextOf>
  void CheckHeld(const std::uint8_t* data, std::size_t size, const TSenderKey& key, const TextOf& textOf) {
    CheckHeldAt(m_options.Clock(), 0, data, size, key, textOf);
  }
  /// The same, copying the datagram (see CheckAt).
  template <class TextOf>
  void CheckAt(TDateTime time, std::uint64_t packet, const std::uint8_t* data, std::size_t size,
               const TSenderKey& key, const TextOf& textOf) {
    checkRun(time, packet, data, size, runOfKey(key, textOf), true);
  }
  /// Checks a group of datagrams, as CheckHeldAt each in turn, with textOf(i) the text of datagram
  /// i's sender (asked for as by CheckHeldAt). The exporters of all of them are looked up first, so
  /// that the lookups of a thousand exporters in turn wait for memory together, not one by one.
  template <class TextOf>
  void CheckGroupHeld(std::vector<TGroupedDatagram>& group, const TextOf& textOf) {
    // Each key is hashed once: its first slot waits in run until the lookup, unless a new exporter
    // grew the table meanwhile.
    const std::size_t slots = m_keySlots.size();
    for (TGroupedDatagram& g : group) g.run = prefetchKey(g.key);
    for (std::size_t i = 0; i < group.size(); ++i) {
      TGroupedDatagram& g = group[i];
      if (m_haveLastKey && g.key == m_lastKey) {
        g.run = m_lastKeyRun;
        continue;
      }
      const std::uint32_t run = findKey(g.key, m_keySlots.size() == slots ? g.run : firstSlotOf(g.key));
      g.run = run != kUnknownKey ? run : learnKey(g.key, textOf(i));
    }
    for (const TGroupedDatagram& g : group) checkRun(g.time, 0, g.data, g.size, g.run, false);
  }
  /// The time of the fleet's clock, as Check and CheckHeld take it.
  TDateTime Now() const { return m_options.Clock(); }
  /// Checks the datagrams held back, exporter by exporter, and waits until they are checked.
  void Flush();
  /// Datagrams held back, not yet checked (waiting, or being checked by the workers): the newest
  /// ones handed.
  std::size_t Held();
  /// Of those, the ones not yet handed to the workers.
  std::size_t Waiting() const { return m_held.size(); }
  /// Whether the workers are still checking a batch.
  bool Checking();
  /// The bytes of the oldest datagram held back (null when none is): a reader may let go of what it
  /// read before them.
  const std::uint8_t* OldestHeld();

  /// The run of a sender, made on its first datagram, with every datagram handed so far checked;
  /// null for a sender beyond the bound or not among Options::Only.
  TCheckRun* RunOf(std::string_view sender);
  /// Every exporter's run, in order of first arrival, with its sender address.
  std::size_t ExporterCount() const { return m_runs.size(); }
  const std::string& AddressOf(std::size_t i) const { return m_addresses[i]; }
  /// Exporter i's run with every datagram handed so far checked.
  TCheckRun& RunAt(std::size_t i) {
    Flush();
    return *m_runs[i];
  }

  /// What was checked as a whole: the front end fills in kind, file or address and port; each
  /// exporter's source is this one with its own datagram counts and packet numbers.
  TCheckSource& Source() { return m_source; }
  /// The front end's notes on its input, shown in the fleet report.
  void SetNotes(std::vector<std::string> notes) { m_notes = std::move(notes); }

  /// Datagrams handed to the fleet, to no exporter's run (senders beyond the bound), and left out by
  /// Options::Only.
  std::uint64_t Datagrams() const { return m_datagrams; }
  std::uint64_t OtherExportersDatagrams() const { return m_otherDatagrams; }
  std::uint64_t FilteredOutDatagrams() const { return m_filteredOut; }

  /// Fills every exporter's model (TCheckRun::Report) and the fleet report over them, worst first.
  /// The report points into the runs: valid until the next Report or the run's end.
  const TFleetReport& Report();

 private:
  /// The index of the sender's run; kNoRun for a sender beyond the bound, kFilteredOut for one not
  /// among Options::Only.
  std::uint32_t runOf(std::string_view sender);
  std::uint32_t find(std::string_view sender, std::uint64_t hash) const;
  void insert(std::uint64_t hash, std::uint32_t run);
  static constexpr std::uint32_t kNoRun = 0xFFFFFFFF;
  static constexpr std::uint32_t kFilteredOut = 0xFFFFFFFE;
  static constexpr std::uint32_t kUnknownKey = 0xFFFFFFFD;
  /// The run of a key (as runOf), found without its text when seen before. Only the keys of
  /// exporters with a run are kept, so a flood of spoofed senders cannot grow the keys.
  template <class TextOf>
  std::uint32_t runOfKey(const TSenderKey& key, const TextOf& textOf) {
    if (m_haveLastKey && key == m_lastKey) return m_lastKeyRun;
    const std::uint32_t run = findKey(key, firstSlotOf(key));
    return run != kUnknownKey ? run : learnKey(key, textOf());
  }
  /// The run of a key whose lookup starts at slot first (firstSlotOf), or kUnknownKey.
  std::uint32_t findKey(const TSenderKey& key, std::uint32_t first);
  std::uint32_t firstSlotOf(const TSenderKey& key) const {
    return m_keySlots.empty() ? 0 : static_cast<std::uint32_t>(keyHash(key) & (m_keySlots.size() - 1));
  }
  /// Fetches into the cache where findKey will look for the key, and returns that first slot.
  std::uint32_t prefetchKey(const TSenderKey& key) const {
    const std::uint32_t first = firstSlotOf(key);
    if (!m_keySlots.empty()) PrefetchObject(&m_keySlots[first]);
    return first;
  }
  std::uint32_t learnKey(const TSenderKey& key, std::string_view sender);
  std::uint64_t keyHash(const TSenderKey& key) const;
  void checkRun(TDateTime time, std::uint64_t packet, const std::uint8_t* data, std::size_t size,
                std::uint32_t run, bool copy);

  void checkAt(TDateTime time, std::uint64_t packet, const std::uint8_t* data, std::size_t size,
               std::string_view sender, bool copy);
  /// Sorts the datagrams held back into the batch and has the workers check it (or checks it at
  /// once without workers); waits for the batch before first.
  void submit();
  /// Waits until the batch being checked is checked; rethrows what a worker threw.
  void settle();

  // A datagram held back: its bytes are in m_batchBytes, or the reader's (CheckHeld).
  struct HeldDatagram {
    TDateTime time;
    std::uint64_t packet;
    const std::uint8_t* data;
    std::uint32_t size;
    std::uint32_t run;
  };
  /// A batch sorted by exporter, checked by the workers while the next one fills: what they read of
  /// the fleet is here, so that the calling thread may add runs meanwhile.
  struct Batch {
    std::vector<HeldDatagram> sorted;     // by run, each run's in order of arrival
    std::vector<std::uint32_t> runStart;  // where each run's datagrams begin in sorted, and the end
    std::vector<TCheckRun*> runs;         // the runs when it was sorted
    std::vector<const std::string*> addresses;
    std::vector<std::uint8_t> bytes;       // the copied datagrams
    const std::uint8_t* oldest = nullptr;  // the first handed
  };
  /// Checks the runs [firstRun, endRun) of a batch.
  static void checkBatch(const Batch& batch, std::size_t firstRun, std::size_t endRun);
  class Workers;

  Options m_options;
  TCheckSource m_source;
  std::vector<std::string> m_notes;
  std::vector<std::unique_ptr<TCheckRun>> m_runs;
  std::deque<std::string> m_addresses;  // a deque: a batch being checked points into it
  // Open addressing over the runs' addresses: a slot holds a run's index + 1 (0 is empty) and the
  // upper bits of its address's hash, so a lookup compares text only where those match.
  struct Slot {
    std::uint32_t hashBits = 0;
    std::uint32_t runPlusOne = 0;
  };
  std::vector<Slot> m_slots;
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, StringHash, std::equal_to<>> m_only;
  std::unordered_set<std::string, StringHash, std::equal_to<>> m_others;  // bounded
  bool m_othersAtLeast = false;
  // The last sender looked up, so a burst from one exporter costs one comparison per datagram.
  std::string m_lastSender;
  std::uint32_t m_lastRun = kNoRun;
  bool m_haveLast = false;
  // Open addressing over the keys of the runs, as m_slots over their texts; the hash is seeded at
  // random so that chosen addresses cannot make long chains.
  struct KeySlot {
    TSenderKey key;
    std::uint32_t runPlusOne = 0;
  };
  std::vector<KeySlot> m_keySlots;
  std::size_t m_keyCount = 0;
  std::uint64_t m_keySeed[2] = {};
  TSenderKey m_lastKey;
  std::uint32_t m_lastKeyRun = kNoRun;
  bool m_haveLastKey = false;
  std::vector<HeldDatagram> m_held;
  std::size_t m_heldBytes = 0;
  std::vector<std::uint8_t> m_batchBytes;  // taken at once, so what points into it stays valid
  Batch m_batch;                           // being checked while m_checking
  std::vector<std::uint32_t> m_cursor;     // scratch of submit
  bool m_checking = false;
  std::unique_ptr<Workers> m_workers;  // null without workers
  std::uint64_t m_datagrams = 0;
  std::uint64_t m_otherDatagrams = 0;
  std::uint64_t m_filteredOut = 0;
  TFleetReport m_report;
};

/// Distinct addresses of senders beyond the bound that are counted one by one.
inline constexpr std::size_t kMaxCountedOtherExporters = 65536;

}  // namespace dravik
