// Every profile of the synthetic exporter, written to a capture and decoded by tshark, an
// independent sFlow decoder: no packet is malformed and no expert warning or error is raised, in
// the datagrams or in the sampled frames they carry. Skipped where tshark is not installed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "sflowgen/Profiles.h"
#include "testsupport/CaptureBuilder.h"

namespace dravik::test {
namespace {

namespace fs = std::filesystem;

constexpr int kDatagramsPerProfile = 200;

std::optional<std::string> FindTshark() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/tshark";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

/// Standard output of a shell command, and whether it ended with status 0.
std::string RunShell(const std::string& command, bool& ok) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    ok = false;
    return out;
  }
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ok = ::pclose(pipe) == 0;
  return out;
}

/// The profile's first datagrams as a capture of Ethernet frames, UDP to the sFlow port.
void WriteProfileCapture(const sflowgen::Profile& profile, const std::string& path) {
  PcapFileWriter out(path, 1);
  sflowgen::ProfileGenerator generator(profile, kDatagramsPerProfile);
  std::int64_t micros = 1797258125LL * 1000000;
  for (int i = 0; i < kDatagramsPerProfile; ++i) {
    const sflowgen::Outgoing datagram = generator.Next();
    const std::array<std::uint8_t, 4> sender{192, 0, 2, static_cast<std::uint8_t>(10 + datagram.sender)};
    out.Write(micros,
              WithEthernet(0x0800, UdpOverIPv4(sender, {192, 0, 2, 1}, 50000, 6343, datagram.payload)));
    micros += 1000;
  }
  out.Close();
}

class EveryProfileDecoded : public ::testing::TestWithParam<std::string_view> {};

TEST_P(EveryProfileDecoded, ByTsharkWithoutMalformedPacketsOrExpertWarnings) {
  const auto tshark = FindTshark();
  if (!tshark) GTEST_SKIP() << "tshark is not installed (Debian package 'tshark'): decoding check skipped";
  const sflowgen::Profile* profile = sflowgen::FindProfile(GetParam());
  ASSERT_NE(profile, nullptr);
  const fs::path dir = fs::temp_directory_path() / ("dravik-tshark-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string capture = (dir / (std::string(profile->name) + ".pcap")).string();
  WriteProfileCapture(*profile, capture);

  bool ok = false;
  const std::string errors = (dir / "tshark-errors.txt").string();
  // Every frame that tshark found malformed or flagged at warning level or above, with its messages.
  const std::string flagged = RunShell(*tshark + " -n -o ip.check_checksum:TRUE -r " + capture +
                                           " -Y '_ws.malformed || _ws.expert.severity >= 0x00600000'"
                                           " -T fields -e frame.number -e _ws.expert.message 2>" +
                                           errors,
                                       ok);
  EXPECT_TRUE(ok) << "tshark failed: " << RunShell("cat " + errors, ok);
  EXPECT_TRUE(flagged.empty()) << "frames tshark flags in profile " << profile->name << ":\n"
                               << flagged.substr(0, 2000);
  // The datagrams were read as sFlow, with the sampled frames decoded down to TCP, UDP or ICMP.
  const std::string layers =
      RunShell(*tshark + " -n -r " + capture + " -c 1 -T fields -e frame.protocols 2>/dev/null", ok);
  if (!profile->netflow) {
    EXPECT_NE(layers.find(":sflow"), std::string::npos) << layers;
  }
  if (!profile->netflow && profile->rawHeader) {
    EXPECT_NE(layers.find("sflow:eth:ethertype:"), std::string::npos) << layers;
    EXPECT_TRUE(layers.find(":tcp") != std::string::npos || layers.find(":udp:") != std::string::npos)
        << layers;
  }
  if (!std::getenv("DRAVIK_KEEP_TSHARK_OUTPUT")) fs::remove_all(dir);
}

std::vector<std::string_view> ProfileNames() {
  std::vector<std::string_view> names;
  for (const sflowgen::Profile& p : sflowgen::Profiles()) names.push_back(p.name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(Profiles, EveryProfileDecoded, ::testing::ValuesIn(ProfileNames()),
                         [](const auto& info) {
                           std::string name(info.param);
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

}  // namespace
}  // namespace dravik::test
