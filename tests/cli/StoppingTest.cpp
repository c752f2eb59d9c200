// Stopping never loses a run: dravik-cli as a real child process under the signals a terminal, `timeout`
// and a dropped session send, and with nobody left reading its output. Each case runs many times, so
// that a race between the signals and the save shows.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli/CheckCommand.h"
#include "testsupport/CaptureBuilder.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/CliOutput.h"
#include "testsupport/Files.h"
#include "testsupport/UdpLoopback.h"

namespace dravik::cli {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using namespace dravik::test;

const std::string kProgram = DRAVIK_CLI_PROGRAM;
constexpr int kRuns = 20;

/// The bytes of a pcap capture of n realistic datagrams that pass every rule.
std::string PassingCaptureBytes(const TempFolder& dir, int n) {
  const std::string path = (dir.Path() / "in.pcap").string();
  std::vector<Bytes> datagrams;
  for (int i = 1; i <= n; ++i)
    datagrams.push_back(EncodeDatagram(RealisticDatagram(static_cast<std::uint32_t>(i))));
  WriteDatagramCapture(path, datagrams, {192, 0, 2, 10}, {192, 0, 2, 1}, 6343);
  return ReadBytes(path);
}

/// A listen run that has checked three datagrams, its child leading a process group of its own.
std::unique_ptr<ChildProcess> ListenWithThreeDatagrams(const TempFolder& out, ChildProcess::Options options) {
  options.ownGroup = true;
  auto child = std::make_unique<ChildProcess>(
      std::vector<std::string>{kProgram, "listen", "--address", "127.0.0.1", "--port", "0", "--interval",
                               "0.05", "--output-dir", out.Str()},
      options);
  if (!child->WaitForErr("Ctrl-C ends")) return child;
  UdpSender sender(ListenAnnouncedPort(child->Err()));
  for (std::uint32_t seq = 1; seq <= 3; ++seq) sender.Send(EncodeDatagram(RealisticDatagram(seq)));
  return child;
}

// `timeout` sends SIGTERM to the program and to its group, so it arrives twice; a dropped session hangs
// up, perhaps more than once. Each is one stop: the run ends with its report and its files.
TEST(StoppingTest, RepeatedSigtermOrSighupIsOneStopThatKeepsTheReportAndFiles) {
  struct Case {
    const char* name;
    int first, second;
    bool toGroup;  // the second goes to the process group, as `timeout` sends it
  };
  const Case cases[] = {{"timeout: SIGTERM to the child and its group", SIGTERM, SIGTERM, true},
                        {"SIGHUP twice", SIGHUP, SIGHUP, false},
                        {"SIGTERM then SIGHUP", SIGTERM, SIGHUP, true}};
  for (const Case& c : cases) {
    for (int run = 0; run < kRuns; ++run) {
      SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(run));
      TempFolder out;
      auto child = ListenWithThreeDatagrams(out, {});
      ASSERT_TRUE(child->WaitForOut(" datagrams 3 ")) << child->Err() << child->Out();
      child->Signal(c.first);
      if (c.toGroup)
        child->SignalGroup(c.second);
      else
        child->Signal(c.second);
      ASSERT_EQ(child->Wait(), kAllPassed) << child->Err();
      EXPECT_NE(child->Out().find("Ended by: a stop signal\n"), std::string::npos) << child->Out();
      EXPECT_NE(child->Out().find("Verdict: compatible"), std::string::npos) << child->Out();
      EXPECT_EQ(LineCount(ReadBytes(out.Path() / "Dravik_Flows.txt")), 21u);
    }
  }
}

// `tcpdump -w - | dravik-cli check -` and Ctrl-C: the signal reaches dravik-cli while its input is still
// open; it ends the input, and the report covers what arrived. SIGTERM (twice, from `timeout`) does the same.
TEST(StoppingTest, CheckFromAPipeEndsItsInputAtAStopAndReportsWhatArrived) {
  TempFolder dir;
  const std::string capture = PassingCaptureBytes(dir, 4);
  struct Case {
    const char* name;
    std::vector<int> signals;
  };
  const Case cases[] = {{"Ctrl-C", {SIGINT}}, {"SIGTERM twice", {SIGTERM, SIGTERM}}, {"SIGHUP", {SIGHUP}}};
  for (const Case& c : cases) {
    for (int run = 0; run < kRuns; ++run) {
      SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(run));
      TempFolder out;
      ChildProcess child({kProgram, "check", "-", "--output-dir", out.Str()}, {.inputPipe = true});
      child.WriteInput(capture.data(), capture.size());
      // The input is read and the program waits for more, as behind a capture tool that goes on.
      for (int i = 0; i < 500 && !(child.UnreadInputBytes() == 0 && child.Sleeping()); ++i)
        ::usleep(10 * 1000);
      for (int signal : c.signals) child.Signal(signal);
      ASSERT_EQ(child.Wait(), kAllPassed) << child.Err();
      EXPECT_NE(child.Out().find("Ended by: a stop signal"), std::string::npos) << child.Out();
      EXPECT_NE(child.Out().find("Verdict: compatible"), std::string::npos) << child.Out();
      EXPECT_EQ(LineCount(ReadBytes(out.Path() / "Dravik_Flows.txt")), 28u);
      EXPECT_EQ(child.Err(), "");
    }
  }
}

// `tcpdump -w - | dravik-cli relay --dry-run --from-capture -` ends as check does: a stop ends the
// input still open, and the summary covers what arrived.
TEST(StoppingTest, ADryRunRelayFromAPipeEndsItsInputAtAStopWithItsSummary) {
  TempFolder dir;
  const std::string capture = PassingCaptureBytes(dir, 4);
  ChildProcess child({kProgram, "relay", "--dry-run", "--from-capture", "-"}, {.inputPipe = true});
  child.WriteInput(capture.data(), capture.size());
  for (int i = 0; i < 500 && !(child.UnreadInputBytes() == 0 && child.Sleeping()); ++i) ::usleep(10 * 1000);
  child.Signal(SIGTERM);
  ASSERT_EQ(child.Wait(5000), kAllPassed) << child.Err();  // -1: the stop did not end it
  EXPECT_NE(child.Out().find("Dry run (nothing sent): 4 datagrams received on standard input\n"),
            std::string::npos)
      << child.Out();
  EXPECT_NE(child.Out().find("-> out: compatible, 100%"), std::string::npos) << child.Out();
}

// `send --from-capture -` behind a capture tool's pipe: a stop ends the sending, told as stopped, not as
// a damaged capture, and it is no failure.
TEST(StoppingTest, SendFromAPipeStoppedIsToldAsStoppedNotAsADamagedCapture) {
  TempFolder dir;
  const std::string capture = PassingCaptureBytes(dir, 4);
  UdpPortHolder listener("127.0.0.1");
  ChildProcess child({kProgram, "send", "--to", "127.0.0.1:" + std::to_string(listener.Port()),
                      "--from-capture", "-", "--rate", "100000"},
                     {.inputPipe = true});
  child.WriteInput(capture.data(), capture.size());
  for (int i = 0; i < 500 && !(child.UnreadInputBytes() == 0 && child.Sleeping()); ++i) ::usleep(10 * 1000);
  child.Signal(SIGTERM);
  ASSERT_EQ(child.Wait(5000), kAllPassed) << child.Out() << child.Err();
  EXPECT_NE(child.Out().find("Sent 4 datagrams "), std::string::npos) << child.Out();
  EXPECT_NE(child.Out().find(", stopped early.\n"), std::string::npos) << child.Out();
  EXPECT_EQ(child.Out().find("damaged"), std::string::npos) << child.Out();
}

// `check big.pcap | head -1` and `listen ... | head -1`: nobody reads standard output any more. The
// program stops printing, still writes its files, and says so in one line with a failing status.
TEST(StoppingTest, AClosedOutputPipeStillWritesTheFilesAndFailsWithOneLine) {
  TempFolder dir;
  const std::string capture = PassingCaptureBytes(dir, 4);
  const std::string path = (dir.Path() / "in.pcap").string();
  const std::string message = "dravik-cli: the report could not be written to standard output\n";
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("check, run " + std::to_string(run));
    TempFolder out;
    ChildProcess child({kProgram, "check", path, "--output-dir", out.Str()}, {.outputClosed = true});
    EXPECT_EQ(child.Wait(), kCannotCheck);
    EXPECT_EQ(child.Err(), message);
    EXPECT_EQ(LineCount(ReadBytes(out.Path() / "Dravik_Flows.txt")), 28u);
  }
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE("listen, run " + std::to_string(run));
    TempFolder out;
    // No --duration: the closed output itself must end the run, or it would listen on unseen forever.
    ChildProcess child({kProgram, "listen", "--address", "127.0.0.1", "--port", "0", "--interval", "0.5",
                        "--output-dir", out.Str()},
                       {.outputClosed = true});
    ASSERT_TRUE(child.WaitForErr("Ctrl-C ends")) << child.Err();
    UdpSender sender(ListenAnnouncedPort(child.Err()));
    for (std::uint32_t seq = 1; seq <= 3; ++seq) sender.Send(EncodeDatagram(RealisticDatagram(seq)));
    EXPECT_EQ(child.Wait(), kCannotCheck);
    EXPECT_NE(child.Err().find(message), std::string::npos) << child.Err();
    EXPECT_EQ(child.Err().find(message), child.Err().size() - message.size()) << child.Err();
    EXPECT_EQ(LineCount(ReadBytes(out.Path() / "Dravik_Flows.txt")), 21u);
  }
}

}  // namespace
}  // namespace dravik::cli
