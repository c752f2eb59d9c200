// What dravik-cli relay sends, judged by others: tshark decodes every relayed datagram without a
// malformed packet or an expert warning or error, and a real collector (sfacctd from pmacct, started here on
// loopback) counts every flow sample that was sent. Each is skipped where the tool is missing.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pcap/dlt.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "relay/Rewriter.h"
#include "sflowgen/Profiles.h"
#include "testsupport/CaptureBuilder.h"
#include "testsupport/CheckerHarness.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/Files.h"
#include "testsupport/UdpLoopback.h"

namespace dravik::cli {
namespace {

namespace fs = std::filesystem;
using namespace dravik::test;

const std::string kProgram = DRAVIK_CLI_PROGRAM;

std::string Which(const std::string& tool) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/usr/local/bin/", "/usr/local/sbin/"})
    if (::access((dir + tool).c_str(), X_OK) == 0) return dir + tool;
  return {};
}

/// The port the relay announces ("relaying from 127.0.0.1:41234 ...").
std::uint16_t AnnouncedPort(const std::string& err) {
  std::smatch m;
  if (!std::regex_search(err, m, std::regex("from 127\\.0\\.0\\.1:([0-9]+)"))) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

/// A mixture of what exporters send that the fixes change: entity and VLAN sources, records beside
/// raw headers, counter samples, QinQ frames, expanded samples and an IPv6 agent; each profile from
/// an agent of its own.
std::vector<Bytes> ExporterMixture(int perProfile) {
  std::vector<Bytes> out;
  std::uint8_t agent = 1;
  for (const char* name :
       {"extended-records", "with-counters", "qinq", "expanded", "vlan-source", "ipv6-agent"}) {
    sflowgen::Profile profile = *sflowgen::FindProfile(name);
    if (profile.name == "extended-records") profile.sourceIdType = sflowgen::kSourceIdPhysicalEntity;
    std::optional<std::vector<std::uint8_t>> address;
    if (!profile.ipv6Agent) address = std::vector<std::uint8_t>{192, 0, 2, agent++};
    sflowgen::ProfileGenerator generator(profile, static_cast<std::uint64_t>(perProfile), address);
    for (int i = 0; i < perProfile; ++i) out.push_back(generator.Next().payload);
  }
  return out;
}

std::uint64_t FlowSamplesIn(const Bytes& datagram) {
  relay::DecodedDatagram tree;
  if (relay::Decode(ByteView(datagram.data(), datagram.size()), tree) != relay::LeftAlone::NothingToFix)
    return 0;
  std::uint64_t n = 0;
  for (const relay::DecodedSample& s : tree.samples) n += s.IsFlow() ? 1 : 0;
  return n;
}

/// Runs the relay from 127.0.0.1 to the port, with every fix; sends the datagrams through it.
class RunningRelay {
 public:
  explicit RunningRelay(std::uint16_t to, const std::string& toAddress = "127.0.0.1")
      : m_relay({kProgram, "relay", "--listen", "127.0.0.1:0", "--to", toAddress + ":" + std::to_string(to),
                 "--fix", "source-as-ifindex,strip-outer-tag", "--agent-map", "2001:db8::1=192.0.2.200"}) {}
  bool Started() {
    if (!m_relay.WaitForErr("; Ctrl-C ends")) return false;
    m_port = AnnouncedPort(m_relay.Err());
    return m_port != 0;
  }
  void Send(const std::vector<Bytes>& datagrams) {
    UdpSender exporter(m_port);
    for (const Bytes& d : datagrams) {
      exporter.Send(d);
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // within the socket buffers
    }
  }
  std::string Stop() {
    m_relay.Signal(SIGTERM);
    EXPECT_EQ(m_relay.Wait(), 0) << m_relay.Err();
    return m_relay.Out();
  }

 private:
  ChildProcess m_relay;
  std::uint16_t m_port = 0;
};

TEST(RelayCollectors, TsharkDecodesEveryRelayedDatagramWithoutAMalformedPacketOrAnExpertError) {
  const std::string tshark = Which("tshark");
  if (tshark.empty()) GTEST_SKIP() << "tshark is not installed (apt-get install tshark)";
  UdpPortHolder collector;
  // Room for everything relayed before it is read (root may go beyond net.core.rmem_max).
  const int room = 8 << 20;
  ::setsockopt(collector.Fd(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
  ::setsockopt(collector.Fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  RunningRelay relay(collector.Port());
  ASSERT_TRUE(relay.Started());
  const std::vector<Bytes> sent = ExporterMixture(20);
  relay.Send(sent);

  TempFolder folder;
  const std::string capture = (folder.Path() / "relayed.pcap").string();
  std::uint64_t received = 0, samples = 0, withRawHeader = 0;
  {
    PcapFileWriter pcap(capture, DLT_EN10MB);
    std::vector<std::uint8_t> buffer(65536);
    while (received < sent.size()) {
      pollfd p{collector.Fd(), POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      const ssize_t n = ::recv(collector.Fd(), buffer.data(), buffer.size(), 0);
      if (n <= 0) continue;
      const Bytes datagram(buffer.begin(), buffer.begin() + n);
      relay::DecodedDatagram tree;
      ASSERT_EQ(relay::Decode(ByteView(datagram.data(), datagram.size()), tree),
                relay::LeftAlone::NothingToFix);
      samples += tree.samples.size();
      withRawHeader += std::any_of(tree.records.begin(), tree.records.end(),
                                   [](const relay::DecodedRecord& r) { return r.format == 1; });
      pcap.Write(1797258125000000 + static_cast<std::int64_t>(received) * 1000,
                 WithEthernet(0x0800, UdpOverIPv4({127, 0, 0, 1}, {127, 0, 0, 1}, 40000, 6343, datagram)));
      ++received;
    }
    pcap.Close();
  }
  const std::string out = relay.Stop();
  ASSERT_EQ(received, sent.size()) << out;

  TempFolder outFolder;
  const fs::path bad = outFolder.Path() / "bad.txt", counts = outFolder.Path() / "counts.txt";
  // The sampled frames inside are decoded too (checksums included): a stripped tag or a changed
  // length would show there.
  const std::string tsharkRead = tshark + " -n -o ip.check_checksum:TRUE -r " + capture;
  ChildProcess errors(
      {"/bin/sh", "-c",
       tsharkRead +
           " -Y '_ws.malformed || _ws.expert.severity >= 6291456' -T fields -e frame.number -e "
           "_ws.expert.message > " +
           bad.string() + " 2>/dev/null && " + tsharkRead +
           " -Y sflow -T fields -e sflow_245.numsamples -e frame.protocols > " + counts.string() +
           " 2>/dev/null"});
  ASSERT_EQ(errors.Wait(60000), 0);
  EXPECT_EQ(ReadBytes(bad), "");
  std::istringstream lines(ReadBytes(counts));
  std::uint64_t frames = 0, tsharkSamples = 0, framesDecoded = 0;
  std::uint64_t n = 0;
  for (std::string protocols; lines >> n >> protocols;) {
    ++frames;
    tsharkSamples += n;
    // Down through the sampled Ethernet frame to its transport.
    framesDecoded += std::regex_search(protocols, std::regex(":sflow:eth:.*:(tcp|udp|icmp)")) ? 1 : 0;
  }
  EXPECT_EQ(frames, received);
  EXPECT_EQ(tsharkSamples, samples);
  EXPECT_EQ(framesDecoded, withRawHeader);
  EXPECT_GT(withRawHeader, 0u);
  // The mixture was really rewritten: counter samples dropped, sources, tags and the agent mapped.
  EXPECT_TRUE(std::regex_search(out, std::regex("drop-harmless +[1-9]")));
  EXPECT_TRUE(std::regex_search(out, std::regex("agent-map +20 datagrams")));
  EXPECT_TRUE(std::regex_search(out, std::regex("source-as-ifindex +40 datagrams")));
  EXPECT_TRUE(std::regex_search(out, std::regex("strip-outer-tag +[1-9]")));
}

TEST(RelayCollectors, SfacctdCountsEveryFlowSampleSentThroughTheRelay) {
  const std::string sfacctd = Which("sfacctd");
  if (sfacctd.empty()) GTEST_SKIP() << "sfacctd is not installed (apt-get install pmacct)";
  TempFolder folder;
  // sfacctd listens on a loopback address of its own: its port is found free and given back just
  // before it starts, and a test running beside this one that is given the same port on 127.0.0.1
  // would otherwise add its datagrams to the count.
  const std::string collectorAddress = "127.0.0.61";
  std::uint16_t collectorPort = 0;
  {
    UdpPortHolder free(collectorAddress);
    collectorPort = free.Port();
  }
  const fs::path csv = folder.Path() / "flows.csv";
  const fs::path config = folder.Path() / "sfacctd.conf";
  // Without renormalisation every flow sample counts one packet, so the packets add up to the samples.
  WriteBytes(config,
             "daemonize: false\n"
             "sfacctd_ip: " +
                 collectorAddress +
                 "\n"
                 "sfacctd_port: " +
                 std::to_string(collectorPort) +
                 "\n"
                 "plugins: print\n"
                 "aggregate: src_host, dst_host, proto, src_port, dst_port\n"
                 "print_output: csv\n"
                 "print_output_file: " +
                 csv.string() +
                 "\n"
                 "print_output_file_append: true\n"
                 "print_refresh_time: 1\n");
  ChildProcess collector({sfacctd, "-f", config.string()});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(collector.Running()) << collector.Err();

  RunningRelay relay(collectorPort, collectorAddress);
  ASSERT_TRUE(relay.Started());
  const std::vector<Bytes> sent = ExporterMixture(20);
  std::uint64_t flowSamples = 0;
  for (const Bytes& d : sent) flowSamples += FlowSamplesIn(d);
  relay.Send(sent);

  auto packetsCounted = [&csv] {
    std::ifstream in(csv);
    std::uint64_t packets = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line.starts_with("SRC_IP")) continue;
      // SRC_IP,DST_IP,SRC_PORT,DST_PORT,PROTOCOL,PACKETS,BYTES
      std::vector<std::string> fields;
      std::istringstream l(line);
      for (std::string f; std::getline(l, f, ',');) fields.push_back(f);
      if (fields.size() == 7) packets += std::stoull(fields[5]);
    }
    return packets;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (packetsCounted() < flowSamples && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // one more refresh: nothing more comes
  relay.Stop();
  collector.Signal(SIGTERM);
  collector.Wait();
  EXPECT_EQ(packetsCounted(), flowSamples);
  EXPECT_EQ(flowSamples, 6u * 20u * sflowgen::kSamplesPerDatagram);
}

}  // namespace
}  // namespace dravik::cli
