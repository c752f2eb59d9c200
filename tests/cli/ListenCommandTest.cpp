// dravik-cli listen as a real process on real loopback sockets: socket mode, stop signals, watch
// mode beside a collector that owns the port, start-up errors, and live versus a capture.

#include <grp.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pcap/dlt.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/CheckCommand.h"
#include "reception/LiveCapture.h"
#include "testsupport/CaptureBuilder.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/CliOutput.h"
#include "testsupport/Files.h"
#include "testsupport/PacedSender.h"
#include "testsupport/UdpLoopback.h"

namespace dravik::cli {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using namespace dravik::test;

const std::string kProgram = DRAVIK_CLI_PROGRAM;

std::vector<std::string> ListenArgs(const std::vector<std::string>& more) {
  std::vector<std::string> args{kProgram, "listen"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

/// The part of a report from the rule table to the verdict: what live and capture must agree on.
/// Where a finding was first seen (a time, and a packet number in a capture) is left out.
std::string RuleTableToVerdict(const std::string& report) {
  auto begin = report.find("Veltrix Compatibility");
  auto end = report.find('\n', report.find("Verdict:"));
  if (begin == std::string::npos || end == std::string::npos) return "(no report in: " + report + ")";
  std::istringstream in(report.substr(begin, end - begin));
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    if (line.find("First:") == std::string::npos) kept += line + '\n';
  }
  return kept;
}

/// Flow lines without their time column (the time of the check, which differs between live and replay).
std::vector<std::string> FlowsWithoutTimes(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  const std::regex time(" [0-9]{2}:[0-9]{2}:[0-9]{2} ");
  for (std::string line; std::getline(in, line);) lines.push_back(std::regex_replace(line, time, " T "));
  return lines;
}

/// 20 realistic datagrams that pass every rule, then one of version 4 that fails rule 1.
std::vector<Bytes> MixedDatagrams() {
  std::vector<Bytes> datagrams;
  for (std::uint32_t seq = 1; seq <= 20; ++seq) datagrams.push_back(EncodeDatagram(RealisticDatagram(seq)));
  DatagramSpec v4 = RealisticDatagram(21);
  v4.version = 4;
  datagrams.push_back(EncodeDatagram(v4));
  return datagrams;
}

/// Whether this process may watch an interface (root or CAP_NET_RAW).
bool CanWatch() {
  try {
    reception::LiveCaptureOptions o;
    o.interface = "lo";
    reception::LiveCapture probe(o);
    return true;
  } catch (const reception::LiveCaptureError&) {
    return false;
  }
}

// The unprivileged user the tests run children as, where they run as root.
constexpr int kNobody = 65534;

/// Whether the user can run the program (a build in a folder closed to others, such as /root, is not).
bool UserCanRun(int userId, const std::string& program) {
  const pid_t child = ::fork();
  if (child == 0) {
    const auto id = static_cast<unsigned>(userId);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0)
      ::_exit(2);
    ::_exit(::access(program.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class ListenCommandTest : public ::testing::Test {
 protected:
  TempFolder m_dir;
  std::string Out() const { return m_dir.Str(); }
  bool Exists(const char* name) const { return fs::exists(m_dir.Path() / name); }
};

TEST_F(ListenCommandTest, SocketModeChecksEveryDatagramFromIPv4AndIPv6Loopback) {
  std::vector<std::string> addresses{"127.0.0.1"};
  if (HasIPv6Loopback()) addresses.push_back("::1");
  const std::vector<Bytes> datagrams = MixedDatagrams();
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    TempFolder out;
    ChildProcess child(ListenArgs({"--address", address, "--port", "0", "--count",
                                   std::to_string(datagrams.size()), "--output-dir", out.Str()}));
    ASSERT_TRUE(child.WaitForErr("Ctrl-C ends")) << child.Err();
    const std::uint16_t port = ListenAnnouncedPort(child.Err());
    ASSERT_NE(port, 0) << child.Err();
    UdpSender sender(port, address);
    for (const Bytes& d : datagrams) sender.Send(d);

    EXPECT_EQ(child.Wait(), kRulesFailed) << child.Err();
    const std::string& report = child.Out();
    EXPECT_NE(report.find("Ended by: --count\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Datagrams checked: 21\n"), std::string::npos) << report;
    EXPECT_NE(report.find("(1) Sflow Version:                    20         1\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("(8) Protocol Type                    140         0\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("UDP Packets received (SrcIP:#)\n" + address + ": 21\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("\nFailed: rule 1 (Sflow Version) 1 time\n"), std::string::npos) << report;
    EXPECT_EQ(LineCount(ReadBytes(out.Path() / "Dravik_Flows.txt")), 140u);
    EXPECT_FALSE(fs::exists(out.Path() / "Dravik_Debug.txt"));
  }
}

// Zero-padded numbers are decimal, as an administrator means them, not octal.
TEST_F(ListenCommandTest, ZeroPaddedCountIsDecimal) {
  const std::vector<Bytes> datagrams = MixedDatagrams();
  ASSERT_GT(datagrams.size(), 10u);
  ChildProcess child(
      ListenArgs({"--address", "127.0.0.1", "--port", "00", "--count", "010", "--output-dir", Out()}));
  ASSERT_TRUE(child.WaitForErr("Ctrl-C ends")) << child.Err();
  const std::uint16_t port = ListenAnnouncedPort(child.Err());
  ASSERT_NE(port, 0) << child.Err();
  UdpSender sender(port, "127.0.0.1");
  for (std::size_t i = 0; i < 10; ++i) sender.Send(datagrams[i]);
  child.Wait();
  EXPECT_NE(child.Out().find("Datagrams checked: 10\n"), std::string::npos) << child.Out();
}

TEST_F(ListenCommandTest, ReportWritesTheHtmlReportOfTheRunInWallTime) {
  const std::vector<Bytes> datagrams = MixedDatagrams();
  const std::string report = (m_dir.Path() / "report.html").string();
  ChildProcess child(
      ListenArgs({"--address", "127.0.0.1", "--port", "0", "--count", std::to_string(datagrams.size()),
                  "--output-dir", Out(), "--report", report}));
  ASSERT_TRUE(child.WaitForErr("Ctrl-C ends")) << child.Err();
  const std::uint16_t port = ListenAnnouncedPort(child.Err());
  ASSERT_NE(port, 0) << child.Err();
  UdpSender sender(port, "127.0.0.1");
  for (const Bytes& d : datagrams) sender.Send(d);
  EXPECT_EQ(child.Wait(), kRulesFailed) << child.Err();
  EXPECT_NE(child.Out().find("Wrote " + report + "\n"), std::string::npos) << child.Out();
  const std::string html = ReadBytes(report);
  EXPECT_NE(html.find("127.0.0.1 port " + std::to_string(port)), std::string::npos);
  EXPECT_NE(html.find("data-step=\"datagrams\" data-value=\"21\""), std::string::npos);
  EXPECT_NE(html.find("data-step=\"tcpudp\" data-value=\"140\""), std::string::npos);
  EXPECT_NE(html.find("Wall time (UTC)"), std::string::npos);
  EXPECT_NE(html.find("class=\"series failures\" data-rule=\"1\""), std::string::npos);
}

TEST_F(ListenCommandTest, LiveAndACaptureOfTheSameDatagramsGiveTheSameReport) {
  const std::vector<Bytes> datagrams = MixedDatagrams();
  TempFolder live;
  ChildProcess child(ListenArgs({"--address", "127.0.0.1", "--port", "0", "--count",
                                 std::to_string(datagrams.size()), "--output-dir", live.Str()}));
  ASSERT_TRUE(child.WaitForErr("Ctrl-C ends")) << child.Err();
  const std::uint16_t port = ListenAnnouncedPort(child.Err());
  UdpSender sender(port);
  for (const Bytes& d : datagrams) sender.Send(d);
  ASSERT_EQ(child.Wait(), kRulesFailed) << child.Err();

  // The same datagrams as a capture would have them: from 127.0.0.1 to the port.
  const std::string capture = (m_dir.Path() / "same.pcap").string();
  WriteDatagramCapture(capture, datagrams, {127, 0, 0, 1}, {127, 0, 0, 1}, port);
  TempFolder replay;
  CheckOptions options;
  options.capturePath = capture;
  options.port = port;
  options.outputDir = replay.Str();
  std::ostringstream out, err;
  EXPECT_EQ(RunCheck(options, out, err), kRulesFailed) << err.str();

  EXPECT_EQ(RuleTableToVerdict(child.Out()), RuleTableToVerdict(out.str()));
  EXPECT_EQ(FlowsWithoutTimes(ReadBytes(live.Path() / "Dravik_Flows.txt")),
            FlowsWithoutTimes(ReadBytes(replay.Path() / "Dravik_Flows.txt")));
}

TEST_F(ListenCommandTest, SigintOrSigtermEndsTheRunWithItsReportAndFiles) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    TempFolder out;
    ChildProcess child(ListenArgs({"--address", "127.0.0.1", "--port", "0", "--debug", "--interval", "0.1",
                                   "--output-dir", out.Str()}));
    ASSERT_TRUE(child.WaitForErr("Ctrl-C ends")) << child.Err();
    UdpSender sender(ListenAnnouncedPort(child.Err()));
    for (std::uint32_t seq = 1; seq <= 5; ++seq) sender.Send(EncodeDatagram(RealisticDatagram(seq)));
    // Not a terminal: one line per interval; wait until it shows all five checked.
    ASSERT_TRUE(child.WaitForOut(" datagrams 5 ")) << child.Out();
    child.Signal(signal);

    EXPECT_EQ(child.Wait(), kAllPassed) << child.Err();
    EXPECT_NE(child.Out().find("Ended by: a stop signal\n"), std::string::npos) << child.Out();
    EXPECT_NE(child.Out().find("Verdict: compatible"), std::string::npos) << child.Out();
    EXPECT_EQ(LineCount(ReadBytes(out.Path() / "Dravik_Flows.txt")), 35u);
    const std::string debug = ReadBytes(out.Path() / "Dravik_Debug.txt");
    EXPECT_EQ(debug.rfind("TSTAMP,IP,IPVS,SAMPLE,STYPE,SID,SEQ,POOL,FLOW,ETH,PROT,IF,OF,LENGTH\r\n", 0), 0u)
        << debug;
    EXPECT_EQ(LineCount(debug), 1u + 35u);
  }
}

// The output folder removed while listening: the files cannot be written, yet the report of the
// run, which cannot be had again, is still shown before the one line saying what failed.
TEST_F(ListenCommandTest, AnOutputFolderGoneByTheEndStillLeavesTheReport) {
  for (bool fleet : {false, true}) {
    SCOPED_TRACE(fleet ? "--by-exporter" : "one exporter");
    TempFolder parent;
    const fs::path out = parent.Path() / "run";
    fs::create_directory(out);
    std::vector<std::string> args{"--address",  "127.0.0.1", "--port",       "0",
                                  "--interval", "0.1",       "--output-dir", out.string()};
    if (fleet) args.insert(args.end(), {"--by-exporter", "--files-per-exporter"});
    ChildProcess child(ListenArgs(args));
    ASSERT_TRUE(child.WaitForErr("Ctrl-C ends")) << child.Err();
    UdpSender sender(ListenAnnouncedPort(child.Err()));
    for (std::uint32_t seq = 1; seq <= 5; ++seq) sender.Send(EncodeDatagram(RealisticDatagram(seq)));
    ASSERT_TRUE(child.WaitForOut(" datagrams 5 ")) << child.Out();
    fs::remove_all(out);
    child.Signal(SIGTERM);

    EXPECT_EQ(child.Wait(), kCannotCheck) << child.Err();
    EXPECT_NE(child.Out().find("Ended by: a stop signal\n"), std::string::npos) << child.Out();
    EXPECT_NE(child.Out().find(fleet ? "127.0.0.1          5  compatible" : "Verdict: compatible"),
              std::string::npos)
        << child.Out();
    const std::string err = child.Err();
    const std::string last = err.substr(err.rfind('\n', err.size() - 2) + 1);
    EXPECT_EQ(last.rfind("dravik-cli: cannot ", 0), 0u) << err;
    EXPECT_NE(last.find(out.string()), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(out));
  }
}

// Nothing arrived: the verdict is "no data" (never green, exit 2) in the text and in the JSON, and the
// flows file of an earlier run stays as it was.
TEST_F(ListenCommandTest, NoDataIsNeverCompatibleAndKeepsTheFilesOfAnEarlierRun) {
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "text");
    TempFolder out;
    WriteBytes(out.Path() / "Dravik_Flows.txt", "OLD\r\n");
    std::vector<std::string> args{"--address",  "127.0.0.1", "--port",       "0",
                                  "--duration", "0.3",       "--output-dir", out.Str()};
    if (json) args.push_back("--json");
    ChildProcess child(ListenArgs(args));
    EXPECT_EQ(child.Wait(), kCannotCheck) << child.Err();
    EXPECT_NE(child.Err().find("no sFlow datagram arrived"), std::string::npos) << child.Err();
    EXPECT_EQ(ReadBytes(out.Path() / "Dravik_Flows.txt"), "OLD\r\n");
    EXPECT_EQ(child.Out().find("compatible"), std::string::npos) << child.Out();
    if (json) {
      std::istringstream lines(child.Out());
      std::string last;
      for (std::string line; std::getline(lines, line);) last = line;
      EXPECT_EQ(nlohmann::json::parse(last)["verdict"]["level"], "no_data") << last;
    } else {
      EXPECT_NE(child.Out().find("Verdict: no data: no sFlow datagram was checked"), std::string::npos)
          << child.Out();
    }
  }
}

// Datagrams came, but none could be checked: the exporter is pointed here already, its datagrams
// are too long.
TEST_F(ListenCommandTest, OnlyDatagramsTooLongOrEmptyAreToldAsSuchNotAsNothingArrived) {
  TempFolder out;
  ChildProcess child(
      ListenArgs({"--address", "127.0.0.1", "--port", "0", "--duration", "0.6", "--output-dir", out.Str()}));
  ASSERT_TRUE(child.WaitForErr("Ctrl-C ends")) << child.Err();
  const std::uint16_t port = ListenAnnouncedPort(child.Err());
  ASSERT_NE(port, 0) << child.Err();
  UdpSender sender(port);
  sender.Send(Bytes(9000, 0));
  sender.Send(Bytes(65507, 0));
  sender.Send(Bytes{});
  EXPECT_EQ(child.Wait(), kCannotCheck) << child.Err();
  EXPECT_NE(child.Err().find("no datagram that could be checked arrived on address 127.0.0.1 port " +
                             std::to_string(port)),
            std::string::npos)
      << child.Err();
  EXPECT_NE(
      child.Err().find(", only 1 empty UDP datagram and 2 UDP datagrams over 8192 bytes: datagrams of 1 "
                       "to 8192 bytes, whole, are checked; lower the exporter's largest datagram size"),
      std::string::npos)
      << child.Err();
  EXPECT_EQ(child.Err().find("point the exporter's collector"), std::string::npos) << child.Err();
  EXPECT_FALSE(fs::exists(out.Path() / "Dravik_Flows.txt"));
}

// A user whose locale writes a decimal comma still gives seconds with a point, as the help shows.
TEST_F(ListenCommandTest, SecondsWithADecimalPointAreReadInEveryLocale) {
  for (const char* locale : {"C.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8"}) {
    SCOPED_TRACE(locale);
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    const bool installed = std::setlocale(LC_ALL, locale) != nullptr;
    std::setlocale(LC_ALL, previous.c_str());
    if (!installed) continue;
    ChildProcess child({"/usr/bin/env", std::string("LC_ALL=") + locale, kProgram, "listen", "--address",
                        "127.0.0.1", "--port", "0", "--duration", "0.3", "--interval", "0.1", "--output-dir",
                        Out()});
    EXPECT_EQ(child.Wait(), kCannotCheck) << child.Err();
    EXPECT_NE(child.Err().find("no sFlow datagram arrived"), std::string::npos) << child.Err();
  }
}

TEST_F(ListenCommandTest, JsonGivesOneObjectPerIntervalThenTheFinalReport) {
  ChildProcess child(ListenArgs({"--address", "127.0.0.1", "--port", "0", "--json", "--interval", "0.05",
                                 "--count", "3", "--output-dir", Out()}));
  ASSERT_TRUE(child.WaitForErr("Ctrl-C ends")) << child.Err();
  UdpSender sender(ListenAnnouncedPort(child.Err()));
  for (std::uint32_t seq = 1; seq <= 3; ++seq) {
    ASSERT_TRUE(child.WaitForOut("\"datagrams\":" + std::to_string(seq - 1) + ",")) << child.Out();
    sender.Send(EncodeDatagram(RealisticDatagram(seq)));
  }
  ASSERT_EQ(child.Wait(), kAllPassed) << child.Err();

  std::istringstream lines(child.Out());
  std::vector<nlohmann::json> objects;
  for (std::string line; std::getline(lines, line);) objects.push_back(nlohmann::json::parse(line));
  ASSERT_GE(objects.size(), 4u);  // at least one interval per datagram count, then the final report
  for (std::size_t i = 0; i + 1 < objects.size(); ++i) EXPECT_FALSE(objects[i]["live"]["final"].get<bool>());
  // The last one is the report of check --json, with the live facts beside it.
  const nlohmann::json& report = objects.back();
  EXPECT_TRUE(report["live"]["final"].get<bool>());
  EXPECT_EQ(report["live"]["ended_by"], "--count");
  EXPECT_EQ(report["source"]["kind"], "live");
  EXPECT_EQ(report["source"]["address"], "127.0.0.1");
  EXPECT_TRUE(report["source"]["interface"].is_null()) << "a socket watches no interface";
  EXPECT_EQ(report["source"]["datagrams"], 3);
  EXPECT_EQ(report["verdict"]["level"], "compatible");
  EXPECT_EQ(report["senders"][0]["address"], "127.0.0.1");
  EXPECT_EQ(report["senders"][0]["datagrams"], 3);
  // Nothing but JSON on standard output: the note about the flows file goes to standard error.
  EXPECT_NE(child.Err().find("Wrote "), std::string::npos);
}

TEST_F(ListenCommandTest, RefreshesSlowerThanTheIntervalStretchItAndStarveNeitherReceptionNorCtrlC) {
  // Every refresh renders a report of thousands of senders, which takes far longer than 1 ms.
  ChildProcess child(ListenArgs(
      {"--address", "127.0.0.1", "--port", "0", "--json", "--interval", "0.001", "--output-dir", Out()}));
  ASSERT_TRUE(child.WaitForErr("Ctrl-C ends")) << child.Err();
  std::uint64_t sent = 0;
  std::thread flood([&sent, port = ListenAnnouncedPort(child.Err())] {
    sent = PacedSender(port, PacedSender::Mode::Spoofed).Run(10000, std::chrono::seconds(2));
  });
  child.WaitForOut("(output read while the flood lasts)", 2500);
  flood.join();
  child.Signal(SIGINT);
  ASSERT_EQ(child.Wait(10000), kRulesFailed) << "Ctrl-C did not end the run: " << child.Err();

  const std::string& out = child.Out();
  const nlohmann::json report = nlohmann::json::parse(out.substr(out.rfind("\n{") + 1));
  EXPECT_EQ(report["live"]["ended_by"], "a stop signal");
  // Reception kept up between the refreshes: every datagram was checked or counted as lost, and
  // most were checked.
  const auto checked = report["source"]["datagrams"].get<std::uint64_t>();
  EXPECT_EQ(checked + report["live"]["lost"].get<std::uint64_t>(), sent);
  EXPECT_GT(checked, sent / 2);
}

TEST_F(ListenCommandTest, ASecondSigintEndsAtOnceWritingNothing) {
  // Nobody reads its output: the interval lines fill the pipe and the run blocks writing, so the
  // first Ctrl-C cannot finish; the second must end it anyway, without files.
  ChildProcess child(
      ListenArgs({"--address", "127.0.0.1", "--port", "0", "--interval", "0.001", "--output-dir", Out()}),
      {.dropNetRaw = false, .readOutput = false});
  ASSERT_TRUE(child.WaitForErr("Ctrl-C ends")) << child.Err();
  // Wait until the pipe is full (64 KiB on Linux) and the run is stuck writing its next line: the
  // bytes waiting no longer grow, however busy the machine.
  std::size_t waiting = 0;
  for (int i = 0; i < 200; ++i) {
    const std::size_t before = waiting;
    ::usleep(50 * 1000);
    waiting = child.UnreadOutputBytes();
    if (waiting >= 60000 && waiting == before) break;
  }
  ASSERT_GE(waiting, 60000u);
  child.Signal(SIGINT);
  ::usleep(300 * 1000);
  ASSERT_TRUE(child.Running()) << "the first Ctrl-C should wait for the report";
  child.Signal(SIGINT);
  EXPECT_EQ(child.Wait(5000), 128 + SIGINT);
  EXPECT_TRUE(fs::is_empty(m_dir.Path()));
}

TEST_F(ListenCommandTest, WatchModeSeesWhatTheCollectorOnThePortReceives) {
  if (!CanWatch()) {
    GTEST_SKIP() << "watching an interface needs root or CAP_NET_RAW, which this test run lacks";
  }
  UdpPortHolder collector("127.0.0.1");  // the stand-in collector owns the port
  const std::string capture = (m_dir.Path() / "seen.pcap").string();
  TempFolder out;
  const std::vector<Bytes> datagrams = MixedDatagrams();
  ChildProcess child(
      ListenArgs({"--interface", "lo", "--port", std::to_string(collector.Port()), "--count",
                  std::to_string(datagrams.size()), "--save-capture", capture, "--output-dir", out.Str()}));
  ASSERT_TRUE(child.WaitForErr("Ctrl-C ends")) << child.Err();
  UdpSender sender(collector.Port());
  for (const Bytes& d : datagrams) sender.Send(d);

  // The collector keeps receiving everything.
  std::size_t collected = 0;
  char buffer[9000];
  pollfd p{collector.Fd(), POLLIN, 0};
  while (collected < datagrams.size() && ::poll(&p, 1, 2000) > 0) {
    if (::recv(collector.Fd(), buffer, sizeof buffer, 0) > 0) ++collected;
  }
  EXPECT_EQ(collected, datagrams.size());

  ASSERT_EQ(child.Wait(), kRulesFailed) << child.Err();
  EXPECT_NE(child.Out().find("Datagrams checked: 21\n"), std::string::npos) << child.Out();
  EXPECT_NE(child.Out().find("UDP Packets received (SrcIP:#)\n127.0.0.1: 21\n"), std::string::npos);

  // The saved capture, checked again, gives the same report and, with its packet times, the same flows.
  TempFolder replay;
  CheckOptions options;
  options.capturePath = capture;
  options.port = collector.Port();
  options.outputDir = replay.Str();
  std::ostringstream report, err;
  EXPECT_EQ(RunCheck(options, report, err), kRulesFailed) << err.str();
  EXPECT_EQ(RuleTableToVerdict(child.Out()), RuleTableToVerdict(report.str()));
  EXPECT_EQ(ReadBytes(out.Path() / "Dravik_Flows.txt"), ReadBytes(replay.Path() / "Dravik_Flows.txt"));
}

TEST_F(ListenCommandTest, WatchModeSavesATaggedFrameAsItWasOnTheWire) {
  if (!CanWatch()) {
    GTEST_SKIP() << "watching an interface needs root or CAP_NET_RAW, which this test run lacks";
  }
  // The kernel takes the VLAN tag out of a frame it receives; the capture puts it back.
  UdpPortHolder collector("127.0.0.1");
  const std::string capture = (m_dir.Path() / "tagged.pcap").string();
  TempFolder out;
  ChildProcess child(ListenArgs({"--interface", "lo", "--port", std::to_string(collector.Port()), "--count",
                                 "1", "--save-capture", capture, "--output-dir", out.Str()}));
  ASSERT_TRUE(child.WaitForErr("Ctrl-C ends")) << child.Err();
  const Bytes frame = WithEthernet(0x0800,
                                   UdpOverIPv4({127, 0, 0, 1}, {127, 0, 0, 1}, 40000, collector.Port(),
                                               EncodeDatagram(RealisticDatagram(1))),
                                   {0x8100});
  const int raw = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  ASSERT_GE(raw, 0) << std::strerror(errno);
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
  to.sll_halen = 6;
  EXPECT_EQ(::sendto(raw, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(frame.size()))
      << std::strerror(errno);
  ::close(raw);

  child.Wait(5000);
  EXPECT_NE(child.Out().find("Datagrams checked: 1\n"), std::string::npos) << child.Out() << child.Err();
  // A pcap file: 24 bytes of file header, 16 of the record's, then the frame as sent, tag and all.
  const std::string saved = ReadBytes(capture);
  ASSERT_EQ(saved.size(), 24 + 16 + frame.size());
  EXPECT_EQ(saved.substr(40), std::string(frame.begin(), frame.end()));
}

TEST_F(ListenCommandTest, AStartUpProblemIsOneClearLineStatusTwoAndNothingWritten) {
  UdpPortHolder taken("127.0.0.1");
  const bool root = ::geteuid() == 0;
  const std::string addressHelp = "is not an IPv4 or IPv6 address";
  const struct {
    const char* what;
    std::vector<std::string> args;
    bool dropNetRaw;
    std::string says;
    int userId = -1;
  } cases[] = {
      {"port taken",
       {"--address", "127.0.0.1", "--port", std::to_string(taken.Port())},
       false,
       "another program already receives on this port"},
      {"bad address", {"--address", "300.1.2.3"}, false, "'300.1.2.3' " + addressHelp},
      // A mistyped name is told as such, whoever runs it: not sent to sudo first.
      {"bad interface",
       {"--interface", "nosuchif0"},
       false,
       "no such interface nosuchif0; interfaces here: lo"},
      {"bad interface, as a user",
       {"--interface", "nosuchif0"},
       false,
       "no such interface nosuchif0; interfaces here: lo",
       root ? kNobody : -1},
      {"no permission",
       {"--interface", "lo"},
       true,
       "needs root or the CAP_NET_RAW capability: run it with sudo, or allow it once with sudo setcap "
       "cap_net_raw+ep "},
      {"no permission, as a user",
       {"--interface", "lo"},
       false,
       "needs root or the CAP_NET_RAW capability",
       root ? kNobody : -1},
      // Watch mode takes an address, never filter text or a name.
      {"filter text as address",
       {"--interface", "lo", "--address", "127.0.0.2 or dst host 127.0.0.1"},
       false,
       "'127.0.0.2 or dst host 127.0.0.1' " + addressHelp},
      {"host name as address",
       {"--interface", "lo", "--address", "localhost"},
       false,
       "'localhost' " + addressHelp},
      // Control bytes in what was typed are shown escaped, so the message stays one line.
      {"escape in address", {"--address", "\x1b[2J"}, false, "'\\x1b[2J' " + addressHelp},
      {"newline in interface", {"--interface", "a\nb"}, false, "no such interface a\\nb;"},
      {"newline in output folder", {"--output-dir", "a\nb"}, false, "the output folder a\\nb does not exist"},
      {"missing output folder",
       {"--output-dir", "/nonexistent-dravik"},
       false,
       "the output folder /nonexistent-dravik does not exist; create it with: mkdir -p /nonexistent-dravik"},
      {"empty output folder",
       {"--output-dir", ""},
       false,
       "--output-dir needs the name of a folder (. for this one)"},
      // Every file is checked before listening, not after the run.
      {"report folder missing",
       {"--address", "127.0.0.1", "--port", "0", "--report", "/nonexistent-dravik/x.html"},
       false,
       "--report: cannot write /nonexistent-dravik/x.html: the folder /nonexistent-dravik does not exist; "
       "create it with: mkdir -p /nonexistent-dravik"},
      // Two outputs naming one file: one would replace the other.
      {"report is the flow file",
       {"--address", "127.0.0.1", "--port", "0", "--report", Out() + "/./Dravik_Flows.txt"},
       false,
       "--report " + Out() + "/./Dravik_Flows.txt is the same file as Dravik_Flows.txt in the output folder"},
      {"saved capture is the report",
       {"--interface", "lo", "--report", Out() + "/r.html", "--save-capture", Out() + "/r.html"},
       false,
       "--save-capture " + Out() + "/r.html is the same file as --report " + Out() + "/r.html"},
      // Files per exporter: only for a fleet, the debug lines of a fleet only so, and their folder
      // must take new folders.
      {"files per exporter without a fleet",
       {"--files-per-exporter"},
       false,
       "--files-per-exporter needs --by-exporter (or --exporter ADDR)"},
      {"debug lines of a fleet without files per exporter",
       {"--by-exporter", "--debug"},
       false,
       "--by-exporter writes the debug lines only per exporter: add --files-per-exporter"},
      {"output folder closed to the user",
       {"--exporter", "127.0.0.2", "--files-per-exporter", "--address", "127.0.0.1", "--port", "0",
        "--output-dir", "/"},
       false,
       "cannot make folders in the output folder /: Permission denied",
       root ? kNobody : -1},
      {"times out of range",
       {"--duration", "1e10"},
       false,
       "needs a number of seconds above 0 and at most 31536000 (365 days), not '1e10'"},
      {"interval out of range",
       {"--interval", "1e300"},
       false,
       "needs a number of seconds above 0 and at most 31536000 (365 days), not '1e300'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.userId >= 0 && !UserCanRun(c.userId, kProgram)) {
      std::cout << "skipped \"" << c.what << "\": user " << c.userId << " cannot run " << kProgram
                << " (a folder on its path is closed to other users)\n";
      continue;
    }
    std::vector<std::string> args = c.args;
    if (std::find(args.begin(), args.end(), "--output-dir") == args.end())
      args.insert(args.end(), {"--output-dir", Out()});
    if (std::find(args.begin(), args.end(), "--duration") == args.end())
      args.insert(args.end(), {"--duration", "5"});
    ChildProcess child(ListenArgs(args),
                       {.dropNetRaw = c.dropNetRaw, .readOutput = true, .userId = c.userId});
    EXPECT_EQ(child.Wait(), kCannotCheck);
    EXPECT_EQ(child.Out(), "");
    EXPECT_EQ(LineCount(child.Err()), 1u) << child.Err();
    EXPECT_EQ(child.Err().find('\x1b'), std::string::npos) << child.Err();
    EXPECT_EQ(child.Err().rfind("dravik-cli: ", 0), 0u) << child.Err();
    EXPECT_NE(child.Err().find(c.says), std::string::npos) << child.Err();
    EXPECT_TRUE(fs::is_empty(m_dir.Path()));
  }
}

TEST_F(ListenCommandTest, OnceListeningTheRunKeepsNoPrivilegeAndWritesAsTheUserWhoStartedIt) {
  if (!CanWatch() || ::geteuid() != 0) GTEST_SKIP() << "needs to run as root, to see the privileges dropped";
  const std::string nobody = std::to_string(kNobody);
  const std::string none = "0000000000000000";
  UdpPortHolder collector("127.0.0.1");  // for watch mode: the port's owner
  const struct {
    const char* what;
    bool watch;
    int sudoId;
    std::string ids;
  } cases[] = {
      {"watch mode as root", true, -1,
       "Uid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nCapPrm:\t" + none + "\nCapEff:\t" + none + "\n"},
      {"socket mode as root", false, -1,
       "Uid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nCapPrm:\t" + none + "\nCapEff:\t" + none + "\n"},
      {"watch mode with sudo", true, kNobody,
       "Uid:\t" + nobody + "\t" + nobody + "\t" + nobody + "\t" + nobody + "\nGid:\t" + nobody + "\t" +
           nobody + "\t" + nobody + "\t" + nobody + "\nCapPrm:\t" + none + "\nCapEff:\t" + none + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder out;
    if (c.sudoId >= 0) {
      ASSERT_EQ(::chown(out.Str().c_str(), static_cast<uid_t>(c.sudoId), 0), 0);
    }
    std::vector<std::string> args = {"--count", "1", "--duration", "20", "--json", "--output-dir", out.Str()};
    if (c.watch)
      args.insert(args.end(), {"--interface", "lo", "--port", std::to_string(collector.Port())});
    else
      args.insert(args.end(), {"--address", "127.0.0.1", "--port", "0"});
    ChildProcess child(ListenArgs(args), {.dropNetRaw = false, .readOutput = true, .sudoId = c.sudoId});
    ASSERT_TRUE(child.WaitForErr("Ctrl-C ends")) << child.Err();
    EXPECT_EQ(IdsAndCapabilities(child.Pid()), c.ids);
    UdpSender sender(c.watch ? collector.Port() : ListenAnnouncedPort(child.Err()));
    sender.Send(EncodeDatagram(RealisticDatagram(1)));
    EXPECT_EQ(child.Wait(), kAllPassed) << child.Err();
    // The interface has a field of its own; the address is the one listened on, if any.
    const nlohmann::json report = nlohmann::json::parse(child.Out().substr(child.Out().rfind("\n{") + 1));
    EXPECT_EQ(report["source"]["interface"], c.watch ? nlohmann::json("lo") : nlohmann::json(nullptr));
    EXPECT_EQ(report["source"]["address"], c.watch ? nlohmann::json(nullptr) : nlohmann::json("127.0.0.1"));
    struct stat st {};
    ASSERT_EQ(::stat((out.Path() / "Dravik_Flows.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(std::max(c.sudoId, 0)));
  }
}

TEST_F(ListenCommandTest, SaveCaptureReplacesAPlantedLinkAndNeverWritesThroughIt) {
  if (!CanWatch() || ::geteuid() != 0)
    GTEST_SKIP() << "needs root, to watch an interface and to plant a root-only file";
  // A folder of another user, who links the capture's name to a file only root may write.
  fs::permissions(m_dir.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  const fs::path att = m_dir.Path() / "att";
  fs::create_directory(att);
  ASSERT_EQ(::chown(att.c_str(), kNobody, kNobody), 0);
  const fs::path victim = m_dir.Path() / "victim";
  WriteBytes(victim, "SECRET\n");
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(victim, att / "x.pcap");

  UdpPortHolder collector("127.0.0.1");
  for (int sudoId : {-1, kNobody}) {
    SCOPED_TRACE(sudoId < 0 ? "as root" : "with sudo, as nobody");
    ChildProcess child(
        ListenArgs({"--interface", "lo", "--port", std::to_string(collector.Port()), "--count", "2",
                    "--save-capture", (att / "x.pcap").string(), "--output-dir", att.string()}),
        {.dropNetRaw = false, .readOutput = true, .sudoId = sudoId});
    if (sudoId < 0) {
      // Root without its privileges may not write into another user's folder: said before listening.
      EXPECT_EQ(child.Wait(), kCannotCheck);
      EXPECT_EQ(LineCount(child.Err()), 1u) << child.Err();
      EXPECT_NE(child.Err().find("Permission denied"), std::string::npos) << child.Err();
    } else {
      ASSERT_TRUE(child.WaitForErr("Ctrl-C ends")) << child.Err();
      UdpSender sender(collector.Port());
      for (std::uint32_t seq = 1; seq <= 2; ++seq) sender.Send(EncodeDatagram(RealisticDatagram(seq)));
      EXPECT_EQ(child.Wait(), kAllPassed) << child.Err();
      // The link was replaced by the capture, a file of the user who ran sudo.
      struct stat st {};
      ASSERT_EQ(::lstat((att / "x.pcap").c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, static_cast<uid_t>(kNobody));
      EXPECT_EQ(ReadBytes(att / "x.pcap").substr(0, 4), std::string("\xd4\xc3\xb2\xa1", 4));
    }
    EXPECT_EQ(ReadBytes(victim), "SECRET\n");
  }
}

// A capture that fills the disk fails alone: the room its temporary file took is given back before
// the flow file is written beside it.
TEST_F(ListenCommandTest, ACaptureThatFillsTheDiskLeavesRoomForTheFlowFile) {
  const std::string unshare = "/usr/bin/unshare";
  if (!CanWatch() || ::geteuid() != 0 || ::access(unshare.c_str(), X_OK) != 0)
    GTEST_SKIP() << "needs root and unshare, to watch an interface and to mount a small disk of its own";
  const std::string folder = m_dir.Str();
  // A disk of 256 KiB, mounted for the run alone: the capture of 1000 datagrams does not fit on it.
  const std::string mount = "mount -t tmpfs -o size=256k dravik-test \"$1\" && shift && exec \"$@\"";
  std::vector<std::string> args{unshare, "--mount", "--propagation", "private", "sh", "-c",
                                mount,   "sh",      folder};
  for (const std::string& a :
       ListenArgs({"--interface", "lo", "--port", "27044", "--count", "1000", "--duration", "20",
                   "--save-capture", folder + "/c.pcap", "--output-dir", folder}))
    args.push_back(a);
  ChildProcess child(args);
  ASSERT_TRUE(child.WaitForErr("Ctrl-C ends")) << child.Err();
  UdpSender sender(27044);
  for (std::uint32_t seq = 1; seq <= 1000; ++seq) sender.Send(EncodeDatagram(RealisticDatagram(seq)));
  EXPECT_EQ(child.Wait(), kCannotCheck) << child.Err();
  EXPECT_NE(child.Err().find("c.pcap\": No space left on device"), std::string::npos) << child.Err();
  EXPECT_EQ(child.Err().find("Dravik_Flows.txt"), std::string::npos) << child.Err();
  EXPECT_NE(child.Out().find("Wrote " + folder + "/Dravik_Flows.txt (1000 lines)"), std::string::npos)
      << child.Out();
}

TEST_F(ListenCommandTest, SaveCaptureKeepsAnOldCaptureWhenNothingArrivesAndRefusesAFifo) {
  if (!CanWatch())
    GTEST_SKIP() << "watching an interface needs root or CAP_NET_RAW, which this test run lacks";
  const fs::path old = m_dir.Path() / "old.pcap";
  WriteBytes(old, "an earlier capture");
  TempFolder out;
  ChildProcess quiet(ListenArgs({"--interface", "lo", "--port", "27043", "--duration", "0.3",
                                 "--save-capture", old.string(), "--output-dir", out.Str()}));
  EXPECT_EQ(quiet.Wait(), kCannotCheck) << quiet.Err();
  EXPECT_NE(quiet.Err().find("no sFlow datagram arrived"), std::string::npos) << quiet.Err();
  EXPECT_EQ(ReadBytes(old), "an earlier capture");
  EXPECT_EQ(fs::directory_iterator(m_dir.Path())->path(), old) << "no temporary file left";

  // A FIFO would block the run before it listens: refused at once instead.
  const fs::path fifo = m_dir.Path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ChildProcess piped(ListenArgs({"--interface", "lo", "--port", "27043", "--duration", "5", "--save-capture",
                                 fifo.string(), "--output-dir", out.Str()}));
  EXPECT_EQ(piped.Wait(3000), kCannotCheck);
  EXPECT_EQ(LineCount(piped.Err()), 1u) << piped.Err();
  EXPECT_NE(piped.Err().find("is not a regular file"), std::string::npos) << piped.Err();
}

}  // namespace
}  // namespace dravik::cli
