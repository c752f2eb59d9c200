#include "fleet/FleetRun.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "base/Prefetch.h"
#include "environment/NoxTimezone.h"

namespace dravik {

namespace {
std::uint64_t HashOf(std::string_view sender) { return std::hash<std::string_view>{}(sender); }
std::uint32_t HashBits(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }
}  // namespace

/// Threads that check a batch together, each a contiguous range of its exporters with about as
/// many datagrams as the others; the ranges move little from batch to batch.
class TFleetRun::Workers {
 public:
  explicit Workers(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) m_threads.emplace_back([this, i] { work(i); });
  }
  ~Workers() {
    {
      std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    for (std::thread& t : m_threads) t.join();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void Start(const Batch& batch) {
    const std::size_t n = m_threads.size();
    const std::size_t runs = batch.runs.size();
    const std::size_t total = batch.sorted.size();
    std::lock_guard lock(m_mutex);
    m_bounds.assign(n + 1, runs);
    m_bounds[0] = 0;
    for (std::size_t w = 1; w < n; ++w) {
      const std::size_t target = total * w / n;
      m_bounds[w] = static_cast<std::size_t>(
          std::lower_bound(batch.runStart.begin(), batch.runStart.begin() + static_cast<std::ptrdiff_t>(runs),
                           target) -
          batch.runStart.begin());
    }
    m_batch = &batch;
    m_remaining.store(n, std::memory_order_relaxed);
    ++m_generation;
    m_wake.notify_all();
  }
  /// Without taking the lock: asked for every datagram read.
  bool Done() const { return m_remaining.load(std::memory_order_acquire) == 0; }
  void Wait() {
    std::unique_lock lock(m_mutex);
    m_done.wait(lock, [this] { return m_remaining.load(std::memory_order_relaxed) == 0; });
    if (m_error) std::rethrow_exception(std::exchange(m_error, nullptr));
  }

 private:
  void work(std::size_t index) {
    std::uint64_t seen = 0;
    for (;;) {
      const Batch* batch = nullptr;
      std::size_t first = 0, end = 0;
      {
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [&] { return m_stop || m_generation != seen; });
        if (m_stop) return;
        seen = m_generation;
        batch = m_batch;
        first = m_bounds[index];
        end = m_bounds[index + 1];
      }
      std::exception_ptr error;
      try {
        checkBatch(*batch, first, end);
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(m_mutex);
      if (error && !m_error) m_error = error;
      if (m_remaining.fetch_sub(1, std::memory_order_release) == 1) m_done.notify_all();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_wake, m_done;
  const Batch* m_batch = nullptr;
  std::vector<std::size_t> m_bounds;  // worker i checks the runs [m_bounds[i], m_bounds[i + 1])
  std::uint64_t m_generation = 0;
  std::atomic<std::size_t> m_remaining{0};  // workers still checking; changed under m_mutex
  std::exception_ptr m_error;
  bool m_stop = false;
  std::vector<std::thread> m_threads;  // last: they start once the rest is ready
};

TFleetRun::TFleetRun(Options options) : m_options(std::move(options)) {
  if (!m_options.Clock) m_options.Clock = NowUTC;
  m_only.insert(m_options.Only.begin(), m_options.Only.end());
  std::random_device random;
  for (std::uint64_t& word : m_keySeed) word = (std::uint64_t{random()} << 32) | random();
  if (m_options.Workers > 0) m_workers = std::make_unique<Workers>(m_options.Workers);
}

TFleetRun::~TFleetRun() {
  if (!m_checking) return;
  try {
    m_workers->Wait();
  } catch (...) {
    // Ending anyway: what the batch threw has nobody left to tell.
  }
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

std::uint32_t TFleetRun::findKey(const TSenderKey& key, std::uint32_t first) {
  std::uint32_t run = kUnknownKey;
  if (!m_keySlots.empty()) {
    const std::size_t mask = m_keySlots.size() - 1;
    for (std::size_t i = first;; i = (i + 1) & mask) {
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
  // The whole input's first and last packet with a datagram, as a single check's source gives them.
  if (m_datagrams++ == 0) m_source.FirstPacket = packet;
  m_source.LastPacket = packet;
  if (run == kNoRun) {
    ++m_otherDatagrams;
    return;
  }
  if (m_report.Start == 0 || time < m_report.Start) m_report.Start = time;
  if (time > m_report.End) m_report.End = time;
  if (m_held.empty() && !m_checking && m_runs.size() <= m_options.UnbatchedExporters) {
    m_runs[run]->CheckAt(time, packet, data, size, m_addresses[run]);
    return;
  }
  const std::size_t perExporter = copy ? m_options.CopiedBatchPerExporter : m_options.BatchPerExporter;
  const std::size_t batch = std::min(m_options.BatchDatagrams, perExporter * m_runs.size());
  if (m_held.size() >= batch || m_heldBytes + size > m_options.BatchBytes) submit();
  if (copy) {
    if (m_batchBytes.capacity() < m_options.BatchBytes) m_batchBytes.reserve(m_options.BatchBytes);
    const std::size_t offset = m_batchBytes.size();
    m_batchBytes.insert(m_batchBytes.end(), data, data + size);
    data = m_batchBytes.data() + offset;
  }
  m_heldBytes += size;
  m_held.push_back({time, packet, data, static_cast<std::uint32_t>(size), run});
}

void TFleetRun::submit() {
  if (m_held.empty()) return;
  settle();
  Batch& batch = m_batch;
  const std::size_t runs = m_runs.size();
  // A counting sort by run, stable, so each run gets its datagrams in their order of arrival.
  batch.runStart.assign(runs + 1, 0);
  for (const HeldDatagram& h : m_held) ++batch.runStart[h.run + 1];
  for (std::size_t r = 1; r <= runs; ++r) batch.runStart[r] += batch.runStart[r - 1];
  m_cursor.assign(batch.runStart.begin(), batch.runStart.end() - 1);
  batch.sorted.resize(m_held.size());
  for (const HeldDatagram& h : m_held) batch.sorted[m_cursor[h.run]++] = h;
  batch.runs.resize(runs);
  batch.addresses.resize(runs);
  for (std::size_t r = 0; r < runs; ++r) {
    batch.runs[r] = m_runs[r].get();
    batch.addresses[r] = &m_addresses[r];
  }
  batch.oldest = m_held.front().data;
  m_held.clear();
  m_heldBytes = 0;
  if (!m_workers) {
    checkBatch(batch, 0, runs);
    m_batchBytes.clear();
    return;
  }
  // The batch keeps the copies it points into; the other buffer (checked already) takes the next.
  std::swap(batch.bytes, m_batchBytes);
  m_batchBytes.clear();
  m_workers->Start(batch);
  m_checking = true;
}

void TFleetRun::checkBatch(const Batch& batch, std::size_t firstRun, std::size_t endRun) {
  const std::size_t end = batch.runStart[endRun];
  for (std::size_t r = firstRun; r < endRun; ++r) {
    const std::size_t from = batch.runStart[r], to = batch.runStart[r + 1];
    if (from == to) continue;
    // The state of the next exporters is fetched while this one's datagrams are checked, in steps
    // that each read only what the step before fetched, so none of them waits for memory.
    for (int step = 0; step <= 2; ++step) {
      std::size_t ahead = r + 3 - static_cast<std::size_t>(step);
      while (ahead < endRun && batch.runStart[ahead] == batch.runStart[ahead + 1]) ++ahead;
      if (ahead < endRun) batch.runs[ahead]->PrefetchState(step);
    }
    TCheckRun& run = *batch.runs[r];
    const std::string& address = *batch.addresses[r];
    for (std::size_t k = from; k < to; ++k) {
      // The datagrams were received long ago and are out of the cache: the whole of the next one is
      // fetched while this one is checked (its first lines alone leave most of the waiting).
      if (k + 1 < end) PrefetchBytes(batch.sorted[k + 1].data, batch.sorted[k + 1].size);
      const HeldDatagram& h = batch.sorted[k];
      run.CheckAt(h.time, h.packet, h.data, h.size, address);
    }
    // Folded after the exporter's last datagram of the batch, while what it folds is in the cache.
    run.Fold();
  }
}

void TFleetRun::settle() {
  if (!m_checking) return;
  m_checking = false;
  m_workers->Wait();
}

bool TFleetRun::Checking() {
  if (m_checking && m_workers->Done()) settle();
  return m_checking;
}

void TFleetRun::Flush() {
  submit();
  settle();
}

std::size_t TFleetRun::Held() { return m_held.size() + (Checking() ? m_batch.sorted.size() : 0); }

const std::uint8_t* TFleetRun::OldestHeld() {
  if (Checking()) return m_batch.oldest;
  return m_held.empty() ? nullptr : m_held.front().data;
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
