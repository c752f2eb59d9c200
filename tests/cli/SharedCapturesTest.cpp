// dravik-cli check on public sFlow captures, against what tshark found in them (ground truth).

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "cli/CheckCommand.h"

namespace dravik::cli {
namespace {

namespace fs = std::filesystem;

const fs::path kCaptures = fs::path(DRAVIK_SHARED_TESTDATA) / "sflow-captures";

struct GroundTruth {
  std::uint64_t datagrams = 0;
  std::map<std::string, std::uint64_t> senders;
  std::string firstTimeText;  // HH:MM:SS of the first sFlow frame, UTC
};

GroundTruth ReadGroundTruth(const std::string& stem) {
  GroundTruth truth;
  std::ifstream summary(kCaptures / "groundtruth" / (stem + ".summary.txt"));
  for (std::string line; std::getline(summary, line);) {
    if (line.rfind("datagrams: ", 0) == 0) truth.datagrams = std::stoull(line.substr(11));
    if (line.rfind("sender=", 0) == 0) {
      auto colon = line.rfind(": ");
      truth.senders[line.substr(7, colon - 7)] = std::stoull(line.substr(colon + 2));
    }
  }
  std::ifstream datagrams(kCaptures / "groundtruth" / (stem + ".datagrams.csv"));
  std::string header, first;
  std::getline(datagrams, header);
  std::getline(datagrams, first);
  std::istringstream fields(first);
  std::string frame, epoch;
  std::getline(fields, frame, ',');
  std::getline(fields, epoch, ',');
  std::time_t seconds = std::stoll(epoch.substr(0, epoch.find('.')));
  std::tm t{};
  gmtime_r(&seconds, &t);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &t);
  truth.firstTimeText = text;
  return truth;
}

/// The "address: count" lines after the senders caption.
std::map<std::string, std::uint64_t> SendersOf(const std::string& report) {
  std::map<std::string, std::uint64_t> senders;
  std::istringstream in(report.substr(report.find("UDP Packets received (SrcIP:#)\n") + 31));
  for (std::string line; std::getline(in, line) && !line.empty();) {
    auto colon = line.rfind(": ");
    senders[line.substr(0, colon)] = std::stoull(line.substr(colon + 2));
  }
  return senders;
}

TEST(SharedCaptures, DatagramsSendersAndCaptureTimesMatchGroundTruth) {
  if (!fs::is_directory(kCaptures)) {
    GTEST_SKIP() << "the shared sFlow captures are not at " << kCaptures << "; nothing to compare";
  }
  fs::path out = fs::temp_directory_path() / ("dravik-shared-" + std::to_string(::getpid()));
  fs::create_directories(out);
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(kCaptures)) {
    if (entry.path().extension() != ".pcap") continue;
    std::string stem = entry.path().stem().string();
    SCOPED_TRACE(stem);
    GroundTruth truth = ReadGroundTruth(stem);

    CheckOptions options;
    options.capturePath = entry.path().string();
    options.debug = true;
    options.outputDir = out.string();
    options.timeFormatter = FixedTimeFormatter();
    std::ostringstream report, err;
    int status = RunCheck(options, report, err);

    // None of these public captures is fully compatible (IPv6 agents, counter samples, other
    // record formats, IPv6 or double-tagged frames, or a datagram cut short); the ones that lose no
    // packet Veltrix shows are compatible for flows and exit 0.
    const bool forFlows = report.str().find("\nVerdict: compatible for flows: ") != std::string::npos;
    EXPECT_EQ(status, forFlows ? kAllPassed : kRulesFailed) << err.str();
    // Every sFlow datagram tshark decoded reached the checker, from the sender tshark names; other
    // UDP traffic to the port (NetFlow in one capture) reaches it too, as it would live.
    auto senders = SendersOf(report.str());
    std::uint64_t total = 0;
    for (const auto& [address, count] : senders) total += count;
    EXPECT_GE(total, truth.datagrams);
    for (const auto& [address, count] : truth.senders) EXPECT_EQ(senders[address], count) << address;
    // The checker's clock is the capture time.
    std::ifstream debug(out / "Dravik_Debug.txt");
    std::string header, line;
    std::getline(debug, header);
    std::getline(debug, line);
    if (line.rfind("Exception: ", 0) == 0) line = line.substr(11);
    EXPECT_EQ(line.substr(0, 8), truth.firstTimeText);
    ++checked;
  }
  fs::remove_all(out);
  EXPECT_EQ(checked, 11);
}

}  // namespace
}  // namespace dravik::cli
