// Merging the JSON reports of several collector hosts: the merge equals one run over the union of
// their traffic, a document merged alone comes back unchanged, and documents that are not this
// program's reports (or not in the format version it reads) are refused with a reason.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fleet/FleetRun.h"
#include "report/FleetJsonReport.h"
#include "report/FleetLive.h"
#include "report/JsonReport.h"
#include "report/ReportMerge.h"
#include "report/ReportReader.h"
#include "report/TextReport.h"
#include "testsupport/FleetTraffic.h"

namespace dravik::test {
namespace {

using Sent = SentDatagram;

/// Datagrams of several profiles interleaved, one sender per profile, 50 ms apart.
std::vector<Sent> Traffic(const std::vector<std::pair<std::string, std::string>>& senders, int perSender) {
  // 46000.25 is a time in days, so the traffic starts at a quarter of a day, 06:00. It is the same
  // on each call, and so runs built from it can be compared to the millisecond.
  return InterleavedTraffic(senders, perSender, 46000.25, 50);
}

TFleetRun::Options FleetOptions() {
  TFleetRun::Options o;
  o.Formatter = FixedTimeFormatter();
  return o;
}

/// One fleet run over the datagrams, as a collector host (or a capture of its port) would see them.
std::unique_ptr<TFleetRun> RunOver(const std::vector<const Sent*>& traffic, const std::string& file) {
  // The source is filled in after construction but before the first datagram is checked, so that
  // the report made at the end already carries it.
  auto run = std::make_unique<TFleetRun>(FleetOptions());
  run->Source().SourceKind = TCheckSource::Kind::Capture;
  run->Source().CaptureFile = file;
  run->Source().LinkName = "Ethernet";
  // The packet number and time handed on are those of the whole traffic, not a count restarted per
  // run. A host that sees only part of it still reports the numbers the union run reports, which
  // the comparison of FirstPacket relies on.
  for (const Sent* s : traffic)
    run->CheckAt(s->time, s->packet, s->payload.data(), s->payload.size(), s->sender);
  run->Report();
  return run;
}

/// Every exporter's check document of a host's run, as `check --json` of a capture filtered to it
/// writes them.
std::vector<std::string> CheckDocuments(TFleetRun& run) {
  std::vector<std::string> documents;
  for (std::size_t i = 0; i < run.ExporterCount(); ++i)
    documents.push_back(JsonReportText(run.RunAt(i).Report()));
  return documents;
}

// A failed ASSERT here leaves only this helper, not the test that called it, so the caller's loop
// goes on to its next exporter. Capture file names and link names are not compared, as they may
// rightly differ between a merge and a single run.
void ExpectSameReport(const TReportModel& got, const TReportModel& expected) {
  for (int rule = 1; rule <= 8; ++rule) {
    EXPECT_EQ(got.Counters.Ok(rule), expected.Counters.Ok(rule)) << "ok" << rule;
    EXPECT_EQ(got.Counters.Failed(rule), expected.Counters.Failed(rule)) << "fail" << rule;
  }
  EXPECT_EQ(got.Counters.allsamples, expected.Counters.allsamples);
  EXPECT_EQ(got.Counters.allflows, expected.Counters.allflows);
  EXPECT_EQ(got.Packets.Sampled, expected.Packets.Sampled);
  EXPECT_EQ(got.Packets.Lost(), expected.Packets.Lost());
  EXPECT_EQ(got.Packets.NotShown, expected.Packets.NotShown);
  EXPECT_EQ(got.Source.Datagrams, expected.Source.Datagrams);
  // Times are doubles counted in days. Comparing them as whole milliseconds keeps a rounding
  // difference in the last bits, as a trip through text and back may leave, from counting as a
  // difference.
  EXPECT_EQ(DateTimeToUnixMs(got.Start), DateTimeToUnixMs(expected.Start));
  EXPECT_EQ(DateTimeToUnixMs(got.End), DateTimeToUnixMs(expected.End));
  EXPECT_EQ(got.Verdict.Level, expected.Verdict.Level);
  EXPECT_EQ(got.Verdict.Text, expected.Verdict.Text);
  EXPECT_EQ(got.Health.Lines, expected.Health.Lines);
  // The sizes are asserted before the loop because it indexes both lists by the same i; the
  // findings and the timeline buckets below are guarded in the same way.
  ASSERT_EQ(got.Senders.size(), expected.Senders.size());
  for (std::size_t i = 0; i < got.Senders.size(); ++i) {
    EXPECT_EQ(got.Senders[i].Address, expected.Senders[i].Address);
    EXPECT_EQ(got.Senders[i].Count, expected.Senders[i].Count);
  }
  ASSERT_EQ(got.Findings.size(), expected.Findings.size());
  for (std::size_t i = 0; i < got.Findings.size(); ++i) {
    const TFinding& g = got.Findings[i];
    const TFinding& e = expected.Findings[i];
    SCOPED_TRACE(e.Value);
    EXPECT_EQ(g.Cause, e.Cause);
    EXPECT_EQ(g.Value, e.Value);
    EXPECT_EQ(g.Count, e.Count);
    // A floating-point estimate that may have been summed in another order is compared within a
    // few units in the last place, not bit for bit.
    EXPECT_DOUBLE_EQ(g.EstimatedFlowRecordsLost, e.EstimatedFlowRecordsLost);
    EXPECT_EQ(DateTimeToUnixMs(g.FirstSeen), DateTimeToUnixMs(e.FirstSeen));
    EXPECT_EQ(g.FirstPacket, e.FirstPacket);
    EXPECT_EQ(g.Advice, e.Advice);
  }
  // Width and start come first: bucket i of one timeline stands for the same span as bucket i of
  // the other only when both agree.
  EXPECT_EQ(got.Timeline.BucketSeconds(), expected.Timeline.BucketSeconds());
  EXPECT_EQ(got.Timeline.StartUnixMs(), expected.Timeline.StartUnixMs());
  ASSERT_EQ(got.Timeline.Buckets().size(), expected.Timeline.Buckets().size());
  for (std::size_t i = 0; i < got.Timeline.Buckets().size(); ++i) {
    EXPECT_EQ(got.Timeline.Buckets()[i].Datagrams, expected.Timeline.Buckets()[i].Datagrams) << i;
    EXPECT_EQ(got.Timeline.Buckets()[i].Failed, expected.Timeline.Buckets()[i].Failed) << i;
  }
}

/// How a host's report reaches the merge: one `check --json` document per exporter, or one fleet
/// document (`--by-exporter --json`) of them all.
enum class Written { CheckDocuments, FleetDocument };

// The fixture holds no state of its own; it only carries the parameter, so that the same test body
// runs once for each way of writing the reports.
class TwoHosts : public ::testing::TestWithParam<Written> {};

TEST_P(TwoHosts, MergedEqualOneRunOverTheirUnion) {
  // Exporters moved from host A to host B a third of the way through (the agent that restarts does
  // so on host B); one exporter only ever sent to A, one only to B.
  const std::vector<std::pair<std::string, std::string>> senders = {
      {"compatible", "127.0.0.1"},    {"with-counters", "127.0.0.2"},  {"qinq", "127.0.0.3"},
      {"vlan-source", "127.0.0.4"},   {"sequence-reset", "127.0.0.5"}, {"ipv6-traffic", "127.0.0.6"},
      {"no-raw-header", "127.0.0.7"}, {"ipv6-agent", "127.0.0.8"}};
  const std::vector<Sent> traffic = Traffic(senders, 60);
  // These lists point into traffic, which is const and outlives them, so a datagram seen by two
  // runs is one object and not a copy.
  std::vector<const Sent*> all, hostA, hostB;
  for (const Sent& s : traffic) {
    all.push_back(&s);
    // Eight senders with 60 datagrams each make 480, so packets numbered up to 160 are early.
    const bool early = s.packet <= traffic.size() / 3;
    if (s.sender == "127.0.0.7" || (early && s.sender != "127.0.0.8"))
      hostA.push_back(&s);
    else
      hostB.push_back(&s);
  }
  const auto runA = RunOver(hostA, "a.pcap");
  const auto runB = RunOver(hostB, "b.pcap");
  const auto runUnion = RunOver(all, "all.pcap");

  TFleetMerge merge;
  // The count runs on across both hosts, so no two documents get the same file name in the merge.
  std::size_t documents = 0;
  // Host B first: the merge goes by the reports' times, not by their order.
  for (TFleetRun* host : {runB.get(), runA.get()}) {
    // The braces build a vector of one string, so a fleet document passes through the same loop as
    // the several check documents of a host.
    const std::vector<std::string> texts = GetParam() == Written::CheckDocuments
                                               ? CheckDocuments(*host)
                                               : std::vector{FleetJsonReportText(host->Report(), "1.1.2")};
    for (const std::string& text : texts)
      merge.Add(ReadReportDocument(text), "host" + std::to_string(++documents) + ".json");
  }
  const TFleetReport& merged = merge.Report();

  const TFleetReport& expected = runUnion->Report();
  // The loop below reads both lists with one index, so a merge that dropped or doubled an exporter
  // has to stop the test here.
  ASSERT_EQ(merged.Exporters.size(), expected.Exporters.size());
  for (std::size_t i = 0; i < expected.Exporters.size(); ++i) {
    SCOPED_TRACE(expected.Exporters[i].Address);
    // The same worst-first order, from the same verdicts.
    EXPECT_EQ(merged.Exporters[i].Address, expected.Exporters[i].Address);
    ExpectSameReport(*merged.Exporters[i].Model, *expected.Exporters[i].Model);
  }
  EXPECT_EQ(merged.LevelCounts, expected.LevelCounts);
  EXPECT_EQ(merged.Source.Datagrams, expected.Source.Datagrams);
  EXPECT_EQ(DateTimeToUnixMs(merged.Start), DateTimeToUnixMs(expected.Start));
  EXPECT_EQ(DateTimeToUnixMs(merged.End), DateTimeToUnixMs(expected.End));
  // These minimums keep the equalities above from holding trivially: the traffic must really
  // produce unusable exporters and ones with losses, not just good verdicts that would agree
  // anyway.
  EXPECT_GE(merged.Count(TVerdictLevel::NotUsable), 3u);
  EXPECT_GE(merged.Count(TVerdictLevel::UsableWithLosses), 2u);
}

INSTANTIATE_TEST_SUITE_P(ReportMerge, TwoHosts,
                         ::testing::Values(Written::CheckDocuments, Written::FleetDocument),
                         [](const auto& info) {
                           // The returned text becomes part of the test's name, where GoogleTest
                           // accepts only letters, digits and underscores and wants each name to
                           // be unique.
                           return info.param == Written::CheckDocuments ? "FromCheckDocuments"
                                                                        : "FromFleetDocuments";
                         });

TEST(ReportMerge, OneDocumentMergedAloneComesBackUnchanged) {
  const std::vector<Sent> traffic = Traffic({{"sequence-reset", "192.0.2.1"}, {"qinq", "192.0.2.2"}}, 40);
  std::vector<const Sent*> all;
  for (const Sent& s : traffic) all.push_back(&s);
  const auto run = RunOver(all, "one.pcap");

  // Only the first exporter's document is used, which is why a single exporter is expected below
  // although the run saw two senders.
  const std::string check = JsonReportText(run->RunAt(0).Report());
  TFleetMerge one;
  one.Add(ReadReportDocument(check), "one.json");
  const TFleetReport& merged = one.Report();
  ASSERT_EQ(merged.Exporters.size(), 1u);
  EXPECT_EQ(merged.Exporters[0].Address, "192.0.2.1");
  // Comparing the written text covers each member the document holds, including those
  // ExpectSameReport leaves out.
  EXPECT_EQ(JsonReportText(*merged.Exporters[0].Model), check);

  // The version is written into the document, so the same one must be passed here and when the
  // merged report is written, or the two texts would differ for that alone.
  const std::string fleet = FleetJsonReportText(run->Report(), ReportProgramVersion());
  TFleetMerge all_;
  all_.Add(ReadReportDocument(fleet), "fleet.json");
  EXPECT_EQ(FleetJsonReportText(all_.Report(), ReportProgramVersion()), fleet);
}

TEST(ReportMerge, ExportersBeyondTheBoundAreTheLatestToSendWhateverTheOrderOfTheFiles) {
  // Two hosts with a full fleet each, none in common: one run over both judges the exporters of the
  // host whose traffic came first, and so must the merge, given the files in either order.
  auto host = [](const char* prefix, TDateTime start) {
    TReportDocument d;
    d.Fleet = true;
    d.Start = start;
    d.End = start + 1.0 / 24;
    for (std::size_t i = 0; i < kMaxFleetExporters; ++i) {
      TReadExporter e;
      e.Address = prefix + std::to_string(i / 256) + "." + std::to_string(i % 256);
      // A day has 86400000 milliseconds, so exporter i starts i ms after the host does. No two
      // exporters of a host start together, and the whole early host starts before the late one,
      // which begins a day later.
      e.Model.Start = start + static_cast<double>(i) / 86400000;
      e.Model.End = d.End;
      // With one datagram per exporter, the datagrams of the exporters left out must equal their
      // number, which is checked at the end.
      e.Model.Source.Datagrams = 1;
      d.Exporters.push_back(std::move(e));
    }
    return d;
  };
  for (const bool earlyFirst : {true, false}) {
    SCOPED_TRACE(earlyFirst ? "early file first" : "late file first");
    TFleetMerge merge;
    // Both documents are built anew in each round because Add is given them by move.
    TReportDocument early = host("10.1.", 46000), late = host("10.2.", 46001);
    if (earlyFirst) {
      merge.Add(std::move(early), "early.json");
      merge.Add(std::move(late), "late.json");
    } else {
      merge.Add(std::move(late), "late.json");
      merge.Add(std::move(early), "early.json");
    }
    const TFleetReport& merged = merge.Report();
    // The size must be asserted first, since all_of is true for an empty list and would pass
    // without a single exporter.
    ASSERT_EQ(merged.Exporters.size(), kMaxFleetExporters);
    EXPECT_TRUE(std::all_of(merged.Exporters.begin(), merged.Exporters.end(),
                            [](const TFleetExporter& e) { return e.Address.starts_with("10.1."); }));
    // The late host is counted here in full: none of its exporters is kept, and none vanishes
    // without being counted.
    EXPECT_EQ(merged.OtherExporters, kMaxFleetExporters);
    EXPECT_EQ(merged.OtherExportersDatagrams, kMaxFleetExporters);
  }
}

TEST(ReportMerge, ReportsOfDifferentPortsAreToldAsSuchNotAsTheFirstOnesPort) {
  // The same exporter on hosts listening on different ports: the sum went to all of them.
  auto host = [](std::uint16_t port, TDateTime start) {
    TReportDocument d;
    d.Fleet = true;
    d.Start = start;
    d.Source.SourceKind = TCheckSource::Kind::Capture;
    d.Source.Port = port;
    d.Source.Datagrams = 10;
    TReadExporter e;
    e.Address = "192.0.2.1";
    // The exporter's own source is a copy of the document's, so the port has to be merged in two
    // places, for the fleet and for the exporter.
    e.Model.Source = d.Source;
    e.Model.Start = start;
    d.Exporters.push_back(std::move(e));
    return d;
  };
  TFleetMerge merge;
  merge.Add(host(6343, 46000), "a.json");
  merge.Add(host(16343, 46001), "b.json");
  // Port 6343 comes a second time, and the expected text still names it once: 6343, 16343, 6343
  // gives "ports 6343, 16343".
  merge.Add(host(6343, 46002), "c.json");
  const TFleetReport& merged = merge.Report();
  ASSERT_EQ(merged.Exporters.size(), 1u);
  for (const TCheckSource* source : {&merged.Source, &merged.Exporters[0].Model->Source}) {
    EXPECT_EQ(PortText(*source), "ports 6343, 16343");
    std::ostringstream text;
    WriteSourceLines(text, *source);
    EXPECT_NE(text.str().find("(UDP to ports 6343, 16343)"), std::string::npos) << text.str();
  }

  // Merged once more, as read back from its JSON, with a report of a third port.
  TFleetMerge again;
  // The list of ports has to survive being written to JSON and read back, as the second merge
  // knows the first two ports only from that document.
  again.Add(ReadReportDocument(FleetJsonReportText(merged, ReportProgramVersion())), "ab.json");
  again.Add(host(2055, 46003), "d.json");
  // Each Report() makes the report anew: its members are read from one of them.
  const TFleetReport& mergedAgain = again.Report();
  // 2055 stands last although it is the smallest, so the ports are not sorted by number; the added
  // one follows those already listed.
  EXPECT_EQ(PortText(mergedAgain.Exporters[0].Model->Source), "ports 6343, 16343, 2055");
  // Merging a merged report must leave one note on the ports, not stack a second beside the one
  // that was read back.
  EXPECT_EQ(std::count_if(mergedAgain.Source.Notes.begin(), mergedAgain.Source.Notes.end(),
                          [](const std::string& note) { return note.starts_with(kMergedPortsNote); }),
            1);

  // Reports of one port keep it.
  TFleetMerge same;
  same.Add(host(16343, 46000), "a.json");
  same.Add(host(16343, 46001), "b.json");
  // When the ports agree, the number itself stays in Port and the text is singular, without a
  // list.
  EXPECT_EQ(same.Report().Source.Port, 16343);
  EXPECT_EQ(PortText(same.Report().Exporters[0].Model->Source), "port 16343");
}

TEST(ReportMerge, DatagramsLiveRunsLostBeforeCheckingAreAddedAndKeepTheVerdictFromCompatible) {
  // Two hosts' live runs of a compatible exporter, each of which lost datagrams in a full buffer.
  const std::vector<Sent> traffic = Traffic({{"compatible", "192.0.2.1"}}, 20);
  auto host = [&](std::size_t from, std::size_t to, std::uint64_t lost) {
    std::vector<const Sent*> part;
    // The range is half open, so host(0, 10) and host(10, 20) share no datagram and together cover
    // all 20.
    for (std::size_t i = from; i < to; ++i) part.push_back(&traffic[i]);
    auto run = RunOver(part, "");
    // RunOver has marked the source as a capture and has already made a report. Replacing the
    // source drops those capture details, and the loss set below reaches the document because
    // Report() is called again afterwards.
    run->Source() = TCheckSource{};
    run->Source().SourceKind = TCheckSource::Kind::Live;
    run->Source().LostBeforeChecking = lost;
    return ReadReportDocument(FleetJsonReportText(run->Report(), ReportProgramVersion()));
  };
  TReportDocument first = host(0, 10, 2);
  ASSERT_EQ(first.Exporters.size(), 1u);
  EXPECT_EQ(first.Exporters[0].Model.Source.LostBeforeChecking, 2u);
  // The traffic itself is compatible, so it is the loss alone that keeps the verdict at
  // incomplete, already before anything is merged.
  EXPECT_EQ(first.Exporters[0].Model.Verdict.Level, TVerdictLevel::Incomplete);
  TFleetMerge merge;
  merge.Add(std::move(first), "a.json");
  merge.Add(host(10, 20, 3), "b.json");
  const TReportModel& merged = *merge.Report().Exporters.at(0).Model;
  // The losses of the two hosts add up: 2 + 3 = 5, the number the verdict text must name as well.
  EXPECT_EQ(merged.Source.LostBeforeChecking, 5u);
  EXPECT_EQ(merged.Verdict.Level, TVerdictLevel::Incomplete);
  EXPECT_TRUE(
      merged.Verdict.Text.starts_with("incomplete: 5 datagrams arrived but were lost in a full buffer"))
      << merged.Verdict.Text;
}

TEST(ReportMerge, ValuesBeyondTheBoundOfACauseJoinItsOtherValues) {
  // Two hosts saw 40 IP protocols each, 8 of them on both: 64 of the 72 distinct ones are kept, the
  // other 8 join one "other values" finding, as a single run seeing all of them would keep them.
  auto model = [](std::uint64_t firstProtocol) {
    TReportModel m;
    m.Source.Datagrams = 40;
    // model(100) covers protocols 100 to 139 and model(132) covers 132 to 171. They share 132 to
    // 139, which is 8, so the union has 40 + 40 - 8 = 72.
    for (std::uint64_t p = firstProtocol; p < firstProtocol + 40; ++p) {
      TFindingEntry e;
      e.Cause = TFindingCause::IpProtocol;
      e.Key = p;
      e.Count = 2;
      // The time depends on the protocol alone, p seconds into the day, so a shared protocol has
      // the same first sighting in both models and different protocols never tie.
      e.FirstSeen = 46000 + static_cast<double>(p) / 86400;
      m.Findings.push_back(DescribeFinding(e));
    }
    return m;
  };
  TReportModel merged = model(100);
  // The merge works in place on its first argument and adds up the figures; DeriveFromFigures then
  // has to run before the findings are read, so that what follows from the figures matches the new
  // sums.
  MergeReportFigures(merged, model(132));
  merged.DeriveFromFigures();
  std::uint64_t total = 0, kept = 0, other = 0;
  // The two tallies count different things: an ordinary finding adds 1 to kept, whatever its
  // count, while the "other values" finding adds its whole count to other.
  for (const TFinding& f : merged.Findings) {
    total += f.Count;
    (f.OtherValues ? other : kept) += f.OtherValues ? f.Count : 1;
  }
  // Nothing may be lost by the bound: 2 models with 40 protocols, each counted twice, make 160.
  EXPECT_EQ(total, 160u);
  EXPECT_EQ(kept, TFindingsCollector::kMaxValuesPerCause);
  // The 8 values over the bound bring 2 each, 16 in all. A shared protocol has a count of 4 after
  // the merge, so 16 also means that none of the shared ones was pushed out.
  EXPECT_EQ(other, 8u * 2);
  EXPECT_EQ(merged.Findings.size(), TFindingsCollector::kMaxValuesPerCause + 1);
}

TEST(ReportMerge, FiguresNear2To64AreHeldThereAndNeverWrapToLess) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  auto model = [](std::uint64_t n) {
    TReportModel m;
    m.Source.Datagrams = n;
    m.Source.Packets = n;
    m.Packets.Sampled = n;
    // Half of 2^64 - 6 is 2^63 - 3, and two of those make 2^64 - 6 again, so each of these three
    // fields stays just below the limit when merged, while Showable() is still expected at kMax.
    m.Packets.Shown = m.Packets.Unknown = m.Packets.ToFlows = n / 2;
    m.Undecodable = n;
    m.Senders = {{"192.0.2.1", n}};
    m.Health.Agents.push_back({.Agent = "192.0.2.1", .Datagrams = n, .Lost = n});
    TTimelineBucket b;
    b.Datagrams = n;
    // Both models use the same start and a width of one second, so their buckets fall on each
    // other and the counts are added in one bucket.
    m.Timeline.AddBucket(1768471200000, 1, b);
    return m;
  };
  // Plain addition would wrap: twice 2^64 - 6 leaves 2^64 - 12, which is less than either report
  // had. Holding the sum at kMax keeps a merge from ever showing fewer than its parts.
  TReportModel merged = model(kMax - 5);
  MergeReportFigures(merged, model(kMax - 5));
  EXPECT_EQ(merged.Source.Datagrams, kMax);
  EXPECT_EQ(merged.Source.Packets, kMax);
  EXPECT_EQ(merged.Packets.Sampled, kMax);
  EXPECT_EQ(merged.Packets.Showable(), kMax);
  EXPECT_EQ(merged.Undecodable, kMax);
  EXPECT_EQ(merged.Senders.at(0).Count, kMax);
  EXPECT_EQ(merged.Health.Agents.at(0).Datagrams, kMax);
  EXPECT_EQ(merged.Health.Agents.at(0).Lost, kMax);
  EXPECT_EQ(merged.Timeline.Buckets().at(0).Datagrams, kMax);
}

/// A valid check document with one member replaced (a JSON pointer) by a value.
std::string DocumentWith(const std::string& pointer, const nlohmann::json& value) {
  TReportModel m;
  m.Source.Datagrams = 1;
  nlohmann::json j = nlohmann::json::parse(JsonReportText(m));
  // A discarded value asks for removal instead of replacement: for "/health/agents" the parent
  // "/health" is looked up and its key "agents" erased. The parent must exist, as at() throws
  // otherwise.
  if (value.is_discarded())
    j.at(nlohmann::json::json_pointer(pointer).parent_pointer())
        .erase(nlohmann::json::json_pointer(pointer).back());
  else
    j[nlohmann::json::json_pointer(pointer)] = value;
  return j.dump();
}

TEST(ReportMerge, DocumentsThatAreNotReportsOfThisVersionAreRefusedWithTheReason) {
  // This is a marker for DocumentWith, not JSON null: null would leave the member in place with an
  // empty value, which is a different case from a missing member.
  const nlohmann::json removed = nlohmann::json::value_t::discarded;
  // Each message is only a fragment to be found in the error. Where the JSON parser supplies the
  // rest, the fragment ends after the prefix, so the parser's own wording is not fixed here.
  const struct {
    const char* what;
    std::string text;
    std::string message;
  } cases[] = {
      {"an empty file", "", "malformed JSON: "},
      {"cut short", DocumentWith("/format", "dravik-check-report").substr(0, 200), "malformed JSON: "},
      {"a JSON array", "[1, 2]", "not a Dravik report: a JSON array without a \"format\" member"},
      {"another program's object", R"({"flows": []})", "not a Dravik report: a JSON object without"},
      {"a report written before formats were named", DocumentWith("/format", removed),
       "without a \"format\" member"},
      {"another format", DocumentWith("/format", "ipfix-summary"),
       "not a Dravik report: its format is \"ipfix-summary\""},
      {"a newer format version", DocumentWith("/format_version", 2),
       std::string("format version 2, written by Dravik ") + ReportProgramVersion() + "; this Dravik " +
           ReportProgramVersion() + " reads format version 1"},
      {"a format version that is no number", DocumentWith("/format_version", "1"), "format version \"1\""},
      {"a counter that is a text", DocumentWith("/counters/ok3", "many"),
       "counters.ok3 is not a whole number: \"many\""},
      {"a counter beyond 32 bits", DocumentWith("/counters/fail2", 5000000000LL),
       "counters.fail2 is out of range"},
      {"a missing member", DocumentWith("/health/agents", removed), "has no \"health.agents\" member"},
      {"a cause this program does not know", DocumentWith("/findings", R"([{"cause": "x"}])"_json),
       "findings[0].cause is no cause this Dravik knows: \"x\""},
      {"listen --by-exporter --json that never wrote its final report",
       FleetLiveJsonLine({}, {1, 7, 0, false, ""}) + FleetLiveJsonLine({}, {2, 7, 0, false, ""}),
       "its last line is a progress line of listen --json, not its final report"},
      {"listen --json of one exporter that never wrote its final report",
       JsonReportLine(TReportModel(), {1, 7, 0, false, ""}) +
           JsonReportLine(TReportModel(), {2, 7, 0, false, ""}),
       "its last line is a progress line of listen --json, not its final report"},
      {"JSON Lines whose last line is cut", DocumentWith("/format", "dravik-check-report") + "\n{\"format\":",
       "malformed JSON Lines: the last line is not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      // The result is dropped because only the exception matters. If none comes, the failure is
      // recorded and the loop goes on, so one run shows all documents that were wrongly accepted.
      ReadReportDocument(c.text);
      ADD_FAILURE() << "read without complaint";
    } catch (const TReportDocumentError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
      // The reason must fit on one line even when it quotes the document or the parser.
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
}

TEST(ReportMerge, ATimelineOfDamagedTimesIsReadWithItsCountsAndFarTimesClamped) {
  // Times at the ends of the 64-bit range and widths near 2^64: read without overflow (the sanitizer
  // build traps one), every count kept.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // In the first case the start is 1000 ms below the maximum, so adding even one bucket of 2^40
  // seconds would overflow. In the other two the width in seconds does not fit a signed 64-bit
  // number, before any conversion to milliseconds.
  const std::pair<std::int64_t, std::uint64_t> cases[] = {
      {kMax - 1000, std::uint64_t{1} << 40},
      {std::numeric_limits<std::int64_t>::min(), std::uint64_t{1} << 63},
      {kMax, std::numeric_limits<std::uint64_t>::max()}};
  for (const auto& [start, seconds] : cases) {
    SCOPED_TRACE(start);
    nlohmann::json doc = nlohmann::json::parse(DocumentWith("/senders", R"([{"address": "192.0.2.9",
                                                                             "datagrams": 1}])"_json));
    // The buckets hold 1, 2 and 4 datagrams, so losing or doubling any of them gives a sum other
    // than 7. Only the last one has a flow, which makes the flow sum 1.
    doc["timeline"] = {
        {"start_unix_ms", start}, {"bucket_seconds", seconds}, {"buckets", {{1, 0}, {2, 0}, {4, 1}}}};
    const TReportDocument d = ReadReportDocument(doc.dump());
    ASSERT_EQ(d.Exporters.size(), 1u);
    const TTimeline& t = d.Exporters[0].Model.Timeline;
    std::uint64_t datagrams = 0, flows = 0;
    for (const TTimelineBucket& b : t.Buckets()) datagrams += b.Datagrams, flows += b.Flows;
    EXPECT_EQ(datagrams, 7u);
    EXPECT_EQ(flows, 1u);
    // 2^51 ms is about 71,000 years on either side of 1970, far beyond real traffic and still far
    // from the ends of the 64-bit range.
    EXPECT_LE(std::abs(t.StartUnixMs()), std::int64_t{1} << 51);
  }
}

TEST(ReportMerge, JsonLinesAreReadByTheirLastLine) {
  TReportModel first, last;
  first.Source.Datagrams = 1;
  first.Senders = {{"192.0.2.9", 1}};
  last.Source.Datagrams = 7;
  last.Senders = {{"192.0.2.9", 7}};
  // The fourth value, true, makes the last line a final report; lines with false there are refused
  // as progress lines in the test of refused documents.
  const std::string lines = JsonReportLine(first, {}) + JsonReportLine(last, {1, 7, 0, true, "duration"});
  const TReportDocument d = ReadReportDocument(lines);
  ASSERT_EQ(d.Exporters.size(), 1u);
  EXPECT_EQ(d.Exporters[0].Address, "192.0.2.9");
  // 7 is the last line's figure alone: adding the lines up would give 8, and reading the first
  // would give 1.
  EXPECT_EQ(d.Source.Datagrams, 7u);
}

}  // namespace
}  // namespace dravik::test
