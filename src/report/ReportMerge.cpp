/*
 * Combines several reports of the same exporters into one by adding their figures.
 * TFleetMerge::Add files each model of a document under its exporter's address, and
 * TFleetMerge::Report puts documents and parts in order of start time, folds each exporter's parts
 * together through MergeReportFigures and has the sums judged again by DeriveFromFigures. The
 * Merge helpers fold a later input into an earlier one, so the order of the calls decides which
 * remembered source, first unread packet and last drop counter survive. Counts such as datagrams
 * and samples are added with AddHeld, while the rule counters wrap as 32-bit numbers.
 */
#include "report/ReportMerge.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "base/Saturating.h"

namespace dravik {

namespace {

/// Names listed in one field at most (file names, interfaces); further ones are left at "...".
constexpr std::size_t kMaxListedNames = 8;
/// Notes kept from all inputs together.
constexpr std::size_t kMaxMergedNotes = 32;

// Folds only A to Z, independent of the locale, so that addresses whose hex digits differ only in
// case give the same lookup key.
std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return lower;
}

/// Adds a name to a ", "-separated list unless it is there already; after kMaxListedNames names
/// the list ends in ", ...".
void ListName(std::string& into, const std::string& name) {
  // A list that already ends in ", ..." is closed: further names are dropped without being
  // compared.
  if (name.empty() || into == name || into.ends_with(", ...")) return;
  if (into.empty()) {
    into = name;
    return;
  }
  // Whole entries are compared, at the front, at the end and in between; a plain substring search
  // would take "eth1" as listed once "eth10" is there.
  if (into.starts_with(name + ", ") || into.ends_with(", " + name) ||
      into.find(", " + name + ", ") != std::string::npos)
    return;
  // The names are the separators plus one: a list of eight names holds seven ", ", so listed is 8
  // and a ninth name adds ", ..." instead of itself.
  std::size_t listed = 1;
  for (std::size_t at = 0; (at = into.find(", ", at)) != std::string::npos; at += 2) ++listed;
  into += listed >= kMaxListedNames ? std::string(", ...") : ", " + name;
}

/// a + b as the 32-bit counters of the rule table add: modulo 2^32.
std::int32_t AddCounter(std::int32_t a, std::int32_t b) {
  // The sum is formed unsigned because signed overflow is undefined: 2147483647 + 1 wraps to
  // -2147483648, which readers turn back into 2147483648 by casting to unsigned.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

void MergeCounters(TRuleCounters& into, const TRuleCounters& from) {
  // A counter missing from this table would keep the value of into and silently leave out that of
  // from, so a new member of TRuleCounters that is to be summed belongs here too.
  std::int32_t TRuleCounters::*const members[] = {
      &TRuleCounters::ok1,        &TRuleCounters::ok2,     &TRuleCounters::ok3,   &TRuleCounters::ok4,
      &TRuleCounters::ok5,        &TRuleCounters::ok6,     &TRuleCounters::ok7,   &TRuleCounters::ok8,
      &TRuleCounters::fail1,      &TRuleCounters::fail2,   &TRuleCounters::fail3, &TRuleCounters::fail4,
      &TRuleCounters::fail5,      &TRuleCounters::fail6,   &TRuleCounters::fail7, &TRuleCounters::fail8,
      &TRuleCounters::allsamples, &TRuleCounters::allflows};
  for (auto member : members) into.*member = AddCounter(into.*member, from.*member);
}

// Matches senders by lower-cased address through a temporary index. A sender that finds no room
// among the kMaxListedSenders is counted in OtherSenders, so its datagrams stay in the total
// although its address is lost.
void MergeSenders(TReportModel& into, const TReportModel& from) {
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < into.Senders.size(); ++i) index.emplace(Lower(into.Senders[i].Address), i);
  for (const TSenderCount& s : from.Senders) {
    const auto it = index.find(Lower(s.Address));
    if (it != index.end()) {
      AddHeld(into.Senders[it->second].Count, s.Count);
    } else if (into.Senders.size() < kMaxListedSenders) {
      index.emplace(Lower(s.Address), into.Senders.size());
      into.Senders.push_back(s);
    } else {
      AddHeld(into.OtherSenders, s.Count);
    }
  }
  AddHeld(into.OtherSenders, from.OtherSenders);
}

// Two "other values" findings of one cause are the same whatever their Key and Text hold, since
// neither stands for a single value; otherwise both Key and Text must agree.
bool SameValue(const TFinding& a, const TFinding& b) {
  return a.Cause == b.Cause && a.OtherValues == b.OtherValues &&
         (a.OtherValues || (a.Key == b.Key && a.Text == b.Text));
}

void AddFinding(TFinding& into, const TFinding& from) {
  AddHeld(into.Count, from.Count);
  // A FirstSeen of 0 means that no time is known, so it neither replaces a known time nor holds
  // its place against one. Time, sender and packet move together because they describe the same
  // sighting.
  if (from.FirstSeen != 0 && (into.FirstSeen == 0 || from.FirstSeen < into.FirstSeen)) {
    into.FirstSeen = from.FirstSeen;
    into.FirstSender = from.FirstSender;
    into.FirstPacket = from.FirstPacket;
  }
}

void MergeFindings(std::vector<TFinding>& into, const std::vector<TFinding>& from) {
  for (const TFinding& f : from) {
    auto same = std::find_if(into.begin(), into.end(), [&](const TFinding& g) { return SameValue(g, f); });
    if (same != into.end()) {
      AddFinding(*same, f);
      continue;
    }
    // The "other values" finding is left out of this count, so a cause can hold kMaxValuesPerCause
    // single values and that finding besides.
    const auto values = std::count_if(
        into.begin(), into.end(), [&](const TFinding& g) { return g.Cause == f.Cause && !g.OtherValues; });
    if (f.OtherValues || static_cast<std::size_t>(values) < TFindingsCollector::kMaxValuesPerCause) {
      into.push_back(f);
      continue;
    }
    // One value more than a run keeps one by one: it joins the cause's "other values".
    auto other = std::find_if(into.begin(), into.end(),
                              [&](const TFinding& g) { return g.Cause == f.Cause && g.OtherValues; });
    if (other == into.end()) {
      // DescribeFinding supplies rule, unit, kind and wording for the new finding; its count
      // starts from the fresh entry and grows by AddFinding below.
      TFindingEntry entry;
      entry.Cause = f.Cause;
      entry.OtherValues = true;
      into.push_back(DescribeFinding(entry));
      other = into.end() - 1;
    }
    AddFinding(*other, f);
  }
}

// Matches agents by address and sub-agent and sources by ifIndex, then adds their counts. What
// exceeds the limits of the lists is kept as a bare count, so the totals still cover it.
void MergeHealth(TExporterHealthReport& into, const TExporterHealthReport& from) {
  for (const TAgentHealth& a : from.Agents) {
    auto same = std::find_if(into.Agents.begin(), into.Agents.end(), [&](const TAgentHealth& b) {
      return b.SubAgent == a.SubAgent && Lower(b.Agent) == Lower(a.Agent);
    });
    if (same == into.Agents.end()) {
      if (into.Agents.size() < TExporterHealth::kMaxAgents)
        into.Agents.push_back(a);
      else
        AddHeld(into.OtherAgentDatagrams, a.Datagrams);
      continue;
    }
    AddHeld(same->Datagrams, a.Datagrams);
    AddHeld(same->Lost, a.Lost);
    AddHeld(same->Gaps, a.Gaps);
    AddHeld(same->Repeated, a.Repeated);
    AddHeld(same->Late, a.Late);
    AddHeld(same->Restarts, a.Restarts);
  }
  AddHeld(into.OtherAgentDatagrams, from.OtherAgentDatagrams);

  // Sources beyond the ones listed cannot be matched across inputs: the count is the listed ones
  // plus the most any one input had unlisted (at least that many distinct sources were seen).
  const std::size_t unlisted =
      std::max(into.SourceCount - into.Sources.size(), from.SourceCount - from.Sources.size());
  // Both differences above are taken before the loop lengthens into.Sources, and they need
  // SourceCount to be no less than the listed sources, since they are unsigned. With 3 of 5
  // sources listed in into and 3 other ones of 4 in from, unlisted is 2; if all six fit the list,
  // SourceCount becomes 6 + 0 + 2 = 8.
  std::size_t overflow = 0;
  for (const TSourceHealth& s : from.Sources) {
    auto same = std::find_if(into.Sources.begin(), into.Sources.end(),
                             [&](const TSourceHealth& t) { return t.Index == s.Index; });
    if (same == into.Sources.end()) {
      if (into.Sources.size() < kMaxReportedSources)
        into.Sources.push_back(s);
      else
        ++overflow;
      continue;
    }
    // FirstDrops is left alone here, so for a source in both inputs it remains the value of the
    // earlier one, while LastDrops comes from the later one.
    AddHeld(same->Samples, s.Samples);
    for (std::uint32_t rate : s.SamplingRates) {
      if (std::find(same->SamplingRates.begin(), same->SamplingRates.end(), rate) !=
          same->SamplingRates.end())
        continue;
      // Once the list of rates is full, a new rate only sets the flag, which makes the health
      // lines say "and more".
      if (same->SamplingRates.size() < TExporterHealth::kMaxRatesPerSource)
        same->SamplingRates.push_back(rate);
      else
        same->MoreSamplingRates = true;
    }
    same->MoreSamplingRates = same->MoreSamplingRates || s.MoreSamplingRates;
    same->LastDrops = s.LastDrops;  // from is the later input
    AddHeld(same->DropsDuring, s.DropsDuring);
  }
  into.SourceCount = into.Sources.size() + overflow + unlisted;
}

void MergeTimeline(TTimeline& into, const TTimeline& from) {
  // Bucket widths are in seconds and timeline times in milliseconds: bucket 3 of a timeline with
  // 2-second buckets starts 3 * 2000 = 6000 ms after StartUnixMs().
  const std::int64_t width = static_cast<std::int64_t>(from.BucketSeconds()) * 1000;
  for (std::size_t i = 0; i < from.Buckets().size(); ++i) {
    const TTimelineBucket& b = from.Buckets()[i];
    // Buckets without datagrams, flows or failures have nothing to add and are passed over.
    if (b.Datagrams == 0 && b.Flows == 0 &&
        std::all_of(b.Failed.begin(), b.Failed.end(), [](std::uint64_t n) { return n == 0; }))
      continue;
    into.AddBucket(from.StartUnixMs() + static_cast<std::int64_t>(i) * width, from.BucketSeconds(), b);
  }
}

// Widens the span to cover both inputs. A start of 0 means unknown and must not win as the
// earliest time; an end needs no such test because the larger value is kept.
void MergeTimes(TDateTime& start, TDateTime& end, TDateTime fromStart, TDateTime fromEnd) {
  if (fromStart != 0 && (start == 0 || fromStart < start)) start = fromStart;
  if (fromEnd > end) end = fromEnd;
}

/// Inputs in the order of their start times (those without any last), the order of the inputs
/// otherwise.
template <typename T, typename StartOf>
std::vector<std::size_t> InTimeOrder(const std::vector<T>& items, StartOf startOf) {
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const TDateTime sa = startOf(items[a]), sb = startOf(items[b]);
    // A missing start sorts behind a known one, and two missing ones compare equal, which keeps
    // the ordering consistent for the sort and leaves them in input order.
    if (sa == 0 || sb == 0) return sa != 0 && sb == 0;
    return sa < sb;
  });
  return order;
}

}  // namespace

void MergeCheckSource(TCheckSource& into, const TCheckSource& from) {
  // File and link names are joined only when both sides are captures; otherwise those of into stay
  // as they are.
  if (into.SourceKind == TCheckSource::Kind::Capture && from.SourceKind == TCheckSource::Kind::Capture) {
    ListName(into.CaptureFile, from.CaptureFile);
    ListName(into.LinkName, from.LinkName);
  }
  AddHeld(into.Packets, from.Packets);
  if (from.FirstPacket != 0 && (into.FirstPacket == 0 || from.FirstPacket < into.FirstPacket))
    into.FirstPacket = from.FirstPacket;
  into.LastPacket = std::max(into.LastPacket, from.LastPacket);
  // Packet numbers belong to a single capture, so they are not added: the first one that is set is
  // kept, with 0 meaning that everything was read.
  if (into.UnreadFrom == 0) into.UnreadFrom = from.UnreadFrom;
  AddHeld(into.CutShort, from.CutShort);
  ListName(into.Interface, from.Interface);
  ListName(into.Address, from.Address);
  into.DurationSeconds += from.DurationSeconds;
  AddHeld(into.LostBeforeChecking, from.LostBeforeChecking);
  AddHeld(into.Datagrams, from.Datagrams);
  // Reports of different ports: no one port is true of the sum, so the ports are named in a note
  // (which a merge of merged reports reads back) and the port is 0.
  std::vector<std::uint16_t> ports = PortsOf(into);
  for (const std::uint16_t port : PortsOf(from))
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  // The old port note goes only after PortsOf(into) has read it, because with Port at 0 that note
  // is the sole record of the ports. It is then written anew with the united list, e.g. "6343,
  // 6344" behind the prefix.
  std::erase_if(into.Notes, [](const std::string& note) { return note.starts_with(kMergedPortsNote); });
  if (ports.size() > 1) {
    into.Port = 0;
    std::string note(kMergedPortsNote);
    for (std::size_t i = 0; i < ports.size(); ++i) note += (i ? ", " : "") + std::to_string(ports[i]);
    into.Notes.insert(into.Notes.begin(), note);
  } else if (ports.size() == 1) {
    into.Port = ports.front();
  }
  for (const std::string& note : from.Notes) {
    // The ports of from are already in the united list, so copying its port note as well would
    // leave two lists that disagree.
    if (note.starts_with(kMergedPortsNote)) continue;
    if (into.Notes.size() >= kMaxMergedNotes) break;
    if (std::find(into.Notes.begin(), into.Notes.end(), note) == into.Notes.end()) into.Notes.push_back(note);
  }
}

// Folds one later report into an earlier one, and leaves estimates, the order of the findings,
// health lines and verdict stale until DeriveFromFigures runs. from must not start before into,
// since the last drop counters are taken from it.
void MergeReportFigures(TReportModel& into, const TReportModel& from) {
  MergeCheckSource(into.Source, from.Source);
  MergeTimeline(into.Timeline, from.Timeline);
  MergeTimes(into.Start, into.End, from.Start, from.End);
  MergeCounters(into.Counters, from.Counters);
  AddHeld(into.Packets.Sampled, from.Packets.Sampled);
  AddHeld(into.Packets.Shown, from.Packets.Shown);
  AddHeld(into.Packets.NotShown, from.Packets.NotShown);
  AddHeld(into.Packets.Unknown, from.Packets.Unknown);
  AddHeld(into.Packets.ToFlows, from.Packets.ToFlows);
  // Showable() adds these two: held at 2^64 - 1 as well.
  into.Packets.Shown =
      std::min(into.Packets.Shown, std::numeric_limits<std::uint64_t>::max() - into.Packets.Unknown);
  AddHeld(into.Undecodable, from.Undecodable);
  MergeSenders(into, from);
  if (into.RememberedSource.empty()) into.RememberedSource = from.RememberedSource;
  MergeFindings(into.Findings, from.Findings);
  MergeHealth(into.Health, from.Health);
  // Entries number the findings in order of first sighting, as one run over all inputs would.
  std::vector<TFinding*> byTime;
  // The pointers are collected after MergeFindings, whose push_back may move the findings. Sorting
  // pointers numbers the findings by time without moving them; DeriveFromFigures uses Entry later
  // to break ties.
  for (TFinding& f : into.Findings) byTime.push_back(&f);
  std::stable_sort(byTime.begin(), byTime.end(),
                   [](const TFinding* a, const TFinding* b) { return a->FirstSeen < b->FirstSeen; });
  for (std::size_t i = 0; i < byTime.size(); ++i) byTime[i]->Entry = i;
  // Flow and debug lines belong to one input and would not match the summed figures, so the merged
  // model points to none.
  into.FlowLines = nullptr;
  into.DebugLines = nullptr;
}

void TFleetMerge::Add(TReportDocument document, const std::string& name) {
  for (TReadExporter& e : document.Exporters) {
    // The lower-cased address is only the key; the report shows the spelling that was added first.
    const std::string key = Lower(e.Address);
    auto it = m_index.find(key);
    if (it == m_index.end()) {
      it = m_index.emplace(key, m_exporters.size()).first;
      m_exporters.emplace_back().Address = e.Address;
    }
    m_exporters[it->second].Parts.push_back(std::move(e.Model));
    // This is the index the document gets from the push_back below, so the document must be stored
    // after the loop. Parts and Documents grow in step: entry p of one belongs to entry p of the
    // other.
    m_exporters[it->second].Documents.push_back(m_documents.size());
  }
  document.Exporters.clear();
  m_documents.push_back(std::move(document));
  m_names.push_back(name);
}

// Builds the report from scratch on each call, so documents can be added between calls. The stored
// parts are copied, not consumed; the previous report is overwritten.
const TFleetReport& TFleetMerge::Report() {
  m_report = {};
  const std::vector<std::size_t> order =
      InTimeOrder(m_documents, [](const TReportDocument& d) { return d.Start; });
  for (std::size_t n = 0; n < order.size(); ++n) {
    const TReportDocument& d = m_documents[order[n]];
    if (n == 0)
      m_report.Source = d.Source;
    else
      MergeCheckSource(m_report.Source, d.Source);
    MergeTimes(m_report.Start, m_report.End, d.Start, d.End);
    AddHeld(m_report.OtherExporters, d.OtherExporters);
    m_report.OtherExportersAtLeast = m_report.OtherExportersAtLeast || d.OtherExportersAtLeast;
    AddHeld(m_report.OtherExportersDatagrams, d.OtherExportersDatagrams);
  }
  if (m_documents.size() > 1) {
    // The names appear in the order of the Add calls, not in time order, and ListName shortens a
    // long list.
    std::string names;
    for (const std::string& name : m_names) ListName(names, name);
    m_report.Source.Notes.push_back("merged from " + std::to_string(m_documents.size()) +
                                    " reports: " + names);
  }

  // Which exporters are judged one by one must not depend on the order the files were given in:
  // as one run over all inputs, the first to send (then those of the earlier input) come first.
  std::vector<std::size_t> rank(order.size());
  // Inverts order, giving each document its place in time: an order of {2, 0, 1} gives document 2
  // rank 0, document 0 rank 1 and document 1 rank 2.
  for (std::size_t n = 0; n < order.size(); ++n) rank[order[n]] = n;
  struct Arrival {
    TDateTime start = 0;
    std::size_t document = 0;
  };
  std::vector<Arrival> arrivals(m_exporters.size());
  for (std::size_t i = 0; i < m_exporters.size(); ++i) {
    const Exporter& e = m_exporters[i];
    Arrival& a = arrivals[i];
    // Add creates an exporter together with its first part, so front() exists here, as does
    // parts[0] further down.
    a.document = rank[e.Documents.front()];
    for (std::size_t p = 0; p < e.Parts.size(); ++p) {
      const TDateTime start = e.Parts[p].Start;
      if (start != 0 && (a.start == 0 || start < a.start)) a.start = start;
      a.document = std::min(a.document, rank[e.Documents[p]]);
    }
  }
  std::vector<std::size_t> arrivalOrder(m_exporters.size());
  std::iota(arrivalOrder.begin(), arrivalOrder.end(), std::size_t{0});
  std::stable_sort(arrivalOrder.begin(), arrivalOrder.end(), [&](std::size_t x, std::size_t y) {
    const Arrival &a = arrivals[x], &b = arrivals[y];
    // Exporters with a known start come first, then the earlier start, then the earlier document;
    // a remaining tie keeps the order in which they were added.
    if ((a.start == 0) != (b.start == 0)) return b.start == 0;
    if (a.start != b.start) return a.start < b.start;
    return a.document < b.document;
  });

  for (std::size_t n = 0; n < arrivalOrder.size(); ++n) {
    Exporter& e = m_exporters[arrivalOrder[n]];
    const std::vector<std::size_t> parts =
        InTimeOrder(e.Parts, [](const TReportModel& m) { return m.Start; });
    e.Merged = e.Parts[parts[0]];
    // Parts are folded from earliest to latest, as MergeReportFigures expects its second argument
    // to be the later input.
    for (std::size_t k = 1; k < parts.size(); ++k) MergeReportFigures(e.Merged, e.Parts[parts[k]]);
    e.Merged.DeriveFromFigures();
    // The limit falls on the arrival order, before Order() rearranges the list, so which exporters
    // are shown does not depend on how they are judged. Those past it add one exporter and their
    // datagrams to the totals of the documents.
    if (n < kMaxFleetExporters) {
      m_report.Exporters.push_back({e.Address, &e.Merged});
    } else {
      ++m_report.OtherExporters;
      AddHeld(m_report.OtherExportersDatagrams, e.Merged.Source.Datagrams);
    }
  }
  m_report.Order();
  return m_report;
}

}  // namespace dravik
