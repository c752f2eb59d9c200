/*
 * Turns the text of a JSON report back into report models. The text is parsed first, its format
 * and version are checked before other members are read, and then one model is built for a check
 * document or one per exporter for a fleet document. Values are reached through a wrapper that
 * carries their path, so a wrong type or a missing member ends in one exception naming the place.
 * Figures are taken from the document, while estimates, health lines and the verdict are derived
 * again from them once a model is filled.
 */
#include "report/ReportReader.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "report/FleetJsonReport.h"
#include "report/FleetReport.h"
#include "report/JsonReport.h"

namespace dravik {

namespace {

using nlohmann::json;

// Marked noreturn because callers such as CauseOf end with it instead of a return, and the checks
// above each conversion rely on control not coming back.
[[noreturn]] void Fail(const std::string& what) { throw TReportDocumentError(what); }

/// A value from the document, shown in a message as JSON (a text in quotes): escaped and bounded,
/// so the message stays one line.
std::string Shown(const json& value) {
  // The replace handler matters: by default dump throws its own exception on invalid UTF-8, which
  // would take the place of the message being built.
  return EscapeNetworkText(value.dump(-1, ' ', false, json::error_handler_t::replace), 40);
}

/// A member of an object, by its path in the document for messages ("findings[2].count").
class TMember {
 public:
  // Holds a reference into the parsed tree, not a copy, so the json value must outlive each member
  // made from it. The path is owned, so a member built from a temporary name stays valid.
  TMember(const json& value, std::string path) : m_value(value), m_path(std::move(path)) {}

  const json& Value() const { return m_value; }
  const std::string& Path() const { return m_path; }

  // A missing member is an error here, but one that is present and null is returned as it is.
  // Optional members are therefore tested with Has first, and nullable ones read with an OrEmpty
  // or OrZero method.
  TMember operator[](const char* name) const {
    if (!m_value.is_object()) Fail(m_path + " is not an object");
    const auto it = m_value.find(name);
    if (it == m_value.end()) Fail("has no \"" + Child(name) + "\" member");
    return {*it, Child(name)};
  }
  // True for a member that is present but null as well, and false, not an error, when the value is
  // no object.
  bool Has(const char* name) const { return m_value.is_object() && m_value.contains(name); }
  bool IsNull() const { return m_value.is_null(); }

  std::size_t Size() const {
    if (!m_value.is_array()) Fail(m_path + " is not an array");
    return m_value.size();
  }
  TMember At(std::size_t i) const {
    // Called for its type check alone. The index is not compared with the size, so a caller has to
    // keep it below Size().
    Size();
    return {m_value[i], m_path + "[" + std::to_string(i) + "]"};
  }

  // The parser stores 3 as unsigned, -3 as signed and 3.0 as floating point, so of these only 3
  // passes as a count.
  std::uint64_t U64() const {
    if (!m_value.is_number_unsigned()) Fail(m_path + " is not a count: " + Shown(m_value));
    return m_value.get<std::uint64_t>();
  }
  std::int64_t I64() const {
    if (!m_value.is_number_integer()) Fail(m_path + " is not a whole number: " + Shown(m_value));
    // The parser keeps non-negative integers as unsigned, so a value above the signed 64-bit
    // maximum must be refused before get, which would otherwise convert it to a wrong number
    // silently.
    if (m_value.is_number_unsigned() &&
        m_value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      Fail(m_path + " is out of range: " + Shown(m_value));
    return m_value.get<std::int64_t>();
  }
  std::uint32_t U32() const {
    const std::uint64_t n = U64();
    if (n > std::numeric_limits<std::uint32_t>::max()) Fail(m_path + " is out of range: " + Shown(m_value));
    return static_cast<std::uint32_t>(n);
  }
  /// A counter of the rule table: a 32-bit signed figure (sums wrap, so a long run may show one
  /// below zero).
  std::int32_t Counter() const {
    // Read as signed, unlike the other counts, so that a wrapped counter such as -5 is accepted
    // while 2147483648 is out of range.
    const std::int64_t n = I64();
    if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
      Fail(m_path + " is out of range: " + Shown(m_value));
    return static_cast<std::int32_t>(n);
  }
  double Number() const {
    if (!m_value.is_number()) Fail(m_path + " is not a number: " + Shown(m_value));
    return m_value.get<double>();
  }
  bool Bool() const {
    if (!m_value.is_boolean()) Fail(m_path + " is not true or false: " + Shown(m_value));
    return m_value.get<bool>();
  }
  std::string String() const {
    if (!m_value.is_string()) Fail(m_path + " is not a text: " + Shown(m_value));
    return m_value.get<std::string>();
  }
  // Null means that the writer had no value. The member itself must still be there, since
  // operator[] fails on a missing one before this is reached.
  std::string StringOrEmpty() const { return IsNull() ? std::string() : String(); }
  std::uint64_t U64OrZero() const { return IsNull() ? 0 : U64(); }
  TDateTime TimeOrZero() const { return IsNull() ? 0 : UnixMsToDateTime(I64()); }

 private:
  // The document itself has the empty path, so its members are named "findings" rather than
  // ".findings".
  std::string Child(const char* name) const { return m_path.empty() ? name : m_path + "." + name; }

  const json& m_value;
  std::string m_path;
};

/// The format members: a document of this program in the version this program reads.
void CheckFormat(const TMember& doc, const char* expectedFormat) {
  // The interval lines of `listen --by-exporter --json` sum the fleet up without its reports, those
  // of one exporter's `listen --json` hold the run so far; the last line is one of them when that
  // listen never wrote its final report (whose "live" says it is final).
  const auto progress = [&doc] {
    const json& live = doc.Value()["live"];
    return !doc.Has("format") || (live.is_object() && live.contains("final") && live["final"] == false);
  };
  // This comes before the general format check, which would call a progress line without a format
  // no Dravik report at all. Has("live") must be tested before progress() runs, because that
  // lambda indexes a const object, where a missing key is not allowed. The empty path limits the
  // test to the document itself, not a report inside a fleet.
  if (doc.Path().empty() && doc.Has("live") && progress())
    Fail(
        "its last line is a progress line of listen --json, not its final report: that listen "
        "had not ended (still running, or killed before its report)");
  if (!doc.Value().is_object() || !doc.Has("format"))
    Fail(doc.Path().empty() ? "not a Dravik report: a JSON " +
                                  std::string(doc.Value().is_object() ? "object" : doc.Value().type_name()) +
                                  " without a \"format\" member"
                            : doc.Path() + " is not a Dravik check report");
  // A null format becomes an empty text, which matches neither known format and so gets the
  // message below instead of one about a wrong type.
  const std::string format = doc["format"].IsNull() ? std::string() : doc["format"].String();
  if (format != kCheckReportFormat && format != kFleetReportFormat)
    Fail("not a Dravik report: its format is " + Shown(doc["format"].Value()));
  if (expectedFormat && format != expectedFormat)
    Fail(doc.Path() + " is a \"" + format + "\", not a \"" + expectedFormat + "\"");
  const json& version = doc["format_version"].Value();
  // The two kinds of document have separate version numbers, so the format has to be known before
  // the version can be judged. Only an exact match is read: older and newer versions are both
  // refused.
  const int readable = format == kFleetReportFormat ? kFleetReportFormatVersion : kReportFormatVersion;
  if (!version.is_number_integer() || version.get<std::int64_t>() != readable) {
    std::string writer;
    // The writer's version only enriches the message, so here it may be missing or of another type
    // without hiding the version mismatch.
    if (doc.Has("dravik_version") && doc["dravik_version"].Value().is_string())
      writer = ", written by Dravik " + EscapeNetworkText(doc["dravik_version"].String(), 40);
    Fail("format version " + Shown(version) + writer + "; this Dravik " + ReportProgramVersion() +
         " reads format version " + std::to_string(readable));
  }
}

TCheckSource ReadSource(const TMember& s) {
  TCheckSource source;
  const std::string kind = s["kind"].String();
  if (kind == "capture") {
    source.SourceKind = TCheckSource::Kind::Capture;
    source.CaptureFile = s["file"].String();
    source.LinkName = s["link"].String();
    source.Packets = s["packets"].U64();
    source.FirstPacket = s["first_packet"].U64();
    source.LastPacket = s["last_packet"].U64();
    source.UnreadFrom = s["unread_from_packet"].U64OrZero();
    // May be absent, which counts as 0. The unread packet above must be present but may be null,
    // which also gives 0.
    source.CutShort = s.Has("cut_short_packets") ? s["cut_short_packets"].U64() : 0;
  } else if (kind == "live") {
    source.SourceKind = TCheckSource::Kind::Live;
    source.Interface = s["interface"].StringOrEmpty();
    source.Address = s["address"].StringOrEmpty();
    source.DurationSeconds = s["duration_seconds"].Number();
    source.LostBeforeChecking = s.Has("lost_before_checking") ? s["lost_before_checking"].U64() : 0;
  } else {
    Fail(s["kind"].Path() + " is neither \"capture\" nor \"live\": " + Shown(s["kind"].Value()));
  }
  // Read for both kinds. Port 0 is let through on purpose of the model: a source merged from
  // reports of different ports has it, and its note names the ports.
  const std::uint64_t port = s["port"].U64();
  if (port > 0xFFFF) Fail(s["port"].Path() + " is not a UDP port: " + std::to_string(port));
  source.Port = static_cast<std::uint16_t>(port);
  source.Datagrams = s["datagrams"].U64();
  const TMember notes = s["notes"];
  for (std::size_t i = 0; i < notes.Size(); ++i) source.Notes.push_back(notes.At(i).String());
  return source;
}

// Documents name a cause by its text id, not its number. The ids are compared one by one, and an
// unknown one fails the whole document rather than dropping the finding.
TFindingCause CauseOf(const TMember& id) {
  const std::string text = id.String();
  for (std::size_t i = 0; i < kFindingCauseCount; ++i) {
    const auto cause = static_cast<TFindingCause>(i);
    if (text == CauseId(cause)) return cause;
  }
  Fail(id.Path() + " is no cause this Dravik knows: " + Shown(id.Value()));
}

TFinding ReadFinding(const TMember& f, std::size_t position) {
  TFindingEntry e;
  e.Cause = CauseOf(f["cause"]);
  e.Key = f["key"].U64();
  e.Text = f["text"].String();
  e.OtherValues = f["other_values"].Bool();
  e.Count = f["count"].U64();
  const TMember first = f["first_seen"];
  e.FirstSeen = first["unix_ms"].TimeOrZero();
  e.FirstSender = first["sender"].String();
  e.FirstPacket = first["packet"].U64OrZero();
  // Meaning and advice are this program's own words for the cause and value, so they are described
  // again rather than copied.
  TFinding finding = DescribeFinding(e);
  // The place in the document's list, set before DeriveFromFigures reorders the findings. The
  // estimated loss is still 0 at this point and is filled in there too.
  finding.Entry = position;
  return finding;
}

// Leaves Lines empty: the sentences are derived again in DeriveFromFigures once the model holds
// its figures.
TExporterHealthReport ReadHealth(const TMember& h) {
  TExporterHealthReport health;
  const TMember agents = h["agents"];
  for (std::size_t i = 0; i < agents.Size(); ++i) {
    const TMember a = agents.At(i);
    TAgentHealth agent;
    agent.Agent = a["agent"].String();
    agent.SubAgent = a["sub_agent"].U32();
    agent.Datagrams = a["datagrams"].U64();
    agent.Lost = a["lost"].U64();
    agent.Gaps = a["gaps"].U64();
    agent.Repeated = a["repeated"].U64();
    agent.Late = a["out_of_order"].U64();
    agent.Restarts = a["restarts"].U64();
    health.Agents.push_back(std::move(agent));
  }
  health.OtherAgentDatagrams = h["other_agent_datagrams"].U64();
  const TMember sources = h["sources"];
  for (std::size_t i = 0; i < sources.Size(); ++i) {
    const TMember s = sources.At(i);
    TSourceHealth source;
    source.Index = s["if_index"].U32();
    source.Samples = s["samples"].U64();
    const TMember rates = s["sampling_rates"];
    for (std::size_t r = 0; r < rates.Size(); ++r) source.SamplingRates.push_back(rates.At(r).U32());
    source.MoreSamplingRates = s["more_sampling_rates"].Bool();
    source.FirstDrops = s["drops_first"].U32();
    source.LastDrops = s["drops_last"].U32();
    // Reports written before the count of drops during the check was kept: the counter's rise.
    source.DropsDuring =
        s.Has("drops_during")
            ? s["drops_during"].U64()
            : (source.LastDrops >= source.FirstDrops ? source.LastDrops - source.FirstDrops : 0);
    health.Sources.push_back(std::move(source));
  }
  health.SourceCount = static_cast<std::size_t>(h["source_count"].U64());
  // The count may exceed the list, as with 100 sources seen and 64 listed, but a list longer than
  // its count contradicts itself.
  if (health.SourceCount < health.Sources.size())
    Fail(h["source_count"].Path() + " is below the number of sources listed");
  return health;
}

void ReadTimeline(const TMember& t, TTimeline& timeline) {
  const TMember buckets = t["buckets"];
  // Returns before the start and width are read, so an empty timeline is accepted whatever those
  // two members hold, even if they are missing.
  if (buckets.Size() == 0) return;
  const std::int64_t start = t["start_unix_ms"].I64();
  const std::uint64_t seconds = t["bucket_seconds"].U64();
  if (seconds == 0) Fail(t["bucket_seconds"].Path() + " is 0");
  if (buckets.Size() > kTimelineMaxBuckets)
    Fail(buckets.Path() + " holds more than " + std::to_string(kTimelineMaxBuckets) + " buckets");
  for (std::size_t i = 0; i < buckets.Size(); ++i) {
    const TMember b = buckets.At(i);
    const std::size_t n = b.Size();
    // Two counts are datagrams and flows. Ten add the failures per rule from index 2 on, so rule 1
    // is at index 2. The n == 10 condition in the loop keeps a short bucket from being read past
    // its end.
    if (n != 2 && n != 10) Fail(b.Path() + " holds neither 2 nor 10 counts");
    TTimelineBucket bucket;
    bucket.Datagrams = b.At(0).U64();
    bucket.Flows = b.At(1).U64();
    for (std::size_t rule = 0; n == 10 && rule < bucket.Failed.size(); ++rule)
      bucket.Failed[rule] = b.At(2 + rule).U64();
    // Wide in 128 bits: a damaged start or width must not overflow; the timeline clamps far times.
    const __int128 at = static_cast<__int128>(start) + static_cast<__int128>(i) * seconds * 1000;
    // The bucket's time is the start plus its index times the width in milliseconds: with start
    // 1000000 and 60 seconds, bucket 2 is at 1120000. Clamping to this limit on both sides makes
    // the narrowing cast below exact.
    const auto limit = static_cast<__int128>(std::numeric_limits<std::int64_t>::max());
    timeline.AddBucket(static_cast<std::int64_t>(std::clamp<__int128>(at, -limit, limit)), seconds, bucket);
  }
}

TReportModel ReadCheckModel(const TMember& doc) {
  TReportModel m;
  m.Source = ReadSource(doc["source"]);
  m.Start = doc["start_unix_ms"].TimeOrZero();
  m.End = doc["end_unix_ms"].TimeOrZero();

  const TMember c = doc["counters"];
  TRuleCounters& k = m.Counters;
  // Both arrays hold rule N at index N - 1, so their order must follow the rule numbers for the
  // loop to store "ok3" in ok3.
  std::int32_t* ok[] = {&k.ok1, &k.ok2, &k.ok3, &k.ok4, &k.ok5, &k.ok6, &k.ok7, &k.ok8};
  std::int32_t* failed[] = {&k.fail1, &k.fail2, &k.fail3, &k.fail4, &k.fail5, &k.fail6, &k.fail7, &k.fail8};
  for (int rule = 1; rule <= 8; ++rule) {
    *ok[rule - 1] = c[("ok" + std::to_string(rule)).c_str()].Counter();
    *failed[rule - 1] = c[("fail" + std::to_string(rule)).c_str()].Counter();
  }
  k.allsamples = c["allsamples"].Counter();
  k.allflows = c["allflows"].Counter();
  m.Undecodable = doc["undecodable_datagrams"].U64();

  const TMember senders = doc["senders"];
  for (std::size_t i = 0; i < senders.Size(); ++i)
    m.Senders.push_back({senders.At(i)["address"].String(), senders.At(i)["datagrams"].U64()});
  m.OtherSenders = doc["other_senders_datagrams"].U64();
  m.RememberedSource = doc["remembered_source"].String();

  const TMember findings = doc["findings"];
  for (std::size_t i = 0; i < findings.Size(); ++i) m.Findings.push_back(ReadFinding(findings.At(i), i));
  m.Health = ReadHealth(doc["health"]);

  const TMember v = doc["verdict"];
  TSampledPackets& p = m.Packets;
  p.Sampled = v["sampled_packets"].U64();
  p.Unknown = v["packets_unknown"].U64();
  const std::uint64_t showable = v["shown_packets"].U64();
  // The document's shown count includes the unknown packets, while the model keeps them apart: 189
  // shown with 9 unknown gives Shown 180. Without this check the unsigned subtraction would wrap
  // to a huge number.
  if (showable < p.Unknown) Fail(v["shown_packets"].Path() + " is below " + v["packets_unknown"].Path());
  p.Shown = showable - p.Unknown;
  p.NotShown = v["packets_not_shown"].U64();
  p.ToFlows = v["packets_to_flows"].U64();

  ReadTimeline(doc["timeline"], m.Timeline);
  // Must stay last, since it judges the verdict from the counters, packets, findings and source
  // filled above. The verdict object was read only for its packet figures.
  m.DeriveFromFigures();
  return m;
}

/// The exporter a check document speaks of: the sender rule 2 compared with, else the first sender.
std::string ExporterOf(const TReportModel& m) {
  if (!m.RememberedSource.empty()) return m.RememberedSource;
  return m.Senders.empty() ? std::string() : m.Senders.front().Address;
}

/// The parser's message without its "[json.exception.parse_error.101] " tag: where and what.
std::string ParseProblem(const json::parse_error& e) {
  std::string message = e.what();
  if (message.rfind("[json.exception.", 0) == 0 && message.find("] ") != std::string::npos)
    message.erase(0, message.find("] ") + 2);
  return message;
}

/// The JSON value of the text: the whole text, or the last line of JSON Lines.
json ParseDocument(std::string_view text) {
  const std::size_t firstEnd = text.find('\n');
  if (firstEnd != std::string_view::npos) {
    const std::string_view first = text.substr(0, firstEnd);
    const std::string_view rest = text.substr(firstEnd + 1);
    // A single line that merely ends in a newline is no JSON Lines text and is parsed whole below.
    const bool moreLines = rest.find_first_not_of(" \t\r\n") != std::string_view::npos;
    // Tells JSON Lines from an indented document: the first line of the latter, such as a lone
    // "{", is not complete JSON by itself. The lines between first and last are not parsed.
    if (moreLines && json::accept(first)) {
      // Trailing blank lines are cut off first, so the text after the last remaining newline is
      // the last line with content. The search finds something because moreLines is true.
      std::string_view last = text.substr(0, text.find_last_not_of(" \t\r\n") + 1);
      last = last.substr(last.rfind('\n') + 1);
      try {
        return json::parse(last);
      } catch (const json::parse_error& e) {
        Fail("malformed JSON Lines: the last line is not JSON (" + ParseProblem(e) + ")");
      }
    }
  }
  try {
    return json::parse(text);
  } catch (const json::parse_error& e) {
    // e.what() names the byte and what was expected, on one line.
    Fail("malformed JSON: " + ParseProblem(e));
  }
}

}  // namespace

TReportDocument ReadReportDocument(std::string_view text) {
  // Owns the tree that doc and the members taken from it refer to, so it has to live until the
  // function returns.
  const json value = ParseDocument(text);
  const TMember doc(value, "");
  CheckFormat(doc, nullptr);
  TReportDocument d;
  d.ProgramVersion = doc["dravik_version"].String();
  d.Fleet = doc["format"].String() == kFleetReportFormat;
  if (!d.Fleet) {
    TReportModel model = ReadCheckModel(doc);
    // Source and times are copied out before the model is moved into the exporter list below.
    d.Source = model.Source;
    d.Start = model.Start;
    d.End = model.End;
    std::string address = ExporterOf(model);
    // Without a remembered source or a sender there is no exporter to name, so the list stays
    // empty, and the document's source and times are still returned.
    if (!address.empty()) d.Exporters.push_back({std::move(address), std::move(model)});
    return d;
  }
  d.Source = ReadSource(doc["source"]);
  const TMember summary = doc["summary"];
  d.OtherExporters = summary["other_exporters"].U64();
  d.OtherExportersAtLeast = summary["other_exporters_at_least"].Bool();
  d.OtherExportersDatagrams = summary["other_exporters_datagrams"].U64();
  const TMember exporters = doc["exporters"];
  for (std::size_t i = 0; i < exporters.Size(); ++i) {
    const TMember e = exporters.At(i);
    const TMember report = e["report"];
    // The fleet document's format covers the reports it holds; one that names its own must agree.
    if (report.Has("format")) CheckFormat(report, kCheckReportFormat);
    d.Exporters.push_back({e["exporter"].String(), ReadCheckModel(report)});
  }
  // The whole input's times: its own exact ones when written, else those of its exporters.
  if (doc.Has("start_unix_ms") && doc.Has("end_unix_ms")) {
    d.Start = doc["start_unix_ms"].TimeOrZero();
    d.End = doc["end_unix_ms"].TimeOrZero();
  } else {
    for (const TReadExporter& e : d.Exporters) {
      // A start of 0 means no datagram and must not win as the earliest: starts of 0, 500 and 300
      // give 300. The end needs no such test, as 0 is never above the latest so far.
      if (e.Model.Start != 0 && (d.Start == 0 || e.Model.Start < d.Start)) d.Start = e.Model.Start;
      if (e.Model.End > d.End) d.End = e.Model.End;
    }
  }
  return d;
}

}  // namespace dravik
