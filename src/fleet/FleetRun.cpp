/*
 * Routes each datagram to the check run of its sender and gathers the runs into one fleet report.
 * The sender's text or address bytes become a run index or a marker value, and checkRun then
 * counts, checks or holds the datagram by it. Held datagrams wait until Flush sorts them by run,
 * so whatever hands out a run or a report flushes first. One index addresses m_runs and
 * m_addresses alike, and runs are never removed, so an index once given stays good.
 */
#include "fleet/FleetRun.h"

#include <algorithm>
#include <functional>
#include <random>
#include <utility>

#include "environment/NoxTimezone.h"

namespace dravik {

namespace {
std::uint64_t HashOf(std::string_view sender) { return std::hash<std::string_view>{}(sender); }
std::uint32_t HashBits(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }
}  // namespace

TFleetRun::TFleetRun(Options options) : m_options(std::move(options)) {
  if (!m_options.Clock) m_options.Clock = NowUTC;
  m_only.insert(m_options.Only.begin(), m_options.Only.end());
  std::random_device random;
  for (std::uint64_t& word : m_keySeed) word = (std::uint64_t{random()} << 32) | random();
}

// isV6 is mixed in because an IPv4 key and an IPv6 key can hold the same sixteen bytes. Collisions
// cost only extra steps, since findKey compares whole keys.
std::uint64_t TFleetRun::keyHash(const TSenderKey& key) const {
  std::uint64_t low, high;
  std::memcpy(&low, key.bytes, 8);
  std::memcpy(&high, key.bytes + 8, 8);
  // Two seeded multiplications folded: quick, and unknown to whoever chooses the addresses.
  const unsigned __int128 a =
      static_cast<unsigned __int128>(low ^ m_keySeed[0]) * (high ^ m_keySeed[1] ^ key.isV6);
  return static_cast<std::uint64_t>(a) ^ static_cast<std::uint64_t>(a >> 64);
}

// Walks from the hashed slot to the first empty one, which exists because learnKey keeps at least
// half the slots free. A hit is remembered for runOfKey; a miss leaves the remembered key alone.
std::uint32_t TFleetRun::findKey(const TSenderKey& key) {
  std::uint32_t run = kUnknownKey;
  if (!m_keySlots.empty()) {
    const std::size_t mask = m_keySlots.size() - 1;
    for (std::size_t i = keyHash(key) & mask;; i = (i + 1) & mask) {
      const KeySlot& slot = m_keySlots[i];
      if (slot.runPlusOne == 0) break;
      if (slot.key == key) {
        run = slot.runPlusOne - 1;
        break;
      }
    }
  }
  if (run != kUnknownKey) {
    m_lastKey = key;
    m_lastKeyRun = run;
    m_haveLastKey = true;
  }
  return run;
}

// Does not look for duplicates, so it is meant for a key findKey has just missed. Marker values
// fail the index test and return before a slot is taken.
std::uint32_t TFleetRun::learnKey(const TSenderKey& key, std::string_view sender) {
  const std::uint32_t run = runOf(sender);
  if (run >= m_runs.size()) return run;
  // Sizes stay powers of two, as the masks need. The first key makes 64 slots, enough for 32 keys;
  // the 33rd would need 66, so the table doubles to 128 and the old keys are placed again.
  if (2 * (m_keyCount + 1) > m_keySlots.size()) {
    std::vector<KeySlot> slots(std::max<std::size_t>(64, 2 * m_keySlots.size()));
    const std::size_t mask = slots.size() - 1;
    for (const KeySlot& old : m_keySlots) {
      if (old.runPlusOne == 0) continue;
      std::size_t i = keyHash(old.key) & mask;
      while (slots[i].runPlusOne != 0) i = (i + 1) & mask;
      slots[i] = old;
    }
    m_keySlots = std::move(slots);
  }
  const std::size_t mask = m_keySlots.size() - 1;
  std::size_t i = keyHash(key) & mask;
  while (m_keySlots[i].runPlusOne != 0) i = (i + 1) & mask;
  m_keySlots[i] = {key, run + 1};
  ++m_keyCount;
  return run;
}

std::uint32_t TFleetRun::find(std::string_view sender, std::uint64_t hash) const {
  if (m_slots.empty()) return kNoRun;
  const std::size_t mask = m_slots.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = m_slots[i];
    if (slot.runPlusOne == 0) return kNoRun;
    if (slot.hashBits == HashBits(hash) && m_addresses[slot.runPlusOne - 1] == sender)
      return slot.runPlusOne - 1;
  }
}

// Expects the run to be in m_runs and m_addresses already. A slot keeps only half of its hash, too
// little to place it anew, so growing hashes the addresses again.
void TFleetRun::insert(std::uint64_t hash, std::uint32_t run) {
  // At most half full, so that a lookup of a sender not there ends soon.
  if (2 * (m_runs.size() + 1) > m_slots.size()) {
    std::vector<Slot> slots(std::max<std::size_t>(64, 2 * m_slots.size()));
    const std::size_t mask = slots.size() - 1;
    for (std::uint32_t r = 0; r < m_addresses.size(); ++r) {
      // The new run gets its slot after the rebuild; placing it here too would store it twice.
      if (r == run) continue;
      const std::uint64_t h = HashOf(m_addresses[r]);
      std::size_t i = h & mask;
      while (slots[i].runPlusOne != 0) i = (i + 1) & mask;
      slots[i] = {HashBits(h), r + 1};
    }
    m_slots = std::move(slots);
  }
  const std::size_t mask = m_slots.size() - 1;
  std::size_t i = hash & mask;
  while (m_slots[i].runPlusOne != 0) i = (i + 1) & mask;
  m_slots[i] = {HashBits(hash), run + 1};
}

// The filter is tested before the bound, so senders outside Options::Only take up neither a run
// nor a place among the counted others.
std::uint32_t TFleetRun::runOf(std::string_view sender) {
  if (m_haveLast && sender == m_lastSender) return m_lastRun;
  const std::uint64_t hash = HashOf(sender);
  std::uint32_t run = find(sender, hash);
  if (run != kNoRun) {
    // known
  } else if (!m_only.empty() && m_only.find(sender) == m_only.end()) {
    run = kFilteredOut;
  } else if (m_runs.size() < m_options.MaxExporters) {
    // Each run reads the fleet's clock through the time of the datagram being checked (CheckAt), so
    // all exporters share one time base.
    auto made = std::make_unique<TCheckRun>(m_options.Clock, m_options.Formatter, m_options.KeepDebugLines);
    made->SetFlowLineBound(m_options.FlowLinesPerExporter);
    made->SetFoldEvery(m_options.FoldEvery);
    made->SetTimelineBuckets(m_options.TimelineBuckets);
    // Without debug lines kept, the header would be each exporter's only debug line, and its block.
    if (m_options.KeepDebugLines) made->Checker().AddDebugHeader();
    run = static_cast<std::uint32_t>(m_runs.size());
    m_addresses.emplace_back(sender);
    m_runs.push_back(std::move(made));
    insert(hash, run);
  } else if (!m_othersAtLeast && m_others.find(sender) == m_others.end()) {
    if (m_others.size() < kMaxCountedOtherExporters) {
      m_others.emplace(sender);
    } else {
      m_othersAtLeast = true;
    }
  }
  // Marker values are remembered too. They stay right because the filter and the bound do not
  // change and no run is ever freed.
  m_lastSender.assign(sender);
  m_lastRun = run;
  m_haveLast = true;
  return run;
}

TCheckRun* TFleetRun::RunOf(std::string_view sender) {
  const std::uint32_t run = runOf(sender);
  if (run >= m_runs.size()) return nullptr;
  Flush();
  return m_runs[run].get();
}

void TFleetRun::Check(const std::uint8_t* data, std::size_t size, std::string_view sender) {
  CheckAt(m_options.Clock(), 0, data, size, sender);
}

void TFleetRun::CheckAt(TDateTime time, std::uint64_t packet, const std::uint8_t* data, std::size_t size,
                        std::string_view sender) {
  checkAt(time, packet, data, size, sender, true);
}

void TFleetRun::CheckHeld(const std::uint8_t* data, std::size_t size, std::string_view sender) {
  checkAt(m_options.Clock(), 0, data, size, sender, false);
}

void TFleetRun::CheckHeldAt(TDateTime time, std::uint64_t packet, const std::uint8_t* data, std::size_t size,
                            std::string_view sender) {
  checkAt(time, packet, data, size, sender, false);
}

void TFleetRun::checkAt(TDateTime time, std::uint64_t packet, const std::uint8_t* data, std::size_t size,
                        std::string_view sender, bool copy) {
  checkRun(time, packet, data, size, runOf(sender), copy);
}

void TFleetRun::checkRun(TDateTime time, std::uint64_t packet, const std::uint8_t* data, std::size_t size,
                         std::uint32_t run, bool copy) {
  if (run == kFilteredOut) {
    ++m_filteredOut;
    return;
  }
  ++m_datagrams;
  if (run == kNoRun) {
    ++m_otherDatagrams;
    return;
  }
  // A Start of 0 means no time yet. Times may arrive out of order, hence a minimum and a maximum.
  if (m_report.Start == 0 || time < m_report.Start) m_report.Start = time;
  if (time > m_report.End) m_report.End = time;
  // Checking at once needs an empty batch, or this datagram would overtake earlier ones of the
  // same exporter.
  if (m_held.empty() && m_runs.size() <= kFleetUnbatchedExporters) {
    m_runs[run]->CheckAt(time, packet, data, size, m_addresses[run]);
    return;
  }
  // With 20 exporters a batch is 24 * 20 = 480 datagrams; from 2731 exporters on, the default
  // limit of 65536 applies. Flushing before adding keeps the held bytes within BatchBytes, unless
  // a single datagram is larger.
  const std::size_t batch = std::min(m_options.BatchDatagrams, kFleetBatchPerExporter * m_runs.size());
  if (m_held.size() >= batch || m_heldBytes + size > m_options.BatchBytes) Flush();
  if (copy) {
    // The whole budget is reserved up front: if a later insert moved the buffer, the pointers
    // already in m_held would dangle. Clearing the vector keeps its capacity.
    if (m_batchBytes.capacity() < m_options.BatchBytes) m_batchBytes.reserve(m_options.BatchBytes);
    const std::size_t offset = m_batchBytes.size();
    m_batchBytes.insert(m_batchBytes.end(), data, data + size);
    data = m_batchBytes.data() + offset;
  }
  m_heldBytes += size;
  m_held.push_back({time, packet, data, static_cast<std::uint32_t>(size), run});
}

void TFleetRun::Flush() {
  if (m_held.empty()) return;
  // A counting sort by run, stable, so each run gets its datagrams in their order of arrival.
  m_firstOfRun.assign(m_runs.size() + 1, 0);
  // Counting one place to the right turns the sums into each run's first position. Held runs 2, 0,
  // 2, 1 count as 0, 1, 1, 2 and sum to 0, 1, 2, 4, so run 2 starts at position 2.
  for (const HeldDatagram& h : m_held) ++m_firstOfRun[h.run + 1];
  for (std::size_t r = 1; r < m_firstOfRun.size(); ++r) m_firstOfRun[r] += m_firstOfRun[r - 1];
  m_sorted.resize(m_held.size());
  for (const HeldDatagram& h : m_held) m_sorted[m_firstOfRun[h.run]++] = h;
  for (std::size_t k = 0; k < m_sorted.size(); ++k) {
    // The datagrams were received long ago and are out of the cache: the whole of the next one is
    // fetched while this one is checked (its first lines alone leave most of the waiting).
    if (k + 1 < m_sorted.size()) {
      const HeldDatagram& next = m_sorted[k + 1];
      for (std::uint32_t at = 0; at < next.size; at += 64) __builtin_prefetch(next.data + at);
    }
    const HeldDatagram& h = m_sorted[k];
    TCheckRun& run = *m_runs[h.run];
    run.CheckAt(h.time, h.packet, h.data, h.size, m_addresses[h.run]);
    // Folded after the exporter's last datagram of the batch, while what it folds is in the cache.
    if (k + 1 == m_sorted.size() || m_sorted[k + 1].run != h.run) run.Fold();
  }
  // Cleared after the loop, which still reads the copied bytes through the sorted entries.
  m_held.clear();
  m_heldBytes = 0;
  m_batchBytes.clear();
}

const TFleetReport& TFleetRun::Report() {
  Flush();
  m_report.Source = m_source;
  m_report.Source.Datagrams = m_datagrams;
  m_report.Source.Notes = m_notes;
  m_report.Exporters.clear();
  for (std::size_t i = 0; i < m_runs.size(); ++i) {
    TCheckRun& run = *m_runs[i];
    // Each exporter was checked from the same input: its source is the fleet's with its own counts.
    TCheckSource& own = run.Source();
    // Saved first, as the next assignment overwrites the run's whole source.
    const std::uint64_t first = own.FirstPacket, last = own.LastPacket;
    own = m_source;
    own.FirstPacket = first;
    own.LastPacket = last;
    m_report.Exporters.push_back({m_addresses[i], &run.Report()});
  }
  m_report.OtherExporters = m_others.size();
  m_report.OtherExportersAtLeast = m_othersAtLeast;
  m_report.OtherExportersDatagrams = m_otherDatagrams;
  m_report.Order();
  return m_report;
}

}  // namespace dravik
