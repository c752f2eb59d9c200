// dravik-cli listen as a real process on real loopback sockets: socket mode, stop signals, watch
// mode beside a collector that owns the port, start-up errors, and live versus a capture.

#include <gtest/gtest.h>
#include <pcap/dlt.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/CheckCommand.h"
#include "reception/LiveCapture.h"
#include "testsupport/CaptureBuilder.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/Files.h"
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

/// The port the child says it listens on ("... port 41234 (UDP socket)").
std::uint16_t AnnouncedPort(const std::string& err) {
  std::smatch m;
  if (!std::regex_search(err, m, std::regex(" port ([0-9]+) \\(UDP socket\\)"))) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1]));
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

std::size_t LineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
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

bool HasIPv6Loopback() {
  try {
    UdpPortHolder probe("::1");
    return true;
  } catch (const std::exception&) {
    return false;
  }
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
    const std::uint16_t port = AnnouncedPort(child.Err());
    ASSERT_NE(port, 0) << child.Err();
    UdpSender sender(port, address);
    for (const Bytes& d : datagrams) sender.Send(d);

    EXPECT_EQ(child.Wait(), kRulesFailed) << child.Err();
    const std::string& report = child.Out();
    EXPECT_NE(report.find("Ended by: --count\n"), std::string::npos) << report;
    EXPECT_NE(report.find("sFlow datagrams checked: 21\n"), std::string::npos) << report;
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

TEST_F(ListenCommandTest, ReportWritesTheHtmlReportOfTheRunInWallTime) {
  const std::vector<Bytes> datagrams = MixedDatagrams();
  const std::string report = (m_dir.Path() / "report.html").string();
  ChildProcess child(
      ListenArgs({"--address", "127.0.0.1", "--port", "0", "--count", std::to_string(datagrams.size()),
                  "--output-dir", Out(), "--report", report}));
  ASSERT_TRUE(child.WaitForErr("Ctrl-C ends")) << child.Err();
  const std::uint16_t port = AnnouncedPort(child.Err());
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
  const std::uint16_t port = AnnouncedPort(child.Err());
  UdpSender sender(port);
  for (const Bytes& d : datagrams) sender.Send(d);
  ASSERT_EQ(child.Wait(), kRulesFailed) << child.Err();

  // The same datagrams as a capture would have them: from 127.0.0.1 to the port.
  const std::string capture = (m_dir.Path() / "same.pcap").string();
  {
    PcapFileWriter w(capture, DLT_EN10MB);
    std::int64_t time = 1768471200LL * 1000000;
    for (const Bytes& d : datagrams) {
      w.Write(time += 1000,
              WithEthernet(0x0800, UdpOverIPv4({127, 0, 0, 1}, {127, 0, 0, 1}, 50000, port, d)));
    }
    w.Close();
  }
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
    UdpSender sender(AnnouncedPort(child.Err()));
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

TEST_F(ListenCommandTest, JsonGivesOneObjectPerIntervalThenTheFinalReport) {
  ChildProcess child(ListenArgs({"--address", "127.0.0.1", "--port", "0", "--json", "--interval", "0.05",
                                 "--count", "3", "--output-dir", Out()}));
  ASSERT_TRUE(child.WaitForErr("Ctrl-C ends")) << child.Err();
  UdpSender sender(AnnouncedPort(child.Err()));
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
  EXPECT_EQ(report["source"]["datagrams"], 3);
  EXPECT_EQ(report["verdict"]["level"], "compatible");
  EXPECT_EQ(report["senders"][0]["address"], "127.0.0.1");
  EXPECT_EQ(report["senders"][0]["datagrams"], 3);
  // Nothing but JSON on standard output: the note about the flows file goes to standard error.
  EXPECT_NE(child.Err().find("Wrote "), std::string::npos);
}

TEST_F(ListenCommandTest, ASecondSigintEndsAtOnceWritingNothing) {
  // Nobody reads its output: the interval lines fill the pipe and the run blocks writing, so the
  // first Ctrl-C cannot finish; the second must end it anyway, without files.
  ChildProcess child(
      ListenArgs({"--address", "127.0.0.1", "--port", "0", "--interval", "0.001", "--output-dir", Out()}),
      {.dropNetRaw = false, .readOutput = false});
  ASSERT_TRUE(child.WaitForErr("Ctrl-C ends")) << child.Err();
  // Wait until the pipe is full (64 KiB on Linux) and the run is stuck writing its next line.
  for (int i = 0; i < 1000 && child.UnreadOutputBytes() < 60000; ++i) ::usleep(10 * 1000);
  ASSERT_GE(child.UnreadOutputBytes(), 60000u);
  ::usleep(100 * 1000);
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
  EXPECT_NE(child.Out().find("sFlow datagrams checked: 21\n"), std::string::npos) << child.Out();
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

TEST_F(ListenCommandTest, AStartUpProblemIsOneClearLineStatusTwoAndNothingWritten) {
  UdpPortHolder taken("127.0.0.1");
  const struct {
    const char* what;
    std::vector<std::string> args;
    bool dropNetRaw;
    std::string says;
  } cases[] = {
      {"port taken",
       {"--address", "127.0.0.1", "--port", std::to_string(taken.Port())},
       false,
       "another program already receives on this port"},
      {"bad address", {"--address", "300.1.2.3"}, false, "'300.1.2.3' is not an IPv4 or IPv6 address"},
      {"bad interface",
       {"--interface", "nosuchif0"},
       false,
       "cannot watch interface nosuchif0: there is no such interface"},
      {"no permission",
       {"--interface", "lo"},
       true,
       "needs root or the CAP_NET_RAW capability: run it with sudo, or allow it once with sudo setcap "
       "cap_net_raw+ep "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--output-dir", Out(), "--duration", "5"});
    ChildProcess child(ListenArgs(args), {.dropNetRaw = c.dropNetRaw, .readOutput = true});
    EXPECT_EQ(child.Wait(), kCannotCheck);
    EXPECT_EQ(child.Out(), "");
    EXPECT_EQ(LineCount(child.Err()), 1u) << child.Err();
    EXPECT_EQ(child.Err().rfind("dravik-cli: ", 0), 0u) << child.Err();
    EXPECT_NE(child.Err().find(c.says), std::string::npos) << child.Err();
    EXPECT_TRUE(fs::is_empty(m_dir.Path()));
  }
}

}  // namespace
}  // namespace dravik::cli
