// dravik-cli listen --by-exporter as a real process: a fleet of send profiles from loopback
// addresses of their own, in socket and watch mode, each exporter judged as its profile promises;
// the live display per interval; --exporter; and a flood of spoofed senders held to the bound.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/CheckCommand.h"
#include "reception/LiveCapture.h"
#include "report/FleetReport.h"
#include "sflowgen/Profiles.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/Files.h"
#include "testsupport/PacedSender.h"
#include "testsupport/UdpLoopback.h"

namespace dravik::cli {
namespace {

using namespace dravik::test;
using nlohmann::json;

const std::string kProgram = DRAVIK_CLI_PROGRAM;

/// What a profile promises when its exporter is judged alone: the verdict level and the cause of
/// its top finding (empty: no finding).
struct Promise {
  const char* profile;
  const char* level;
  const char* topCause;
};
const std::vector<Promise> kFleet = {
    {"compatible", "compatible", ""},
    {"with-counters", "compatible_for_flows", "counter_sample"},
    {"qinq", "usable_with_losses", "ethernet_type"},
    {"sequence-reset", "usable_with_losses", "sequence_went_back"},
    {"vlan-source", "not_usable", "source_id_type"},
    {"no-raw-header", "not_usable", "record_without_raw_header"},
    {"ipv6-agent", "not_usable", "agent_ipv6"},
    {"netflow", "not_usable", "not_sflow_version_5"},
};

/// One exporter of the fleet: a profile's datagrams from a loopback address of its own.
class Exporter {
 public:
  Exporter(const std::string& address, const Promise& promise, std::uint64_t datagrams)
      : m_address(address), m_generator(*sflowgen::FindProfile(promise.profile), datagrams) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage from{};
    const socklen_t length = LoopbackAddress(address, 0, from);
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<const sockaddr*>(&from), length) != 0)
      throw std::runtime_error("cannot bind " + address);
  }
  ~Exporter() { ::close(m_fd); }
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  void SendNext(std::uint16_t port) {
    sockaddr_storage to{};
    const socklen_t length = LoopbackAddress("127.0.0.1", port, to);
    m_generator.Next(m_out);
    if (::sendto(m_fd, m_out.payload.data(), m_out.payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 length) != static_cast<ssize_t>(m_out.payload.size()))
      throw std::runtime_error("sendto failed");
  }
  const std::string& Address() const { return m_address; }

 private:
  std::string m_address;
  sflowgen::ProfileGenerator m_generator;
  sflowgen::Outgoing m_out;
  int m_fd = -1;
};

std::string FleetAddress(std::size_t i) { return "127.0.0." + std::to_string(10 + i); }

/// Sends rounds datagrams from each exporter, interleaved, a round every pause.
void SendRounds(std::vector<std::unique_ptr<Exporter>>& fleet, std::uint16_t port, int rounds,
                std::chrono::milliseconds pause) {
  for (int round = 0; round < rounds; ++round) {
    for (auto& exporter : fleet) exporter->SendNext(port);
    std::this_thread::sleep_for(pause);
  }
}

std::uint16_t AnnouncedPort(const std::string& err) {
  std::smatch m;
  if (!std::regex_search(err, m, std::regex(" port ([0-9]+) \\(UDP socket\\)"))) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

std::vector<json> JsonLines(const std::string& text) {
  std::vector<json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

/// Every exporter of the fleet document judged as its profile promises, and no other exporter.
void ExpectPromisesKept(const json& document, const std::vector<std::size_t>& judged, int datagramsEach) {
  ASSERT_EQ(document["format"], "dravik-fleet-report") << document.dump().substr(0, 500);
  ASSERT_EQ(document["exporters"].size(), judged.size());
  for (std::size_t i : judged) {
    const Promise& promise = kFleet[i];
    SCOPED_TRACE(promise.profile);
    const json* found = nullptr;
    for (const json& e : document["exporters"])
      if (e["exporter"] == FleetAddress(i)) found = &e;
    ASSERT_NE(found, nullptr) << FleetAddress(i);
    const json& report = (*found)["report"];
    EXPECT_EQ(report["source"]["datagrams"], datagramsEach);
    EXPECT_EQ(report["verdict"]["level"], promise.level) << report["verdict"]["text"];
    if (*promise.topCause == '\0') {
      EXPECT_TRUE(report["findings"].empty()) << report["findings"].dump();
    } else {
      ASSERT_FALSE(report["findings"].empty());
      EXPECT_EQ(report["findings"][0]["cause"], promise.topCause);
    }
  }
  // Worst first: every not usable exporter before every compatible one.
  const json& first = document["exporters"].front()["report"]["verdict"]["level"];
  const json& last = document["exporters"].back()["report"]["verdict"]["level"];
  EXPECT_TRUE(first == "not_usable" || judged.size() < 2) << first;
  EXPECT_TRUE(last == "compatible" || last == "compatible_for_flows" || judged.size() < 2) << last;
}

class ListenFleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::size_t i = 0; i < kFleet.size(); ++i)
      m_fleet.push_back(std::make_unique<Exporter>(FleetAddress(i), kFleet[i], kRounds));
  }
  static constexpr int kRounds = 60;
  std::vector<std::unique_ptr<Exporter>> m_fleet;
  TempFolder m_dir;
};

TEST_F(ListenFleetTest, SocketModeJudgesEachExporterAsItsProfilePromisesWithAJsonLinePerInterval) {
  const std::size_t total = kFleet.size() * kRounds;
  ChildProcess child({kProgram, "listen", "--by-exporter", "--address", "127.0.0.1", "--port", "0", "--json",
                      "--interval", "0.1", "--count", std::to_string(total), "--report",
                      (m_dir.Path() / "fleet.html").string()});
  ASSERT_TRUE(child.WaitForErr("Ctrl-C ends")) << child.Err();
  SendRounds(m_fleet, AnnouncedPort(child.Err()), kRounds, std::chrono::milliseconds(10));
  EXPECT_EQ(child.Wait(), kRulesFailed) << child.Err();  // the worst exporter is not usable

  const std::vector<json> lines = JsonLines(child.Out());
  ASSERT_GE(lines.size(), 2u) << child.Out();
  // The intervals: the summary and a short row per exporter, worst first.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const json& line = lines[i];
    EXPECT_FALSE(line["live"]["final"].get<bool>());
    ASSERT_TRUE(line["summary"].is_object()) << line.dump();
    EXPECT_EQ(line["summary"]["exporters"], line["exporters"].size());
    for (const json& row : line["exporters"]) {
      EXPECT_TRUE(row["exporter"].is_string());
      EXPECT_TRUE(row["level"].is_string());
      EXPECT_LT(row.dump().size(), 200u) << "a row stays short: " << row.dump();
    }
  }
  // The end: the whole fleet document, with the live facts beside it.
  const json& final = lines.back();
  EXPECT_TRUE(final["live"]["final"].get<bool>());
  EXPECT_EQ(final["live"]["ended_by"], "--count");
  std::vector<std::size_t> all(kFleet.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  ExpectPromisesKept(final, all, kRounds);
  EXPECT_EQ(final["summary"]["not_usable"], 4);
  EXPECT_EQ(final["summary"]["usable_with_losses"], 2);
  EXPECT_EQ(final["summary"]["compatible_for_flows"], 1);
  EXPECT_EQ(final["summary"]["compatible"], 1);
  EXPECT_EQ(final["source"]["datagrams"], total);
  const std::string html = ReadBytes(m_dir.Path() / "fleet.html");
  for (std::size_t i = 0; i < kFleet.size(); ++i) EXPECT_NE(html.find(FleetAddress(i)), std::string::npos);
  EXPECT_NE(child.Err().find("Wrote "), std::string::npos) << "standard output stays pure JSON";
}

TEST_F(ListenFleetTest, ToAPipeEachIntervalIsOneLineAndExporterJudgesOnlyTheChosenSenders) {
  // A name is no address: refused with one line, before listening.
  ChildProcess refused({kProgram, "listen", "--exporter", "switch1.example", "--port", "0"});
  EXPECT_EQ(refused.Wait(), kCannotCheck);
  EXPECT_EQ(
      refused.Err(),
      "dravik-cli: --exporter needs an IPv4 or IPv6 address (no name, no port), not 'switch1.example'\n");

  // The chosen ones, one in another spelling than reception writes it: the same address. Naming them
  // asks for the fleet report without --by-exporter, as in check.
  ChildProcess run({kProgram, "listen", "--exporter", "::ffff:127.0.0.12", "--exporter", "127.0.0.14",
                    "--address", "127.0.0.1", "--port", "0", "--interval", "0.1", "--count",
                    std::to_string(2 * kRounds)});
  ASSERT_TRUE(run.WaitForErr("Ctrl-C ends")) << run.Err();
  EXPECT_NE(run.Err().find("from 127.0.0.12 and 127.0.0.14"), std::string::npos) << run.Err();
  SendRounds(m_fleet, AnnouncedPort(run.Err()), kRounds, std::chrono::milliseconds(10));
  EXPECT_EQ(run.Wait(), kRulesFailed) << run.Err();

  const std::string& out = run.Out();
  const std::regex interval(
      "[0-9T:-]+Z elapsed [0-9]+s datagrams [0-9]+ rate [0-9.]+/s lost 0 exporters [0-2] compatible [0-9]+ "
      "compatible_for_flows [0-9]+ usable_with_losses [0-9]+ not_usable [0-9]+ no_data [0-9]+ incomplete "
      "[0-9]+ other_exporters 0\n");
  EXPECT_TRUE(std::regex_search(out, interval)) << out;
  // The final report: the two chosen exporters, worst first, and what was left out.
  const auto qinq = out.find("127.0.0.12 "), vlan = out.find("127.0.0.14 ");
  ASSERT_NE(qinq, std::string::npos) << out;
  ASSERT_NE(vlan, std::string::npos) << out;
  EXPECT_LT(vlan, qinq) << "not usable before usable with losses";
  for (std::size_t i : {0u, 1u, 3u, 5u, 6u, 7u}) EXPECT_EQ(out.find(FleetAddress(i)), std::string::npos) << i;
  EXPECT_NE(out.find("Not judged: "), std::string::npos) << out;
}

TEST_F(ListenFleetTest, WatchModeJudgesTheChosenExportersBesideTheCollectorAndTheKernelDropsTheRest) {
  bool canWatch = true;
  try {
    reception::LiveCaptureOptions o;
    o.interface = "lo";
    reception::LiveCapture probe(o);
  } catch (const reception::LiveCaptureError&) {
    canWatch = false;
  }
  if (!canWatch) GTEST_SKIP() << "watching an interface needs root or CAP_NET_RAW, which this test run lacks";

  UdpPortHolder collector("127.0.0.1");  // the stand-in collector owns the port
  const std::vector<std::size_t> chosen = {0, 2, 4, 7};
  std::vector<std::string> args = {kProgram,
                                   "listen",
                                   "--by-exporter",
                                   "--interface",
                                   "lo",
                                   "--port",
                                   std::to_string(collector.Port()),
                                   "--json",
                                   "--interval",
                                   "0.1",
                                   "--count",
                                   std::to_string(chosen.size() * kRounds)};
  for (std::size_t i : chosen) args.insert(args.end(), {"--exporter", FleetAddress(i)});
  ChildProcess child(args);
  ASSERT_TRUE(child.WaitForErr("Ctrl-C ends")) << child.Err();
  std::thread drain([&collector] {
    char buffer[9000];
    pollfd p{collector.Fd(), POLLIN, 0};
    while (::poll(&p, 1, 1500) > 0) (void)::recv(collector.Fd(), buffer, sizeof buffer, 0);
  });
  SendRounds(m_fleet, collector.Port(), kRounds, std::chrono::milliseconds(10));
  const int status = child.Wait();
  drain.join();
  EXPECT_EQ(status, kRulesFailed) << child.Err();

  const std::vector<json> lines = JsonLines(child.Out());
  ASSERT_FALSE(lines.empty());
  const json& final = lines.back();
  ExpectPromisesKept(final, chosen, kRounds);
  EXPECT_EQ(final["source"]["interface"], "lo");
  // The others never reached the program: the kernel filter dropped them.
  for (const json& note : final["source"]["notes"])
    EXPECT_EQ(note.get<std::string>().find("Not judged"), std::string::npos) << note;
}

TEST(ListenFleetKernelFilter, NamesTheChosenSendersUpToAThousandAndLeavesLongerListsToTheProgram) {
  reception::LiveCaptureOptions o;
  o.interface = "lo";
  for (int i = 0; i < 1001; ++i)
    o.senders.push_back("10.0." + std::to_string(i >> 8) + "." + std::to_string(i & 255));
  try {
    // Longer lists would be refused by the kernel, or take a minute to compile.
    EXPECT_FALSE(reception::LiveCapture(o).SendersFiltered());
    o.senders.resize(1000);
    EXPECT_TRUE(reception::LiveCapture(o).SendersFiltered());
  } catch (const reception::LiveCaptureError& e) {
    GTEST_SKIP() << "watching an interface needs root or CAP_NET_RAW: " << e.what();
  }
}

/// The resident memory of a process, in KiB (0 when it has ended).
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

TEST(ListenFleetFlood, ASpoofedSenderFloodFillsTheBoundAndIsCountedNotJudged) {
  ChildProcess child({kProgram, "listen", "--by-exporter", "--address", "127.0.0.1", "--port", "0", "--json",
                      "--interval", "60", "--duration", "5"});
  ASSERT_TRUE(child.WaitForErr("Ctrl-C ends")) << child.Err();
  const long before = ResidentKiB(child.Pid());
  // About 30,000 distinct senders of 127.0.0.0/8 in three seconds: far past the exporters judged.
  PacedSender flood(AnnouncedPort(child.Err()), PacedSender::Mode::Spoofed);
  const std::uint64_t sent = flood.Run(10000, std::chrono::seconds(3));
  const long after = ResidentKiB(child.Pid());
  ASSERT_EQ(child.Wait(30000), kCannotCheck) << child.Err();  // header-only datagrams: no data

  const json final = JsonLines(child.Out()).back();
  EXPECT_EQ(final["summary"]["exporters"], kMaxFleetExporters);
  EXPECT_GT(final["summary"]["other_exporters"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(final["summary"]["other_exporters"], final["summary"]["other_exporters_datagrams"]);
  EXPECT_LE(final["source"]["datagrams"].get<std::uint64_t>(), sent);
  // Every exporter judged costs a bounded amount (README, "Memory per exporter"); a structure that
  // grew with every sender would pass this by far.
  EXPECT_LT(after - before, static_cast<long>(kMaxFleetExporters) * 64) << "KiB";
}

}  // namespace
}  // namespace dravik::cli
