// dravik-cli send over real loopback UDP into the checker: every profile gives the counters its
// description promises, a capture sent live gives the counters `check` gives for the file, bad
// input ends with one line and status 2, and the pacer never outruns its rate.

#include <gtest/gtest.h>
#include <pcap/dlt.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "checker/sfdecode.h"
#include "checkrun/CheckRun.h"
#include "cli/CommandLine.h"
#include "cli/Pacer.h"
#include "cli/SendCommand.h"
#include "collect/Tally.h"
#include "fleet/FleetRun.h"
#include "reception/UdpSocket.h"
#include "report/ReportModel.h"
#include "sflowgen/Profiles.h"
#include "testsupport/CaptureBuilder.h"
#include "testsupport/Files.h"
#include "testsupport/UdpLoopback.h"

namespace dravik::cli {
namespace {

namespace fs = std::filesystem;

/// The rule table as `check` prints it: samples, flows, then ok and failed per rule.
struct Table {
  std::int32_t samples = 0, flows = 0;
  std::array<std::int32_t, 8> ok{}, failed{};
  bool operator==(const Table&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Table& t) {
  os << "samples " << t.samples << ", flows " << t.flows << ";";
  for (int r = 0; r < 8; ++r) os << " (" << r + 1 << ") " << t.ok[r] << "/" << t.failed[r];
  return os;
}

Table TableOf(const TRuleCounters& c) {
  Table t;
  t.samples = c.allsamples;
  t.flows = c.allflows;
  for (int r = 1; r <= 8; ++r) {
    t.ok[r - 1] = c.Ok(r);
    t.failed[r - 1] = c.Failed(r);
  }
  return t;
}

struct LiveRun {
  int status = -1;
  std::string out, err;
  std::uint64_t received = 0;
  Table table;
  std::vector<std::string> senders;
  TReportModel report;
};

/// Runs send in a thread towards a socket of this test, checks every datagram that arrives, and
/// stops once `expected` datagrams arrived (or after 30 s, which only a lost datagram can cause).
LiveRun SendAndCheck(SendOptions options, std::uint64_t expected,
                     const std::string& bindAddress = "127.0.0.1") {
  reception::UdpSocket socket;
  socket.Open(bindAddress, 0);
  const std::string host = bindAddress.find(':') != std::string::npos ? "[" + bindAddress + "]" : bindAddress;
  options.to = host + ":" + std::to_string(socket.LocalPort());
  std::atomic<bool> stop{false};
  options.stop = &stop;

  LiveRun run;
  std::ostringstream out, err;
  std::thread sender([&] { run.status = RunSend(options, out, err); });
  TCheckRun check(nullptr, FixedTimeFormatter(), false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (run.received < expected && std::chrono::steady_clock::now() < deadline) {
    pollfd p{socket.Fd(), POLLIN, 0};
    ::poll(&p, 1, 50);
    socket.ReceiveBatch();
    for (const auto& d : socket.Delivered()) {
      check.Check(d.data, d.size, d.sender);
      ++run.received;
    }
  }
  stop = true;
  sender.join();
  run.out = out.str();
  run.err = err.str();
  run.report = check.Report();
  run.table = TableOf(check.Counters());
  for (const TSenderCount& s : check.Checker().IPs()) run.senders.push_back(s.Address);
  return run;
}

struct FleetLiveRun {
  int status = -1;
  std::string out, err;
  std::uint64_t received = 0;
  std::unique_ptr<TFleetRun> fleet;
};

/// Runs send in a thread towards a socket of this test and checks every datagram that arrives in a
/// fleet run, one exporter per sender address, until `expected` datagrams arrived (or 30 s passed).
FleetLiveRun SendToFleet(SendOptions options, std::uint64_t expected) {
  reception::UdpSocket socket;
  socket.Open("127.0.0.1", 0);
  options.to = "127.0.0.1:" + std::to_string(socket.LocalPort());
  std::atomic<bool> stop{false};
  options.stop = &stop;

  FleetLiveRun run;
  TFleetRun::Options fleetOptions;
  fleetOptions.Formatter = FixedTimeFormatter();
  run.fleet = std::make_unique<TFleetRun>(fleetOptions);
  std::ostringstream out, err;
  std::thread sender([&] { run.status = RunSend(options, out, err); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (run.received < expected && std::chrono::steady_clock::now() < deadline) {
    pollfd p{socket.Fd(), POLLIN, 0};
    ::poll(&p, 1, 50);
    socket.ReceiveBatch();
    for (const auto& d : socket.Delivered()) {
      run.fleet->Check(d.data, d.size, d.sender);
      ++run.received;
    }
  }
  stop = true;
  sender.join();
  run.out = out.str();
  run.err = err.str();
  run.fleet->Report();
  return run;
}

/// What each profile gives for 40 datagrams of 5 flow samples (200 samples): the counters behind
/// the promise that --list-profiles makes for it.
Table Expected(const std::string& profile) {
  Table t;
  auto datagrams = [&t](std::int32_t ok1, std::int32_t ok2, std::int32_t ok3) {
    t.ok[0] = ok1, t.failed[0] = 40 - ok1;
    t.ok[1] = ok2, t.failed[1] = ok1 - ok2;
    t.ok[2] = ok3, t.failed[2] = ok2 - ok3;
  };
  auto samples = [&t](std::int32_t all, std::int32_t ok4, std::int32_t ok5) {
    t.samples = all;
    t.ok[3] = ok4, t.failed[3] = all - ok4;
    t.ok[4] = ok5, t.failed[4] = ok4 - ok5;
  };
  auto flows = [&t](std::int32_t all, std::int32_t ok6, std::int32_t ok7, std::int32_t ok8) {
    t.flows = all;
    t.ok[5] = ok6, t.failed[5] = all - ok6;
    t.ok[6] = ok7, t.failed[6] = ok6 - ok7;
    t.ok[7] = ok8, t.failed[7] = ok7 - ok8;
  };
  datagrams(40, 40, 40);
  samples(200, 200, 200);
  flows(200, 200, 200, 200);
  if (profile == "with-counters") samples(208, 200, 200);  // a counter sample in every 5th datagram
  if (profile == "extended-records") flows(400, 200, 200, 200);
  if (profile == "no-raw-header") flows(200, 0, 0, 0);
  if (profile == "ipv6-agent") datagrams(40, 40, 0), samples(0, 0, 0), flows(0, 0, 0, 0);
  if (profile == "ipv6-traffic" || profile == "qinq") flows(200, 200, 100, 100);
  if (profile == "vlan-source") samples(200, 200, 0), flows(0, 0, 0, 0);
  // The first sample of each of the 5 sources after the restart went back; the next rise again.
  if (profile == "sequence-reset") samples(200, 200, 195), flows(195, 195, 195, 195);
  if (profile == "two-agents") datagrams(40, 20, 20), samples(100, 100, 100), flows(100, 100, 100, 100);
  if (profile == "netflow") datagrams(0, 0, 0), samples(0, 0, 0), flows(0, 0, 0, 0);
  if (profile == "mixed") samples(208, 200, 200), flows(200, 200, 175, 150);
  return t;
}

/// The verdict, its figure in sampled packets (counted by hand from what the profile sends) and the
/// causes (rule, cause, a part of the named value) the findings give for each profile: what the
/// first words of its --list-profiles line promise.
struct Promise {
  TVerdictLevel verdict = TVerdictLevel::Compatible;
  std::string figure = "200 of 200 sampled packets Veltrix shows become flows (100%)";
  std::vector<std::tuple<int, TFindingCause, std::string>> causes;
};

Promise Promised(const std::string& profile) {
  using C = TFindingCause;
  const auto forFlows = TVerdictLevel::CompatibleForFlows;
  const auto usable = TVerdictLevel::UsableWithLosses;
  const auto none = TVerdictLevel::NotUsable;
  const std::string all = "200 of 200 sampled packets Veltrix shows become flows (100%)";
  const std::string half =
      "100 of 200 sampled packets Veltrix shows become flows (50%); 100 lost through the exporter";
  const std::string nothing =
      "0 of 200 sampled packets Veltrix shows become flows (0%); 200 lost through the exporter";
  static const std::map<std::string, Promise> promises{
      {"compatible", {}},
      {"with-counters", {forFlows, all, {{4, C::CounterSample, "counter sample"}}}},
      {"expanded", {}},
      {"extended-records", {forFlows, all, {{6, C::RecordBesideRawHeader, "extended switch"}}}},
      {"no-raw-header", {none, nothing, {{6, C::RecordWithoutRawHeader, "IPv4 data"}}}},
      {"ipv6-agent", {none, nothing, {{3, C::AgentIPv6, "2001:db8::1"}}}},
      {"ipv6-traffic",
       {forFlows,
        "100 of 100 sampled packets Veltrix shows become flows (100%); 100 are traffic Veltrix does not show",
        {{7, C::EtherType, "86DD"}}}},
      {"qinq", {usable, half, {{7, C::EtherType, "88A8"}}}},
      {"vlan-source", {none, nothing, {{5, C::SourceIdType, "VLAN"}}}},
      // One cause per sampling source (ifIndex 1 to 5), each of which went back once.
      {"sequence-reset",
       {usable,
        "195 of 200 sampled packets Veltrix shows become flows (97%); 5 lost through the exporter",
        {{5, C::SequenceWentBack, ""},
         {5, C::SequenceWentBack, ""},
         {5, C::SequenceWentBack, ""},
         {5, C::SequenceWentBack, ""},
         {5, C::SequenceWentBack, ""}}}},
      {"two-agents", {usable, half, {{2, C::OtherSender, "127.0.0.2"}}}},
      {"netflow", {none, "no sampled packet could be read", {{1, C::NotSFlowVersion5, "NetFlow v9"}}}},
      // 1 in 8 frames IPv6 and 1 in 8 ICMP: 50 of the 200 are traffic Veltrix does not show.
      {"mixed",
       {forFlows,
        "150 of 150 sampled packets Veltrix shows become flows (100%); 50 are traffic Veltrix does not show",
        {{7, C::EtherType, "86DD"}, {8, C::IpProtocol, "protocol 1"}, {4, C::CounterSample, ""}}}},
  };
  return promises.at(profile);
}

class EveryProfile : public ::testing::TestWithParam<std::string> {};

TEST_P(EveryProfile, SentOverLoopbackGivesTheCountersItPromises) {
  SendOptions options;
  options.profile = GetParam();
  options.count = "40";
  options.rate = "4000";
  LiveRun run = SendAndCheck(options, 40);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.received, 40u);
  EXPECT_EQ(run.table, Expected(GetParam()));
  EXPECT_NE(run.out.find("Sent 40 datagrams"), std::string::npos) << run.out;
  const std::vector<std::string> oneSender{"127.0.0.1"};
  const std::vector<std::string> twoSenders{"127.0.0.1", "127.0.0.2"};
  EXPECT_EQ(run.senders, GetParam() == "two-agents" ? twoSenders : oneSender);

  const Promise promise = Promised(GetParam());
  EXPECT_EQ(run.report.Verdict.Level, promise.verdict) << run.report.Verdict.Text;
  EXPECT_NE(run.report.Verdict.Text.find(promise.figure), std::string::npos) << run.report.Verdict.Text;
  ASSERT_EQ(run.report.Findings.size(), promise.causes.size());
  for (std::size_t i = 0; i < promise.causes.size(); ++i) {
    const auto& [rule, cause, value] = promise.causes[i];
    const TFinding& f = run.report.Findings[i];
    EXPECT_EQ(f.Rule, rule);
    EXPECT_EQ(f.Cause, cause);
    EXPECT_NE(f.Value.find(value), std::string::npos) << f.Value;
    // Only a loss costs flows: harmless records and traffic Veltrix does not show never do.
    EXPECT_EQ(f.CostsFlows, promise.verdict == TVerdictLevel::UsableWithLosses ||
                                promise.verdict == TVerdictLevel::NotUsable)
        << f.Value;
  }
  // The promise as --list-profiles words it begins with the verdict's own words.
  const std::string expect(sflowgen::FindProfile(GetParam())->expect);
  const std::map<TVerdictLevel, std::string> lead{
      {TVerdictLevel::Compatible, "compatible: "},
      {TVerdictLevel::CompatibleForFlows, "compatible for flows: "},
      {TVerdictLevel::UsableWithLosses, "usable, with losses"},
      {TVerdictLevel::NotUsable, "not usable"}};
  EXPECT_EQ(expect.rfind(lead.at(promise.verdict), 0), 0u) << expect;
}

std::vector<std::string> ProfileNames() {
  std::vector<std::string> names;
  for (const auto& p : sflowgen::Profiles()) names.emplace_back(p.name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(Send, EveryProfile, ::testing::ValuesIn(ProfileNames()), [](const auto& info) {
  std::string name = info.param;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

// Six exporters, one per profile of the list: each arrives from its own loopback address with the
// counters, verdict and findings its profile promises when sent alone, which it can only do with
// sequence numbers of its own (shared ones would show every exporter losing datagrams).
TEST(SendFleet, EachExporterSendsFromItsOwnAddressWhatItsProfilePromises) {
  const std::vector<std::string> profiles{"ipv6-agent", "compatible", "vlan-source",
                                          "qinq",       "netflow",    "sequence-reset"};
  SendOptions options;
  options.exporters = "6";
  options.profile = "ipv6-agent,compatible,vlan-source,qinq,netflow,sequence-reset";
  options.count = "240";  // 40 each
  options.rate = "960";
  FleetLiveRun run = SendToFleet(options, 240);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.received, 240u);
  EXPECT_NE(run.out.find("Sent 240 datagrams"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" of 6 exporters (profiles ipv6-agent, compatible, vlan-source, qinq, netflow, "
                         "sequence-reset) to 127.0.0.1:"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(" from 127.0.0.1 to 127.0.0.6 in "), std::string::npos) << run.out;

  ASSERT_EQ(run.fleet->ExporterCount(), profiles.size());
  for (std::size_t k = 0; k < profiles.size(); ++k) {
    const std::string address = "127.0.0." + std::to_string(k + 1);
    SCOPED_TRACE(address + " " + profiles[k]);
    TCheckRun* exporter = run.fleet->RunOf(address);
    ASSERT_NE(exporter, nullptr);
    EXPECT_EQ(TableOf(exporter->Counters()), Expected(profiles[k]));
    const TReportModel& model = exporter->Report();
    const Promise promise = Promised(profiles[k]);
    EXPECT_EQ(model.Verdict.Level, promise.verdict) << model.Verdict.Text;
    EXPECT_NE(model.Verdict.Text.find(promise.figure), std::string::npos) << model.Verdict.Text;
    ASSERT_FALSE(model.Findings.empty() && !promise.causes.empty());
    if (!promise.causes.empty()) {
      EXPECT_EQ(model.Findings[0].Cause, std::get<1>(promise.causes[0]));
      EXPECT_NE(model.Findings[0].Value.find(std::get<2>(promise.causes[0])), std::string::npos);
    }
    // The agent address in the datagrams is the exporter's source address.
    if (profiles[k] == "compatible" || profiles[k] == "qinq" || profiles[k] == "vlan-source") {
      ASSERT_EQ(model.Health.Agents.size(), 1u);
      EXPECT_EQ(model.Health.Agents[0].Agent, address);
      EXPECT_EQ(model.Health.Agents[0].Lost, 0u);
    }
  }
}

// Past 254 exporters the addresses go on at 127.0.1.1; an exporter of the fleet sends only its
// own datagrams, and every one of them gets there.
TEST(SendFleet, MoreThan254ExportersGoOnAt127_0_1_1) {
  SendOptions options;
  options.exporters = "300";
  options.profile = "compatible";
  options.count = "1500";  // runs of 5 at 30,000/s: 5 each
  options.rate = "30000";
  FleetLiveRun run = SendToFleet(options, 1500);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(" from 127.0.0.1 to 127.0.1.46 in "), std::string::npos) << run.out;
  std::set<std::string> expected, arrived;
  for (int y = 1; y <= 254; ++y) expected.insert("127.0.0." + std::to_string(y));
  for (int y = 1; y <= 46; ++y) expected.insert("127.0.1." + std::to_string(y));
  ASSERT_EQ(run.fleet->ExporterCount(), 300u);
  for (std::size_t i = 0; i < run.fleet->ExporterCount(); ++i) {
    const std::string& address = run.fleet->AddressOf(i);
    arrived.insert(address);
    TCheckRun& exporter = run.fleet->RunAt(i);
    const TReportModel& model = exporter.Report();
    EXPECT_EQ(exporter.Counters().Ok(1), 5) << address;
    EXPECT_EQ(model.Verdict.Level, TVerdictLevel::Compatible) << address << ": " << model.Verdict.Text;
    ASSERT_EQ(model.Health.Agents.size(), 1u) << address;
    EXPECT_EQ(model.Health.Agents[0].Agent, address);
  }
  EXPECT_EQ(arrived, expected);
}

// A count shared among the exporters reaches each of them, however short the runs of the rate.
TEST(SendFleet, ASmallCountIsSharedEvenlyAmongTheExporters) {
  for (const auto& [count, each] : {std::pair{"10", 1}, std::pair{"30", 3}}) {
    SCOPED_TRACE(count);
    SendOptions options;
    options.exporters = "10";
    options.profile = "compatible";
    options.count = count;
    options.rate = "1000";  // runs of 5 datagrams per exporter
    FleetLiveRun run = SendToFleet(options, static_cast<std::size_t>(10 * each));
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.fleet->ExporterCount(), 10u);
    for (std::size_t i = 0; i < run.fleet->ExporterCount(); ++i)
      EXPECT_EQ(run.fleet->RunAt(i).Counters().Ok(1), each) << run.fleet->AddressOf(i);
  }
}

TEST(SendFleet, ListExportersSaysWhereEachExporterSendsFromWhatAndWithWhichAgent) {
  std::ostringstream out, err;
  ASSERT_EQ(
      RunCli({"send", "--exporters", "256", "--profile", "ipv6-agent,compatible,netflow", "--list-exporters"},
             out, err, {}, false),
      0)
      << err.str();
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 256u);
  EXPECT_EQ(lines[0], "127.0.0.1 ipv6-agent 2001:db8::1");
  EXPECT_EQ(lines[1], "127.0.0.2 compatible 127.0.0.2");
  EXPECT_EQ(lines[2], "127.0.0.3 netflow -");
  EXPECT_EQ(lines[3], "127.0.0.4 ipv6-agent 2001:db8::4");
  EXPECT_EQ(lines[253], "127.0.0.254 compatible 127.0.0.254");
  EXPECT_EQ(lines[254], "127.0.1.1 netflow -");
  EXPECT_EQ(lines[255], "127.0.1.2 ipv6-agent 2001:db8::100");

  // Without a list, every profile but two-agents in turn.
  std::ostringstream all;
  ASSERT_EQ(RunCli({"send", "--exporters", "20", "--list-exporters"}, all, err, {}, false), 0);
  std::string expected;
  std::size_t k = 0;
  for (const auto& p : sflowgen::Profiles()) {
    if (p.name == "two-agents") continue;
    expected += " " + std::string(p.name) + " ";
    ++k;
  }
  std::string seen;
  std::istringstream listed(all.str());
  for (std::string address, profile, agent;
       listed >> address >> profile >> agent && seen.size() < expected.size();)
    seen += " " + profile + " ";
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(k, sflowgen::Profiles().size() - 1);
}

TEST(SendCommand, ListProfilesShowsEveryProfileWithWhatItSendsAndWhatACheckReports) {
  std::ostringstream out, err;
  EXPECT_EQ(RunCli({"send", "--list-profiles"}, out, err, {}, false), 0);
  const std::string text = out.str();
  for (const auto& p : sflowgen::Profiles()) {
    EXPECT_NE(text.find("\n  " + std::string(p.name) + "\n      sends:   " + std::string(p.does) +
                        "\n      reports: " + std::string(p.expect) + "\n"),
              std::string::npos)
        << p.name;
  }
  EXPECT_EQ(err.str(), "");
}

TEST(SendCommand, SendsToAnIpv6Destination) {
  SendOptions options;
  options.count = "10";
  options.rate = "2000";
  LiveRun run = SendAndCheck(options, 10, "::1");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.table.ok[7], 50);
  EXPECT_EQ(run.senders, std::vector<std::string>{"::1"});
}

TEST(SendCommand, AnAgentAddressGivenReplacesTheProfilesOne) {
  SendOptions options;
  options.count = "4";
  options.agent = "2001:db8::7";
  LiveRun run = SendAndCheck(options, 4);
  EXPECT_EQ(run.table.failed[2], 4) << "an IPv6 agent fails rule 3";
}

/// The rule table printed by `dravik-cli check` for a capture.
Table CheckTable(const std::string& capture) {
  std::ostringstream out, err;
  const fs::path dir = fs::temp_directory_path() / ("dravik-send-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  RunCli({"check", capture, "--output-dir", dir.string()}, out, err, {}, false);
  fs::remove_all(dir);
  Table t;
  const std::regex row(R"(^\((\d)\) [^:]*:?\s+(\d+)\s+(\d+)$)");
  const std::regex total(R"(^\s+(Samples|Flows):\s+(\d+)$)");
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, row)) {
      t.ok[std::stoi(m[1]) - 1] = std::stoi(m[2]);
      t.failed[std::stoi(m[1]) - 1] = std::stoi(m[3]);
    } else if (std::regex_match(line, m, total)) {
      (m[1] == "Samples" ? t.samples : t.flows) = std::stoi(m[2]);
    }
  }
  return t;
}

TEST(SendCommand, ACaptureSentLiveGivesTheCountersCheckGivesForTheFile) {
  const fs::path dir = fs::path(DRAVIK_SHARED_TESTDATA) / "exporter-captures";
  if (!fs::exists(dir)) GTEST_SKIP() << "no shared exporter captures at " << dir;
  for (const char* name : {"pmacct-v4-rate1.pcap", "ovs-dummy-rate1.pcap"}) {
    SCOPED_TRACE(name);
    const std::string capture = (dir / name).string();
    const Table fromFile = CheckTable(capture);
    ASSERT_GT(fromFile.ok[0], 0) << "check read no datagram";
    SendOptions options;
    options.fromCapture = capture;
    options.rate = "5000";
    LiveRun run = SendAndCheck(options, static_cast<std::uint64_t>(fromFile.ok[0] + fromFile.failed[0]));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.table, fromFile);
  }
}

TEST(SendCommand, PacketsOfACaptureThatAreNotDatagramsToThePortAreCountedAsSkipped) {
  using namespace dravik::test;
  TempFolder dir;
  const std::string capture = (dir.Path() / "mixed.pcap").string();
  {
    PcapFileWriter w(capture, DLT_EN10MB);
    const auto datagram = EncodeDatagram(RealisticDatagram(1));
    w.Write(1'000'000,
            WithEthernet(0x0800, UdpOverIPv4({192, 0, 2, 1}, {192, 0, 2, 2}, 5000, 6343, datagram)));
    w.Write(2'000'000, WithEthernet(0x0806, decltype(datagram)(28, 0)));  // ARP
    w.Write(3'000'000, WithEthernet(0x0800, UdpOverIPv4({192, 0, 2, 1}, {192, 0, 2, 2}, 5000, 53, datagram)));
    // To the port, but what a listener drops: told as such, not as packets to another port.
    w.Write(4'000'000, WithEthernet(0x0800, UdpOverIPv4({192, 0, 2, 1}, {192, 0, 2, 2}, 5000, 6343, {})));
    w.Write(5'000'000,
            WithEthernet(0x0800, UdpOverIPv4({192, 0, 2, 1}, {192, 0, 2, 2}, 5000, 6343, Bytes(9000, 0))));
    w.Close();
  }
  UdpPortHolder listener("127.0.0.1");
  const std::string to = "127.0.0.1:" + std::to_string(listener.Port());
  std::ostringstream out, err;
  EXPECT_EQ(RunCli({"send", "--to", to, "--from-capture", capture}, out, err, {}, false), 0) << err.str();
  EXPECT_NE(out.str().find("Sent 1 datagram "), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("Skipped 2 packets of the capture that are not UDP datagrams to port 6343.\n"),
            std::string::npos)
      << out.str();
  EXPECT_NE(
      out.str().find("Skipped 1 empty UDP datagram and 1 UDP datagram over 8192 bytes to port 6343 of the "
                     "capture, which a listener drops.\n"),
      std::string::npos)
      << out.str();

  // Nothing but such datagrams: the port is right, so it says why nothing went instead of naming
  // --capture-port.
  const std::string tooLong = (dir.Path() / "too-long.pcap").string();
  {
    PcapFileWriter w(tooLong, DLT_EN10MB);
    w.Write(1'000'000,
            WithEthernet(0x0800, UdpOverIPv4({192, 0, 2, 1}, {192, 0, 2, 2}, 5000, 6343, Bytes(9000, 0))));
    w.Close();
  }
  std::ostringstream out2, err2;
  EXPECT_EQ(RunCli({"send", "--to", to, "--from-capture", tooLong}, out2, err2, {}, false), 2);
  EXPECT_NE(
      err2.str().find("the capture's UDP datagrams to port 6343 are all empty or over 8192 bytes, which a "
                      "listener drops: nothing was sent"),
      std::string::npos)
      << err2.str();
  EXPECT_EQ(err2.str().find("--capture-port"), std::string::npos) << err2.str();
}

// A capture that breaks off is sent up to the break and says so: a last packet cut short (status 0,
// as check takes it), or a damaged record with more behind it, which is not sent (status 1).
TEST(SendCommand, ACaptureThatBreaksOffIsSentUpToTheBreakAndSaysSo) {
  using namespace dravik::test;
  const auto frame = WithEthernet(
      0x0800, UdpOverIPv4({192, 0, 2, 1}, {192, 0, 2, 2}, 5000, 6343, EncodeDatagram(RealisticDatagram(1))));
  const struct {
    const char* what;
    bool cutShort;
    int status;
    const char* says;
  } cases[] = {
      {"cut short at the end", true, 0, "The capture's last packet is cut short"},
      {"damaged in the middle", false, 1, "The capture is damaged after its last packet sent ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder dir;
    const std::string capture = (dir.Path() / "broken.pcap").string();
    {
      PcapFileWriter w(capture, DLT_EN10MB);
      w.Write(1'000'000, frame);
      w.Write(2'000'000, frame);
      w.Close();
    }
    std::string bytes = ReadBytes(capture);
    if (c.cutShort) {
      bytes.resize(bytes.size() - 10);
    } else {
      // The second record claims more bytes than any snapshot holds, with the third behind it.
      const std::size_t second = 24 + 16 + frame.size();
      const std::uint32_t huge = 0x7FFFFFF0;
      std::memcpy(&bytes[second + 8], &huge, 4);
      bytes += bytes.substr(24, 16 + frame.size());
    }
    WriteBytes(capture, bytes);
    UdpPortHolder listener("127.0.0.1");
    std::ostringstream out, err;
    EXPECT_EQ(
        RunCli({"send", "--to", "127.0.0.1:" + std::to_string(listener.Port()), "--from-capture", capture},
               out, err, {}, false),
        c.status)
        << out.str() << err.str();
    EXPECT_NE(out.str().find("Sent 1 datagram "), std::string::npos) << out.str();
    EXPECT_NE(out.str().find(c.says), std::string::npos) << out.str();
  }
}

TEST(SendCommand, NothingListeningIsReportedAsRefusedWithStatus1) {
  // Also a single datagram, and the last of a run, whose refusal no later send reports.
  struct Case {
    const char* address;
    const char* destination;
    const char* count;
    const char* sent;
  };
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1", "5", "Sent 5 datagrams"},
                        Case{"127.0.0.1", "127.0.0.1", "1", "Sent 1 datagram "},
                        Case{"::1", "[::1]", "1", "Sent 1 datagram "}}) {
    if (std::string(c.address) == "::1" && !test::HasIPv6Loopback()) continue;
    std::uint16_t port;
    {
      reception::UdpSocket probe;
      probe.Open(c.address, 0);
      port = probe.LocalPort();
    }
    const std::string to = std::string(c.destination) + ":" + std::to_string(port);
    std::ostringstream out, err;
    int status = RunCli({"send", "--to", to, "--count", c.count, "--rate", "1000"}, out, err, {}, false);
    EXPECT_EQ(status, 1) << to << " --count " << c.count << '\n' << out.str();
    EXPECT_NE(out.str().find(c.sent), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("nothing was listening on " + to), std::string::npos) << out.str();
  }
}

struct BadInput {
  std::vector<std::string> args;
  std::string message;
};

TEST(SendCommand, BadInputIsOneLineAndStatus2) {
  const fs::path notACapture =
      fs::temp_directory_path() / ("dravik-not-a-capture-" + std::to_string(::getpid()));
  std::ofstream(notACapture) << "this is text, not a capture\n";
  const std::vector<BadInput> cases{
      {{"--profile", "compatible"}, "--to needs a destination"},
      {{"--to", "no-such-host.invalid"}, "cannot find the host 'no-such-host.invalid'"},
      {{"--to", "127.0.0.1:0"}, "the port in --to must be a number from 1 to 65535, not '0'"},
      {{"--to", "127.0.0.1:65536"}, "not '65536'"},
      {{"--to", "127.0.0.1:"}, "not ''"},
      {{"--to", "[::1"}, "is not [IPv6 address]:PORT"},
      // The system says only "Invalid argument".
      {{"--to", "fe80::1"},
       "cannot send to [fe80::1]:6343: a link-local address needs its interface, e.g. "
       "fe80::1%eth0"},
      {{"--to", "127.0.0.1", "--rate", "0"}, "--rate needs datagrams per second"},
      {{"--to", "127.0.0.1", "--rate", "-5"}, "not '-5'"},
      {{"--to", "127.0.0.1", "--rate", "fast"}, "not 'fast'"},
      {{"--to", "127.0.0.1", "--rate", "2000000"}, "at most 1000000"},
      {{"--to", "127.0.0.1", "--profile", "cisco"}, "unknown profile 'cisco'; the profiles are: compatible,"},
      {{"--to", "127.0.0.1", "--from-capture", "/no/such/capture.pcap"}, "--from-capture: "},
      {{"--to", "127.0.0.1", "--from-capture", notACapture.string()}, "--from-capture: "},
      {{"--to", "127.0.0.1", "--count", "0"}, "--count needs a whole number of datagrams above 0"},
      {{"--to", "127.0.0.1", "--duration", "0"}, "--duration needs a number of seconds above 0"},
      {{"--to", "127.0.0.1", "--count", "5", "--duration", "1"}, "either --count or --duration"},
      {{"--to", "127.0.0.1", "--agent", "switch-1"}, "--agent needs an IPv4 or IPv6 address, not 'switch-1'"},
      {{"--to", "[::1]:6343", "--profile", "two-agents"}, "needs a destination in 127.0.0.0/8"},
      {{"--to", "127.0.0.1", "--exporters", "0"}, "--exporters needs a number of exporters from 1 to 65024"},
      {{"--to", "127.0.0.1", "--exporters", "65025"}, "not '65025'"},
      {{"--to", "127.0.0.1", "--exporters", "ten"}, "not 'ten'"},
      {{"--to", "[::1]:6343", "--exporters", "3"}, "--exporters sends from loopback addresses"},
      {{"--to", "127.0.0.1", "--exporters", "3", "--profile", "compatible,two-agents"},
       "two-agents sends from two source addresses"},
      {{"--to", "127.0.0.1", "--exporters", "3", "--profile", "compatible,cisco"},
       "unknown profile 'cisco' in --profile"},
      {{"--to", "127.0.0.1", "--exporters", "3", "--agent", "192.0.2.9"}, "leave out --agent"},
      {{"--to", "127.0.0.1", "--exporters", "3", "--from-capture", "x.pcap"},
       "either --exporters or --from-capture"},
      {{"--to", "127.0.0.1", "--profile", "compatible,qinq"}, "is for a fleet: add --exporters N"},
      {{"--to", "127.0.0.1", "--profile", "all"}, "is for a fleet: add --exporters N"},
      {{"--list-exporters"}, "--list-exporters lists the fleet of --exporters N"},
  };
  for (const BadInput& c : cases) {
    std::vector<std::string> args{"send"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.message);
    std::ostringstream out, err;
    EXPECT_EQ(RunCli(args, out, err, {}, false), 2);
    EXPECT_EQ(out.str(), "");
    const std::string message = err.str();
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
  }
  fs::remove(notACapture);
}

/// The most send times (in order) that fall within any one second.
std::size_t MostInAnySecond(const std::vector<Pacer::Clock::time_point>& sends) {
  std::size_t first = 0;
  std::size_t most = 0;
  for (std::size_t last = 0; last < sends.size(); ++last) {
    while (sends[last] - sends[first] >= std::chrono::seconds(1)) ++first;
    most = std::max(most, last - first + 1);
  }
  return most;
}

/// A simulated clock from the epoch for driving the pacer: sleeps overshoot by 60 us, and the
/// process is descheduled for 80 ms every 1.7 s.
struct StallingClock {
  Pacer::Clock::time_point now{};
  Pacer::Clock::time_point nextStall = now + std::chrono::milliseconds(1700);

  void SleepUntil(Pacer::Clock::time_point due) {
    if (due > now) now = due + std::chrono::microseconds(60);
  }
  void Spend(std::chrono::microseconds busy) {
    now += busy;
    if (now >= nextStall) {
      now += std::chrono::milliseconds(80);
      nextStall += std::chrono::milliseconds(1700);
    }
  }
};

/// Drives the pacer on a simulated clock: each send costs some time, sleeps overshoot, and the
/// process stalls now and then. Counts, not timings, so the result cannot depend on the machine.
TEST(Pacer, NeverExceedsTheRateByMoreThanOnePercentAndKeepsUpAfterStalls) {
  using Clock = Pacer::Clock;
  for (double rate : {10.0, 1000.0, 100000.0}) {
    SCOPED_TRACE(rate);
    const Clock::time_point start{};
    Pacer pacer(rate, start);
    std::vector<Clock::time_point> sends;
    StallingClock clock;
    const auto run = std::chrono::seconds(rate < 100 ? 200 : 20);
    while (clock.now < start + run) {
      clock.SleepUntil(pacer.Due(clock.now));
      sends.push_back(clock.now);
      pacer.Sent(clock.now);
      clock.Spend(std::chrono::microseconds(2));  // the send itself
    }
    // Any one-second window: at most the rate plus 1% (and the one datagram at its edge).
    EXPECT_LE(static_cast<double>(MostInAnySecond(sends)), rate * 1.01 + 1);
    // Over the whole run it keeps up: stalls cost at most what they lasted beyond the catch-up.
    const double seconds = std::chrono::duration<double>(sends.back() - start).count();
    EXPECT_GE(static_cast<double>(sends.size()), rate * seconds * 0.9);
    EXPECT_LE(static_cast<double>(sends.size()), rate * seconds + 1);
  }
}

/// The same for a batch sender, as send is with sendmmsg, at rates up to 300,000/s: it wakes once
/// per batch (a millisecond's datagrams, at most 64), not once per datagram.
TEST(Pacer, BatchesOfDueDatagramsKeepTheRateInEverySecond) {
  using Clock = Pacer::Clock;
  for (double rate : {1000.0, 100000.0, 300000.0}) {
    SCOPED_TRACE(rate);
    const Clock::time_point start{};
    Pacer pacer(rate, start);
    std::vector<Clock::time_point> sends;
    StallingClock clock;
    std::uint64_t wakes = 0;
    while (clock.now < start + std::chrono::seconds(10)) {
      clock.SleepUntil(pacer.Due(clock.now));
      const std::uint64_t n = pacer.BatchCount(clock.now, 64);
      ASSERT_GE(n, 1u);
      ++wakes;
      sends.insert(sends.end(), n, clock.now);
      pacer.Sent(clock.now, n);
      clock.Spend(std::chrono::microseconds(30));  // one sendmmsg call
    }
    EXPECT_LE(static_cast<double>(MostInAnySecond(sends)), rate * 1.01 + 64);
    const double seconds = std::chrono::duration<double>(sends.back() - start).count();
    EXPECT_GE(static_cast<double>(sends.size()), rate * seconds * 0.95);
    EXPECT_LE(static_cast<double>(sends.size()), rate * seconds + 64);
    EXPECT_LE(static_cast<double>(wakes), seconds * std::max(rate / 64, std::min(rate, 1000.0)) * 1.05 + 100);
  }
}

}  // namespace
}  // namespace dravik::cli
