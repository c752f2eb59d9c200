// dravik-cli merge, run in-process on the JSON reports of real `check --json` runs in temporary
// folders.

#include <gtest/gtest.h>
#include <pcap/dlt.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/CommandLine.h"
#include "report/JsonReport.h"
#include "sflowgen/Profiles.h"
#include "testsupport/CaptureBuilder.h"
#include "testsupport/Files.h"

namespace dravik::cli {
namespace {

namespace fs = std::filesystem;
using namespace dravik::test;
using nlohmann::json;

const std::array<std::uint8_t, 4> kCollector{192, 0, 2, 1};
// In microseconds, the unit Capture counts in when it adds 10000 per datagram for 10 ms. The LL
// suffix matters because the product is far beyond 32 bits.
constexpr std::int64_t kStart = 1768471200LL * 1000000;  // 2026-01-15 10:00:00 UTC

// What one run leaves behind. The two streams are kept apart so that a test can demand an empty
// standard output beside an error line.
struct Result {
  int status;
  std::string out;
  std::string err;
};

// The helpers form a chain: Capture writes a pcap file, CheckJson runs check on it and stores the
// report, and a test passes the stored paths to Run for the merge. All files go into one temporary
// folder per test, so names need to be unique only within a test.
class MergeCommandTest : public ::testing::Test {
 protected:
  // Calls the command line's entry point directly, without a child process. The arguments start at
  // the subcommand, with no program name before it.
  Result Run(std::vector<std::string> args) {
    std::ostringstream out, err;
    const int status = RunCli(args, out, err, FixedTimeFormatter(), false);
    return {status, out.str(), err.str()};
  }

  /// A capture of datagrams first to last - 1 (of planned) of a profile, sent by one exporter 10 ms
  /// apart.
  std::string Capture(const std::string& name, const char* profile, std::array<std::uint8_t, 4> exporter,
                      int first, int last, int planned) {
    const std::string path = (m_dir / name).string();
    // The generator is given the planned total rather than last, so two captures that split one
    // run draw from generators set up alike.
    sflowgen::ProfileGenerator generator(*sflowgen::FindProfile(profile),
                                         static_cast<std::uint64_t>(planned));
    PcapFileWriter w(path, DLT_EN10MB);
    // Starts at 0, not at first, because the generator has to be advanced past the datagrams that
    // are left out. With first 25 and last 60, 25 are generated and dropped and 35 are written,
    // the first of them stamped kStart + 250 ms.
    for (int i = 0; i < last; ++i) {
      const Bytes datagram = generator.Next().payload;
      if (i >= first)
        w.Write(kStart + std::int64_t{i} * 10000,
                WithEthernet(0x0800, UdpOverIPv4(exporter, kCollector, 50000, 6343, datagram)));
    }
    // Closed before the path is returned, since callers have the file read straight away.
    w.Close();
    return path;
  }

  /// The --json report of `check` of a capture, written to a file.
  std::string CheckJson(const std::string& capture) {
    // The status is not checked here because captures of lossy profiles pass through as well; only
    // an empty error stream is required.
    const Result r = Run({"check", capture, "--json", "--output-dir", m_dir.string()});
    EXPECT_EQ(r.err, "");
    // The suffix is appended, so good.pcap gives good.pcap.json. Tests below spell out that name
    // themselves.
    const std::string path = capture + ".json";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before its path is used.
    std::ofstream(path, std::ios::binary) << r.out;
    return path;
  }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (m_dir / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  TempFolder m_folder;
  // Must stay declared after m_folder: members are initialised in order of declaration, and this
  // reference is taken from that object.
  const fs::path& m_dir = m_folder.Path();
};

/// The members of a check document a merge must reproduce exactly.
json Judged(const json& report) {
  // Findings are cut down to the compared members but keep their order, so a merge that ranked
  // them differently would fail. The text, and the sender and packet of the first sighting, are
  // left out.
  json findings = json::array();
  for (const json& f : report["findings"])
    findings.push_back({f["cause"], f["key"], f["count"], f["first_seen"]["unix_ms"],
                        f["estimated_flow_records_lost"], f["value"], f["advice"]});
  return {{"counters", report["counters"]},   {"findings", findings},
          {"verdict", report["verdict"]},     {"health", report["health"]},
          {"senders", report["senders"]},     {"timeline", report["timeline"]},
          {"start", report["start_unix_ms"]}, {"end", report["end_unix_ms"]}};
}

TEST_F(MergeCommandTest, HostsMergedGiveTheCheckOfAllTheirTraffic) {
  // Exporter .10 sent to host 1, then (after its agent restarted) to host 2; exporter .20 to host 3.
  const std::array<std::uint8_t, 4> x{192, 0, 2, 10}, y{192, 0, 2, 20};
  // Host 1 holds datagrams 0 to 24 and host 2 holds 25 to 59. Time stamps follow the datagram's
  // index, so host 1 ends at kStart + 240 ms and host 2 begins at kStart + 250 ms, just as in the
  // whole capture.
  const std::string host1 = CheckJson(Capture("host1.pcap", "sequence-reset", x, 0, 25, 60));
  const std::string host2 = CheckJson(Capture("host2.pcap", "sequence-reset", x, 25, 60, 60));
  const std::string host3 = CheckJson(Capture("host3.pcap", "qinq", y, 0, 30, 30));
  const std::string whole = CheckJson(Capture("whole.pcap", "sequence-reset", x, 0, 60, 60));

  const std::string html = (m_dir / "fleet.html").string();
  // Given in any order: reports are merged in the order of their times.
  const Result r = Run({"merge", host3, host2, host1, "--json", "--report", html});
  ASSERT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1) << "both exporters lose flows";
  const json fleet = json::parse(r.out);
  EXPECT_EQ(fleet["format"], "dravik-fleet-report");
  EXPECT_EQ(fleet["summary"]["exporters"], 2);
  // 25 + 35 + 30 datagrams from the three hosts; the whole capture is only the yardstick and is
  // not merged.
  EXPECT_EQ(fleet["source"]["datagrams"], 90);
  // Keyed by address so that the comparisons below do not depend on the order of the exporters.
  std::map<std::string, json> reports;
  for (const json& e : fleet["exporters"]) reports[e["exporter"].get<std::string>()] = e["report"];
  ASSERT_EQ(reports.size(), 2u);
  std::ifstream wholeFile(whole), host3File(host3);
  EXPECT_EQ(Judged(reports["192.0.2.10"]), Judged(json::parse(wholeFile)));
  EXPECT_EQ(Judged(reports["192.0.2.20"]), Judged(json::parse(host3File)));
  EXPECT_EQ(reports["192.0.2.10"]["verdict"]["level"], "usable_with_losses");

  std::ifstream page(html);
  std::stringstream pageText;
  pageText << page.rdbuf();
  EXPECT_NE(pageText.str().find("192.0.2.20"), std::string::npos);

  // The text table names both exporters, worst first.
  const Result text = Run({"merge", host1, host2, host3});
  EXPECT_EQ(text.status, 1);
  EXPECT_NE(text.out.find("192.0.2.10"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("192.0.2.20"), std::string::npos) << text.out;
}

TEST_F(MergeCommandTest, TextsOfAReportReadBackCannotReachTheTerminalAsControlBytes) {
  // A report from another host is input like any other: its file name, link, notes and the texts
  // of its findings are shown escaped, never as escape sequences or line breaks.
  const std::array<std::uint8_t, 4> x{192, 0, 2, 10};
  // Starts from a real report so that only the members replaced below are unusual.
  json doc = json::parse(std::ifstream(CheckJson(Capture("c.pcap", "compatible", x, 0, 10, 10))));
  const std::string evil = "a\x1b]0;owned\x07\x1b[2J\rb\nc";
  doc["source"]["file"] = evil;
  doc["source"]["link"] = evil;
  doc["source"]["notes"].push_back(evil);
  doc["findings"] =
      json::array({{{"cause", "agent_ipv6"},
                    {"key", 0},
                    {"text", evil},
                    {"other_values", false},
                    {"count", 3},
                    {"first_seen", {{"unix_ms", 1768471200000}, {"sender", evil}, {"packet", 1}}}}});
  const Result r = Run({"merge", Write("evil.json", doc.dump())});
  ASSERT_EQ(r.err, "");
  EXPECT_NE(r.out.find("a\\x1b]0;owned\\x07\\x1b[2J\\rb\\nc"), std::string::npos) << r.out;
  // Counts bytes below 0x20 other than the line feeds of the report's own layout. Without the
  // cast, bytes from 0x80 up would be negative where char is signed and would be counted too.
  EXPECT_EQ(std::count_if(r.out.begin(), r.out.end(),
                          [](char c) { return c != '\n' && static_cast<unsigned char>(c) < 0x20; }),
            0)
      << r.out;
  EXPECT_NE(r.out.find("rule 3: IPv6 agent address a\\x1b]0;owned"), std::string::npos) << r.out;
}

TEST_F(MergeCommandTest, AFileThatCannotBeMergedIsOneLineNamingItAndNothingIsWritten) {
  const std::array<std::uint8_t, 4> x{192, 0, 2, 10};
  const std::string good = CheckJson(Capture("good.pcap", "compatible", x, 0, 10, 10));
  // Stays valid JSON with Dravik's own format member, so the changed version is what the last case
  // is refused for.
  json other = json::parse(std::ifstream(good));
  other["format_version"] = 2;
  other["dravik_version"] = "2.0.0";
  const struct {
    const char* what;
    std::string path;
    std::string reason;
  } cases[] = {
      {"a missing file", (m_dir / "missing.json").string(), "No such file or directory"},
      {"a folder", m_dir.string(), "is a folder, not a report file"},
      {"an empty file", Write("empty.json", ""), "malformed JSON: "},
      {"not JSON", Write("text.json", "datagrams: 10\n"), "malformed JSON: "},
      {"another program's JSON", Write("other.json", R"({"version": 9, "flows": []})"),
       "not a Dravik report: a JSON object without a \"format\" member"},
      {"a capture instead of its report", (m_dir / "good.pcap").string(), "malformed JSON: parse error at"},
      {"the same report again, by another name", (m_dir / "." / "good.pcap.json").string(),
       "given twice (the same file as " + good + ")"},
      {"a copy of the report",
       Write("copy.json", (std::ostringstream() << std::ifstream(good).rdbuf()).str()),
       "the same report as " + good + " (a copy of it): its figures would count twice"},
      {"another format version", Write("v2.json", other.dump()),
       std::string("format version 2, written by Dravik 2.0.0; this Dravik ") + DRAVIK_VERSION +
           " reads format version 1"},
  };
  // The good report comes first each time, so the refusal has to come from the second file and
  // must also hold back the page for the first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string html = (m_dir / "fleet.html").string();
    const Result r = Run({"merge", good, c.path, "--report", html});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // rfind from position 0 can match only at the start, so this is a test for a prefix: the
    // message must open with the path exactly as it was given.
    EXPECT_EQ(r.err.rfind("dravik-cli: " + c.path + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(html));
  }
}

TEST_F(MergeCommandTest, AReportPageNamingAReportMergedIsRefusedAndLeavesItAsItWas) {
  const std::array<std::uint8_t, 4> x{192, 0, 2, 10};
  const std::string good = CheckJson(Capture("good.pcap", "compatible", x, 0, 10, 10));
  const std::string text = (std::ostringstream() << std::ifstream(good).rdbuf()).str();
  // The extra "." makes the path differ as text from the merged report's while naming the same
  // file, so comparing strings would not notice the clash.
  const std::string page = (m_dir / "." / "good.pcap.json").string();
  const Result r = Run({"merge", good, "--report", page});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "dravik-cli: --report " + page +
                " is the same file as a report merged, which it would replace: give --report another file\n");
  EXPECT_EQ((std::ostringstream() << std::ifstream(good).rdbuf()).str(), text);
}

}  // namespace
}  // namespace dravik::cli
