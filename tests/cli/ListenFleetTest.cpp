// dravik-cli listen --by-exporter as a real process: a fleet of send profiles from loopback
// addresses of their own, in socket and watch mode, each exporter judged as its profile promises;
// the live display per interval; --exporter; the files per exporter, as check writes them; and a
// flood of spoofed senders held to the bound.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pcap/dlt.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/CheckCommand.h"
#include "cli/ExporterFiles.h"
#include "reception/CaptureWriter.h"
#include "reception/LiveCapture.h"
#include "report/FleetReport.h"
#include "sflowgen/Profiles.h"
#include "testsupport/CaptureBuilder.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/Files.h"
#include "testsupport/PacedSender.h"
#include "testsupport/UdpLoopback.h"

namespace dravik::cli {
namespace {

namespace fs = std::filesystem;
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

/// A file per exporter without its time texts: listen in socket mode checks at the time of arrival,
/// check of a capture at the capture's times. The flow lines carry the time before the last column,
/// the debug lines as their first.
std::string WithoutTimes(const std::string& text) {
  std::istringstream in(text);
  std::string kept;
  const std::regex time(" [0-9]{2}:[0-9]{2}:[0-9]{2} ");
  for (std::string line; std::getline(in, line);) {
    const auto comma = line.find(',');
    kept += (comma != std::string::npos ? line.substr(comma) : std::regex_replace(line, time, " T ")) + '\n';
  }
  return kept;
}

/// The folders listen made under dir, by name.
std::vector<std::string> FoldersIn(const fs::path& dir) {
  std::vector<std::string> folders;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.is_directory()) folders.push_back(entry.path().filename().string());
  std::sort(folders.begin(), folders.end());
  return folders;
}

/// listen wrote a folder for each of these exporters, and nothing else, each holding the files that
/// check --by-exporter --files-per-exporter --debug writes for a capture of the same datagrams.
void ExpectTheFilesCheckWrites(const std::string& capture, const fs::path& listened,
                               const std::vector<std::size_t>& exporters, std::uint16_t port = 6343) {
  TempFolder checked;
  CheckOptions options;
  options.capturePath = capture;
  options.port = port;
  options.byExporter = true;
  options.filesPerExporter = true;
  options.debug = true;
  options.outputDir = checked.Str();
  std::ostringstream out, err;
  ASSERT_NE(RunCheck(options, out, err), kCannotCheck) << err.str();
  std::vector<std::string> expected;
  for (std::size_t i : exporters) expected.push_back(ExporterFolderName(FleetAddress(i)));
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(FoldersIn(checked.Path()), expected);
  EXPECT_EQ(FoldersIn(listened), expected);
  for (const std::string& folder : expected) {
    for (const char* name : {kFlowsFileName, kDebugFileName}) {
      SCOPED_TRACE(folder + "/" + name);
      const std::string want = WithoutTimes(ReadBytes(checked.Path() / folder / name));
      EXPECT_EQ(WithoutTimes(ReadBytes(listened / folder / name)), want);
    }
  }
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

TEST_F(ListenFleetTest, FilesPerExporterHoldWhatCheckWritesForACaptureOfTheSameDatagrams) {
  // A compatible exporter (more flow lines than a fleet keeps without files), a QinQ one that loses
  // half, and one of VLAN sources whose flows are all lost.
  const std::vector<std::size_t> chosen = {0, 2, 4};
  const fs::path out = m_dir.Path() / "out";
  fs::create_directory(out);
  // Nothing arrived: no folder, and status 2.
  ChildProcess idle({kProgram, "listen", "--by-exporter", "--files-per-exporter", "--address", "127.0.0.1",
                     "--port", "0", "--duration", "0.2", "--output-dir", out.string()});
  EXPECT_EQ(idle.Wait(), kCannotCheck) << idle.Err();
  EXPECT_TRUE(fs::is_empty(out));

  ChildProcess child({kProgram, "listen", "--by-exporter", "--files-per-exporter", "--debug", "--address",
                      "127.0.0.1", "--port", "0", "--interval", "60", "--count",
                      std::to_string(chosen.size() * kRounds), "--output-dir", out.string()});
  ASSERT_TRUE(child.WaitForErr("Ctrl-C ends")) << child.Err();
  const std::uint16_t port = AnnouncedPort(child.Err());
  // The same datagrams into a capture, as a collector host would have seen them.
  const std::string capture = (m_dir.Path() / "same.pcap").string();
  reception::CaptureWriter writer(capture, DLT_EN10MB, 65535);
  std::vector<sflowgen::ProfileGenerator> again;
  for (std::size_t i : chosen) again.emplace_back(*sflowgen::FindProfile(kFleet[i].profile), kRounds);
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t k = 0; k < chosen.size(); ++k) {
      m_fleet[chosen[k]]->SendNext(port);
      const Bytes frame =
          WithEthernet(0x0800, UdpOverIPv4({127, 0, 0, static_cast<std::uint8_t>(10 + chosen[k])},
                                           {127, 0, 0, 1}, 40000, 6343, again[k].Next().payload));
      const auto micros = static_cast<std::uint32_t>(round * 5000 + static_cast<int>(k));
      writer.Write({frame.data(), frame.size(), frame.size(), 1768471200, micros});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  writer.Finish();
  ASSERT_EQ(child.Wait(), kRulesFailed) << child.Err();

  ExpectTheFilesCheckWrites(capture, out, chosen);
  const std::string flows = ReadBytes(out / FleetAddress(0) / kFlowsFileName);
  EXPECT_GT(std::count(flows.begin(), flows.end(), '\n'), static_cast<long>(kFleetFlowLinesPerExporter));
  // One line for the files of the whole fleet, however large, after the report.
  const std::string& said = child.Out();
  EXPECT_NE(said.find("Wrote Dravik_Flows.txt and Dravik_Debug.txt of 3 exporters into a folder each under " +
                      out.string() + " ("),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("the worst exporter's folder: " + (out / FleetAddress(4)).string() + ")\n"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("Wrote "), said.rfind("Wrote ")) << said;
  EXPECT_LT(said.find("Fleet: "), said.find("Wrote ")) << said;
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
  // The files per exporter, and the capture to check them against.
  const fs::path out = m_dir.Path() / "out";
  fs::create_directory(out);
  const std::string capture = (m_dir.Path() / "seen.pcap").string();
  args.insert(args.end(),
              {"--files-per-exporter", "--debug", "--output-dir", out.string(), "--save-capture", capture});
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
  // Standard output stays pure JSON: what was written is told on standard error.
  EXPECT_NE(child.Err().find("Wrote Dravik_Flows.txt and Dravik_Debug.txt of 4 exporters"), std::string::npos)
      << child.Err();
  EXPECT_NE(child.Err().find("Wrote " + capture + " ("), std::string::npos) << child.Err();
  ExpectTheFilesCheckWrites(capture, out, chosen, collector.Port());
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
