// check --by-exporter: every exporter of a capture with several senders is judged exactly as a check
// of the capture filtered to that sender judges it (counters, findings, health, verdict and flows
// file), on the shared captures with several senders and on a written fleet of the send profiles.

#include <gtest/gtest.h>
#include <pcap/dlt.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/CheckCommand.h"
#include "cli/ExporterFiles.h"
#include "fleet/FleetRun.h"
#include "reception/CaptureWriter.h"
#include "reception/Decapsulate.h"
#include "sflowgen/Profiles.h"
#include "testsupport/CaptureBuilder.h"
#include "testsupport/CliOutput.h"
#include "testsupport/Files.h"

namespace dravik::cli {
namespace {

namespace fs = std::filesystem;
using namespace dravik::test;
using nlohmann::json;

const std::string kSampleCapture = std::string(DRAVIK_SOURCE_DIR) + "/data/sample-sflow.pcap";
const std::string kSharedCaptures = std::string(DRAVIK_SHARED_TESTDATA) + "/sflow-captures";
constexpr std::int64_t kStartSeconds = 1768471200;  // 2026-01-15 10:00:00 UTC

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Result {
  int status;
  std::string out, err;
};

Result Check(CheckOptions options) {
  std::ostringstream out, err;
  const int status = RunCheck(options, out, err);
  return {status, out.str(), err.str()};
}

/// Writes the packets of capture that are UDP to port 6343 from sender (all of them when sender is
/// empty) to path, as they are, with libpcap's writer.
std::uint64_t WriteFiltered(const std::string& capture, const std::string& sender, const std::string& path) {
  reception::CaptureReader reader(capture);
  reception::CaptureWriter writer(path, reader.Datalink(), reader.SnapshotLength());
  std::uint64_t written = 0;
  reception::CapturedPacket packet;
  while (reader.Next(packet)) {
    const reception::DecapResult d =
        reception::Decapsulate(reader.Link(), packet.data, packet.captured, packet.wireLength, 6343);
    if (d.kind != reception::PacketKind::Datagram || d.sender.ToText() != sender) continue;
    writer.Write(packet);
    ++written;
  }
  writer.Finish();
  return written;
}

/// A check document without what describes the input rather than the exporter: the capture's
/// packets, and the packet numbers where findings were first seen, which keep the whole capture's
/// numbering in a fleet.
json Judged(json report) {
  report.erase("source");
  for (json& finding : report["findings"]) finding["first_seen"].erase("packet");
  return report;
}

/// The property for one capture: returns the exporters' addresses, worst first.
std::vector<std::string> ExpectEachExporterAsIfAlone(const std::string& capture) {
  TempFolder dir;
  CheckOptions fleet;
  fleet.capturePath = capture;
  fleet.byExporter = true;
  fleet.filesPerExporter = true;
  fleet.json = true;
  fleet.outputDir = dir.Str();
  const Result all = Check(fleet);
  EXPECT_EQ(all.err, "");
  const json document = json::parse(all.out);
  std::vector<std::string> addresses;
  for (const json& exporter : document["exporters"]) {
    const std::string address = exporter["exporter"];
    addresses.push_back(address);
    SCOPED_TRACE(capture + ", exporter " + address);
    const fs::path alone = dir.Path() / ("alone-" + ExporterFolderName(address));
    fs::create_directory(alone);
    const std::string filtered = (alone / "filtered.pcap").string();
    EXPECT_GT(WriteFiltered(capture, address, filtered), 0u);
    CheckOptions single;
    single.capturePath = filtered;
    single.json = true;
    single.outputDir = alone.string();
    const Result one = Check(single);
    EXPECT_EQ(one.err, "");
    if (one.out.empty()) continue;  // no document: the failure above says why
    const json expected = json::parse(one.out);

    EXPECT_EQ(Judged(exporter["report"]), Judged(expected));
    EXPECT_EQ(exporter["report"]["source"]["datagrams"], expected["source"]["datagrams"]);
    const std::string flows = ReadFile(dir.Path() / ExporterFolderName(address) / kFlowsFileName);
    EXPECT_EQ(flows, ReadFile(alone / kFlowsFileName));
  }
  return addresses;
}

TEST(CheckByExporter, EachSenderOfTheSampleCaptureIsJudgedAsTheCaptureOfItAlone) {
  EXPECT_EQ(ExpectEachExporterAsIfAlone(kSampleCapture).size(), 2u);
}

TEST(CheckByExporter, EachSenderOfASharedCaptureWithNineIsJudgedAsTheCaptureOfItAlone) {
  const std::string capture = kSharedCaptures + "/tcpdump-sflow_multiple_counter_30_pdus.pcap";
  if (!fs::exists(capture)) GTEST_SKIP() << "shared capture missing: " << capture;
  EXPECT_EQ(ExpectEachExporterAsIfAlone(capture).size(), 9u);
}

/// A capture of a fleet of send profiles, interleaved: each sender its profile, IPv4 and IPv6.
struct FleetCapture {
  struct Sender {
    const char* profile;
    Bytes (*frame)(const Bytes& payload, int index);
  };
  static Bytes FromV4(const Bytes& payload, int index) {
    return WithEthernet(0x0800, UdpOverIPv4({198, 51, 100, static_cast<std::uint8_t>(index)}, {192, 0, 2, 1},
                                            40000, 6343, payload));
  }
  static Bytes FromV6(const Bytes& payload, int) {
    return WithEthernet(0x86DD, UdpOverIPv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42},
                                            {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                                            40000, 6343, payload));
  }

  explicit FleetCapture(const std::string& path) {
    const std::vector<Sender> senders = {{"compatible", FromV4},    {"qinq", FromV4},
                                         {"vlan-source", FromV4},   {"sequence-reset", FromV4},
                                         {"with-counters", FromV4}, {"ipv6-traffic", FromV6}};
    constexpr int kPerSender = 60;
    std::vector<sflowgen::ProfileGenerator> generators;
    for (const Sender& s : senders) generators.emplace_back(*sflowgen::FindProfile(s.profile), kPerSender);
    reception::CaptureWriter writer(path, DLT_EN10MB, 65535);
    std::int64_t micros = 0;
    for (int i = 0; i < kPerSender; ++i) {
      for (std::size_t s = 0; s < senders.size(); ++s) {
        const Bytes frame = senders[s].frame(generators[s].Next().payload, static_cast<int>(s + 1));
        micros += 7919;  // senders a few milliseconds apart
        writer.Write({frame.data(), frame.size(), frame.size(), kStartSeconds + micros / 1000000,
                      static_cast<std::uint32_t>(micros % 1000000)});
      }
    }
    writer.Finish();
  }
};

TEST(CheckByExporter, EachSenderOfAWrittenFleetIsJudgedAsTheCaptureOfItAlone) {
  TempFolder dir;
  const std::string capture = (dir.Path() / "fleet.pcap").string();
  FleetCapture write(capture);
  // Worst first: VLAN sources lose everything, QinQ half, the restart some; the rest lose nothing.
  const std::vector<std::string> order = ExpectEachExporterAsIfAlone(capture);
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(order[0], "198.51.100.3");
  EXPECT_EQ(order[1], "198.51.100.2");
  EXPECT_EQ(order[2], "198.51.100.4");
  EXPECT_EQ(order[5], "198.51.100.1");
  EXPECT_NE(std::find(order.begin(), order.end(), "2001:db8::42"), order.end());
}

TEST(CheckByExporter, TextTableFilesPerExporterAndTheWorstExportersStatus) {
  TempFolder dir;
  const std::string capture = (dir.Path() / "fleet.pcap").string();
  FleetCapture write(capture);
  const fs::path out = dir.Path() / "out";
  fs::create_directory(out);
  CheckOptions options;
  options.capturePath = capture;
  options.outputDir = out.string();

  // Without files per exporter: the table, no file, and the output says so.
  options.byExporter = true;
  Result r = Check(options);
  EXPECT_EQ(r.status, kRulesFailed) << r.err;
  EXPECT_NE(r.out.find("Exporters: 6\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("198.51.100.3   "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Fleet: 1 compatible, 2 compatible for flows, 2 usable with losses, 1 not usable\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("No file per exporter written (--files-per-exporter writes Dravik_Flows.txt"),
            std::string::npos);
  EXPECT_TRUE(fs::is_empty(out));

  // Files per exporter: a folder each, with a safe name, and the lines written said.
  options.filesPerExporter = true;
  options.debug = true;
  r = Check(options);
  EXPECT_EQ(r.status, kRulesFailed) << r.err;
  std::vector<std::string> folders;
  for (const auto& entry : fs::directory_iterator(out)) folders.push_back(entry.path().filename().string());
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"198.51.100.1", "198.51.100.2", "198.51.100.3", "198.51.100.4",
                                               "198.51.100.5", "2001_db8__42"}));
  EXPECT_TRUE(fs::exists(out / "2001_db8__42" / kDebugFileName));
  // One line for the whole fleet, however large, naming the worst exporter's folder.
  const std::string wrote =
      "Wrote Dravik_Flows.txt and Dravik_Debug.txt of 6 exporters into a folder each under " + out.string() +
      " (";
  EXPECT_NE(r.out.find(wrote), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" flow lines in all; the worst exporter's folder: " + (out / "198.51.100.3").string() +
                       ")\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Wrote "), r.out.rfind("Wrote ")) << r.out;

  // --exporter judges only those; the status is the worst of them.
  options = {};
  options.capturePath = capture;
  options.outputDir = out.string();
  options.exporters = {"198.51.100.1", "2001:DB8:0::42"};
  r = Check(options);
  EXPECT_EQ(r.status, kAllPassed) << r.out << r.err;
  EXPECT_NE(r.out.find("Exporters: 2\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2001:db8::42"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Left out: 240 datagrams from senders not asked for with --exporter"),
            std::string::npos);
  options.strict = true;  // the IPv6 traffic of one makes it compatible for flows only
  EXPECT_EQ(Check(options).status, kRulesFailed);

  // The files of one exporter: its folder named in full.
  options.exporters = {"198.51.100.2"};
  options.filesPerExporter = true;
  r = Check(options);
  EXPECT_NE(r.out.find("Wrote Dravik_Flows.txt of 1 exporter into " + (out / "198.51.100.2").string() + " (" +
                       std::to_string(LineCount(ReadFile(out / "198.51.100.2" / kFlowsFileName))) +
                       " flow lines)\n"),
            std::string::npos)
      << r.out;
}

/// The peak memory of a check run in a child process, in KiB.
long PeakKiBOfCheck(const CheckOptions& options) {
  const pid_t child = ::fork();
  if (child == 0) {
    std::ostringstream out, err;
    ::_exit(RunCheck(options, out, err) <= kRulesFailed ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  EXPECT_EQ(::wait4(child, &status, 0, &usage), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return usage.ru_maxrss;
}

// A few exporters chosen among thousands fill a batch slowly; the mapped capture read meanwhile
// must not all stay in memory until the batch is full.
TEST(CheckByExporter, AFewExportersChosenAmongManyKeepLittleOfTheCaptureInMemory) {
  TempFolder dir;
  const std::string capture = (dir.Path() / "many.pcap").string();
  constexpr int kSenders = 20000, kDatagrams = 200000;  // about 200 MB
  sflowgen::ProfileGenerator generator(*sflowgen::FindProfile("compatible"), 64);
  std::vector<Bytes> payloads;
  for (int i = 0; i < 64; ++i) payloads.push_back(generator.Next().payload);
  {
    reception::CaptureWriter writer(capture, DLT_EN10MB, 65535);
    for (int i = 0; i < kDatagrams; ++i) {
      const int s = i % kSenders;
      const Bytes frame = WithEthernet(
          0x0800, UdpOverIPv4({198, 18, static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s)},
                              {192, 0, 2, 1}, 40000, 6343, payloads[i % payloads.size()]));
      writer.Write({frame.data(), frame.size(), frame.size(), kStartSeconds + i / 1000,
                    static_cast<std::uint32_t>(i % 1000) * 1000});
    }
    writer.Finish();
  }
  ASSERT_GT(fs::file_size(capture), 150u << 20);

  CheckOptions one;
  one.capturePath = capture;
  one.outputDir = dir.Path().string();
  one.exporters = {"198.18.0.3"};
  CheckOptions several = one;
  several.exporters.clear();
  // More than are checked at once, so that their datagrams are held back in a batch.
  for (int i = 1; i <= static_cast<int>(kFleetUnbatchedExporters) + 1; ++i) {
    const int sender = i * 997;  // spread over the senders
    several.exporters.push_back("198.18." + std::to_string(sender >> 8) + "." +
                                std::to_string(sender & 0xFF));
  }
  const long alone = PeakKiBOfCheck(one);
  const long chosen = PeakKiBOfCheck(several);
  // The batch holds at most 64 MiB of the capture read since its oldest datagram.
  EXPECT_LT(chosen - alone, 100 * 1024) << "one exporter: " << alone << " KiB, several: " << chosen << " KiB";
}

TEST(CheckByExporter, WrongExporterAddressesAndMisusedFlagsAreOneLineErrors) {
  TempFolder dir;
  struct Case {
    std::vector<std::string> exporters;
    bool byExporter, filesPerExporter;
    std::string error;
  } cases[] = {
      {{"exporter.example"},
       false,
       false,
       "dravik-cli: --exporter needs an IPv4 or IPv6 address (no name, no port), not 'exporter.example'\n"},
      {{"192.0.2.1:6343"},
       true,
       false,
       "dravik-cli: --exporter needs an IPv4 or IPv6 address (no name, no port), not '192.0.2.1:6343'\n"},
      {{}, false, true, "dravik-cli: --files-per-exporter needs --by-exporter (or --exporter ADDR)\n"},
      {{"203.0.113.77"},
       false,
       false,
       "dravik-cli: no sFlow datagram from 203.0.113.77 in " + kSampleCapture +
           ": its 16 datagrams to port 6343 came from other senders; leave out --exporter to see them all\n"},
  };
  for (const Case& c : cases) {
    CheckOptions options;
    options.capturePath = kSampleCapture;
    options.outputDir = dir.Str();
    options.exporters = c.exporters;
    options.byExporter = c.byExporter;
    options.filesPerExporter = c.filesPerExporter;
    const Result r = Check(options);
    EXPECT_EQ(r.status, kCannotCheck);
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(ExporterFolderName("fe80::1%eth0/x"), "fe80__1_eth0_x");
  EXPECT_EQ(ExporterFolderName(".."), "_..");
}

}  // namespace
}  // namespace dravik::cli
