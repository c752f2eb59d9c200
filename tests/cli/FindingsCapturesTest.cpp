// Findings of real exporters and public captures, read from `dravik-cli check --json`.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/CheckCommand.h"
#include "nettypes/FieldResolver.h"

namespace dravik::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the check command in-process on capture files and compares its JSON report with fixed
// expectations. The fixture loads the network type tables and makes an output folder before each
// test. Report() then turns one capture into parsed JSON, and OfRule() narrows its findings to one
// rule. Three tests pin exact causes, texts and counts of a named capture, so replacing that
// capture changes the numbers. The last test checks sums that must hold for whatever captures are
// present.
const fs::path kShared = fs::path(DRAVIK_SHARED_TESTDATA);

class FindingsCapturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitNoxNetworkTypesV6(fs::path(DRAVIK_SOURCE_DIR) / "data");
    // The process id keeps test processes running at the same time out of each other's folder;
    // tests within one process reuse the name, because TearDown removes the folder after each.
    m_out = fs::temp_directory_path() / ("dravik-findings-" + std::to_string(::getpid()));
    fs::create_directories(m_out);
  }
  void TearDown() override {
    DoneNoxNetworkTypesV6();
    fs::remove_all(m_out);
  }

  /// The JSON report of a capture; skips the test when the capture is absent.
  json Report(const fs::path& capture, int* status = nullptr) {
    CheckOptions options;
    options.capturePath = capture.string();
    options.outputDir = m_out.string();
    options.json = true;
    std::ostringstream out, err;
    const int rc = RunCheck(options, out, err);
    if (status) *status = rc;
    // EXPECT rather than ASSERT, since ASSERT needs a function returning void. On failure the run
    // goes on to the parse, which throws if the output is not JSON.
    EXPECT_NE(rc, kCannotCheck) << err.str();
    return json::parse(out.str());  // stdout holds the JSON document and nothing else
  }

  /// The findings of one rule.
  static std::vector<json> OfRule(const json& report, int rule) {
    // Copies the matches in report order, so index 0 is the first one reported; the result is
    // empty when the rule has no finding.
    std::vector<json> found;
    for (const json& f : report["findings"])
      if (f["rule"] == rule) found.push_back(f);
    return found;
  }
  static bool AnyValueContains(const std::vector<json>& findings, const std::string& text) {
    for (const json& f : findings)
      if (f["value"].get<std::string>().find(text) != std::string::npos) return true;
    return false;
  }

  fs::path m_out;
};

TEST_F(FindingsCapturesTest, OpenVSwitchFailsRuleFiveOnlyForItsPhysicalEntitySourceIds) {
  const fs::path capture = kShared / "exporter-captures" / "ovs-dummy-rate1.pcap";
  // GTEST_SKIP returns only from the function it stands in, so this check belongs in the test
  // body, before Report().
  if (!fs::exists(capture)) GTEST_SKIP() << "no " << capture;
  const json r = Report(capture);
  const auto rule5 = OfRule(r, 5);
  // ASSERT, because the lines below index element 0, which must exist.
  ASSERT_EQ(rule5.size(), 1u) << r["findings"].dump(1);
  EXPECT_EQ(rule5[0]["cause"], "source_id_type");
  EXPECT_EQ(rule5[0]["value"], "source id type 2 (physical entity)");
  EXPECT_EQ(rule5[0]["count"], r["counters"]["fail5"]);
  EXPECT_EQ(r["counters"]["fail5"], 274);
  EXPECT_EQ(r["verdict"]["level"], "not_usable");
}

TEST_F(FindingsCapturesTest, PmacctShowsHarmlessSwitchRecordsAndNamesWhatRulesSevenAndEightDropped) {
  const fs::path capture = kShared / "exporter-captures" / "pmacct-v4-rate1.pcap";
  if (!fs::exists(capture)) GTEST_SKIP() << "no " << capture;
  const json r = Report(capture);
  const auto rule6 = OfRule(r, 6);
  ASSERT_EQ(rule6.size(), 1u);
  EXPECT_EQ(rule6[0]["cause"], "record_beside_raw_header");
  EXPECT_EQ(rule6[0]["costs_flows"], false);
  EXPECT_NE(rule6[0]["value"].get<std::string>().find("extended switch"), std::string::npos);
  EXPECT_EQ(r["findings"].back()["cause"], "record_beside_raw_header") << "harmless findings come last";

  const auto rule8 = OfRule(r, 8);
  EXPECT_TRUE(AnyValueContains(rule8, "IP protocol 1 (ICMP)")) << r["findings"].dump(1);
  EXPECT_TRUE(AnyValueContains(rule8, "IP protocol 47 (GRE)"));
  const auto rule7 = OfRule(r, 7);
  EXPECT_TRUE(AnyValueContains(rule7, "Ethernet type 0x86DD (IPv6)"));
  EXPECT_TRUE(AnyValueContains(rule7, "QinQ"));
  EXPECT_EQ(r["verdict"]["level"], "usable_with_losses");
  // 181 / 496 is 36.49%, shown as 36%. The base here is flow records, while the packet counts
  // below are out of 248.
  EXPECT_EQ(r["verdict"]["text"], "usable, with losses: 181 of 496 flow records (36%) would be used");
  // Counted by hand from the capture: 248 sampled packets, 189 of them IPv4 TCP or UDP (8 inside
  // QinQ frames), 181 became flows; 59 are IPv6, ICMP, GRE and the like, which Veltrix does not show.
  EXPECT_EQ(r["verdict"]["sampled_packets"], 248);
  EXPECT_EQ(r["verdict"]["shown_packets"], 189);
  EXPECT_EQ(r["verdict"]["packets_to_flows"], 181);
  EXPECT_EQ(r["verdict"]["packets_lost"], 8);
  EXPECT_EQ(r["verdict"]["packets_not_shown"], 59);
  // The groups leave no packet over: 181 to flows + 8 lost + 59 not shown + 0 unknown = 248.
  EXPECT_EQ(r["verdict"]["packets_unknown"], 0);
  for (const json& f : rule7) {
    // Rule 7 holds both kinds: the QinQ findings count as a loss, its other findings as not shown.
    const bool qinq = f["value"].get<std::string>().find("QinQ") != std::string::npos;
    EXPECT_EQ(f["kind"], qinq ? "loss" : "not_shown") << f["value"];
  }
  EXPECT_EQ(rule6[0]["kind"], "harmless");
}

TEST_F(FindingsCapturesTest, AnIPv6AgentIsShownUnderRuleThree) {
  const fs::path capture = kShared / "exporter-captures" / "pmacct-v6-agent.pcap";
  if (!fs::exists(capture)) GTEST_SKIP() << "no " << capture;
  const json r = Report(capture);
  const auto rule3 = OfRule(r, 3);
  ASSERT_EQ(rule3.size(), 1u);
  EXPECT_EQ(rule3[0]["value"], "IPv6 agent address ::1");
  EXPECT_EQ(rule3[0]["count"], 36);
}

// Every capture at hand: the findings of each rule add up to its failed count, the undecodable
// ones to the datagrams that broke off, and the exit status follows the verdict.
TEST_F(FindingsCapturesTest, FindingsAddUpToTheFailedCountsOfEveryCapture) {
  int checked = 0;
  for (const char* folder : {"exporter-captures", "sflow-captures"}) {
    // Iterating a folder that does not exist would throw, so it is passed over.
    if (!fs::is_directory(kShared / folder)) continue;
    for (const auto& entry : fs::directory_iterator(kShared / folder)) {
      if (entry.path().extension() != ".pcap") continue;
      SCOPED_TRACE(entry.path().string());
      int status = 0;
      const json r = Report(entry.path(), &status);
      // Slots 1 to 8 are the rules; slot 0 takes the findings with rule 0, compared below with the
      // undecodable datagrams.
      std::array<std::uint64_t, 9> perRule{};
      // Adds up, since one rule can have several findings, such as IPv6 and QinQ under rule 7.
      for (const json& f : r["findings"]) perRule[f["rule"].get<int>()] += f["count"].get<std::uint64_t>();
      for (int rule = 1; rule <= 8; ++rule)
        EXPECT_EQ(perRule[rule], r["counters"]["fail" + std::to_string(rule)].get<std::uint64_t>()) << rule;
      EXPECT_EQ(perRule[0], r["undecodable_datagrams"].get<std::uint64_t>());
      // Compares two booleans, so it fails both when a compatible capture exits otherwise and when
      // another verdict exits with kAllPassed.
      EXPECT_EQ(status == kAllPassed, r["verdict"]["level"] == "compatible");
      ++checked;
    }
  }
  // Without this, a run that found no capture would pass having compared nothing.
  if (checked == 0) GTEST_SKIP() << "no capture in " << kShared;
}

}  // namespace
}  // namespace dravik::cli
