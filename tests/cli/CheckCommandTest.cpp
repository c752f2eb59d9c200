// dravik-cli check, run in-process on real capture files in temporary folders.

#include <gtest/gtest.h>
#include <pcap/dlt.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/CheckCommand.h"
#include "cli/CommandLine.h"
#include "nettypes/FieldResolver.h"
#include "testsupport/CaptureBuilder.h"

namespace dravik::cli {
namespace {

namespace fs = std::filesystem;
using namespace dravik::test;

// Runs the check command in-process, and at the end as the built program, and holds it to its exit
// status, its report, its error line and the files it leaves. Most of the tests write a small
// capture into a temporary folder, pass it to RunCheck through the fixture's Check or to RunCli
// with arguments, and then read the output folder back. Captures lie beside the output folder
// rather than in it, so a listing of that folder shows just what the check wrote. Many expected
// counts rest on one ratio: a datagram from RealisticDatagram gives seven samples and seven flow
// lines, so 20 datagrams make 140.
const std::string kSampleCapture = std::string(DRAVIK_SOURCE_DIR) + "/data/sample-sflow.pcap";
const std::string kGoldenDir = std::string(DRAVIK_TEST_DATA) + "/cli";
const std::array<std::uint8_t, 4> kExporter{192, 0, 2, 10};
const std::array<std::uint8_t, 4> kCollector{192, 0, 2, 1};
// In microseconds, the unit in which the capture builders take a time, so kStart + i * 1000 is i
// milliseconds later. The LL matters: the seconds fit in 32 bits but their product with 1000000
// does not.
constexpr std::int64_t kStart = 1768471200LL * 1000000;  // 2026-01-15 10:00:00 UTC

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counts lines the way getline does: "a\nb\n" and "a\nb" both give two, an empty line in between
// is kept as an empty string, and an empty text gives none. A size of 1 therefore shows that a
// message is one line, but not that it ends in a newline.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A directory iterator returns entries in no particular order, so the names are sorted to make
// them comparable with a literal list.
std::vector<std::string> FolderListing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The port is the destination port, the one check selects by; the source port stays 50000. Tests
// pass another port to make a packet that check must not take for sFlow at its default port.
Bytes SflowFrame(const Bytes& datagram, std::array<std::uint8_t, 4> sender = kExporter,
                 std::uint16_t port = 6343) {
  return WithEthernet(0x0800, UdpOverIPv4(sender, kCollector, 50000, port, datagram));
}

// Output and errors are kept apart so that a test can demand that a refused check prints nothing
// at all on the report stream.
struct Result {
  int status;
  std::string out;
  std::string err;
};

class CheckCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the six X characters, so it needs a modifiable buffer
    // and the pattern holds the real path afterwards. Each test gets a folder of its own and can
    // run beside others.
    std::string pattern = (fs::temp_directory_path() / "dravik-cli-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
    m_out = m_dir / "out";
    fs::create_directory(m_out);
  }
  // Removes the captures, the output folder and whatever a test put into it, including symbolic
  // links and folders standing in place of files.
  void TearDown() override { fs::remove_all(m_dir); }

  // An empty outputDir stands for m_out. The time formatter is set here so that the times in the
  // output files can be compared with fixed text: kStart reads 10:00:00. Tests that need a report
  // path, JSON or a broken stream fill in CheckOptions themselves.
  Result Check(const std::string& capture, bool debug = false, std::string outputDir = {}) {
    CheckOptions options;
    options.capturePath = capture;
    options.debug = debug;
    options.outputDir = outputDir.empty() ? m_out.string() : outputDir;
    options.timeFormatter = FixedTimeFormatter();
    std::ostringstream out, err;
    int status = RunCheck(options, out, err);
    return {status, out.str(), err.str()};
  }

  /// A capture of n realistic datagrams that pass every rule.
  std::string PassingCapture(int n, const std::string& name = "passing.pcap") {
    std::string path = (m_dir / name).string();
    PcapFileWriter w(path, DLT_EN10MB);
    // Datagrams are numbered from 1 and lie one millisecond apart. PcapngGivesTheSameResultsAsPcap
    // repeats exactly these numbers and times in the other format, so the two loops must stay
    // alike.
    for (int i = 1; i <= n; ++i) w.Write(kStart + i * 1000, SflowFrame(EncodeDatagram(RealisticDatagram(i))));
    // Closed before the path is handed out, since callers read the file at once, either through
    // the check or byte by byte to cut and join it.
    w.Close();
    return path;
  }

  std::string WriteBytes(const std::string& name, const std::string& bytes) {
    std::string path = (m_dir / name).string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and can be read on the next line. Binary mode keeps the capture bytes as they are.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Root of everything a test creates; captures and stray files go here.
  fs::path m_dir;
  // The default output folder, empty when a test starts. Tests compare its full listing, so
  // nothing but the check's own output may be put here unless that is the point of the test.
  fs::path m_out;
};

// The shipped sample against the expected files: both output files byte for byte, and the report.
TEST_F(CheckCommandTest, SampleCaptureMatchesGoldenFiles) {
  // The findings name Ethernet types and IP protocols from the lookup files, as dravik-cli does.
  InitNoxNetworkTypesV6(fs::path(DRAVIK_SOURCE_DIR) / "data");
  // The lookup tables have to be loaded while the check runs, because the names in its findings
  // come from them; they are released straight afterwards so that the other tests run without
  // them.
  Result r = Check(kSampleCapture, true);
  DoneNoxNetworkTypesV6();
  EXPECT_EQ(r.status, kRulesFailed);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(m_out / "Dravik_Flows.txt"), ReadFile(kGoldenDir + "/sample-sflow.Dravik_Flows.txt"));
  EXPECT_EQ(ReadFile(m_out / "Dravik_Debug.txt"), ReadFile(kGoldenDir + "/sample-sflow.Dravik_Debug.txt"));

  std::string expected = ReadFile(kGoldenDir + "/sample-sflow.stdout.txt");
  // The report names the capture and the output folder, which differ between machines and runs, so
  // the golden text carries placeholders that are filled in before the comparison.
  for (auto [key, value] :
       {std::pair<std::string, std::string>{"@CAPTURE@", kSampleCapture}, {"@OUT@", m_out.string()}}) {
    // Each search starts again from the beginning of the text, which also handles a placeholder
    // that occurs several times. It ends only because a replaced value does not contain its own
    // placeholder.
    for (std::size_t at; (at = expected.find(key)) != std::string::npos;)
      expected.replace(at, key.size(), value);
  }
  EXPECT_EQ(r.out, expected);
}

// The plain good case, from which the other tests depart: 20 datagrams with 7 samples each give
// 140 in the count of rule 8, in the verdict and in the lines of the flows file. Without debug the
// folder must hold the flows file alone.
TEST_F(CheckCommandTest, AllPassingCaptureExitsZeroAndWritesOnlyTheFlowsFile) {
  Result r = Check(PassingCapture(20));
  EXPECT_EQ(r.status, kAllPassed);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Datagrams checked: 20 (UDP to port 6343)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n192.0.2.10: 20\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nFindings (largest loss first)\n  none: nothing failed\n"), std::string::npos)
      << r.out;
  EXPECT_NE(
      r.out.find("\nVerdict: compatible: every datagram, sample and flow record passed all eight rules; "
                 "140 of 140 sampled packets Veltrix shows become flows (100%)\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("(8) Protocol Type                    140         0\n"), std::string::npos) << r.out;
  EXPECT_EQ(FolderListing(m_out), std::vector<std::string>{"Dravik_Flows.txt"});
  EXPECT_EQ(Lines(ReadFile(m_out / "Dravik_Flows.txt")).size(), 140u);
}

TEST_F(CheckCommandTest, ResultsAreFoldedAcrossTheWholeCapture) {
  // More datagrams than one fold batch, so the periodic folding is part of the count.
  Result r = Check(PassingCapture(5000));
  EXPECT_EQ(r.status, kAllPassed);
  // Rule 1 is counted once per datagram and the samples seven times as often: 5000 and 35000. A
  // batch that was dropped or folded twice would show in either number.
  EXPECT_NE(r.out.find("(1) Sflow Version:                  5000         0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    Samples:                       35000\n"), std::string::npos) << r.out;
  // The flows file stops at 1000 lines although 35000 samples passed, so its length cannot be used
  // as a count of flows for a large capture.
  EXPECT_EQ(Lines(ReadFile(m_out / "Dravik_Flows.txt")).size(), 1000u);
}

// Every way a capture can be refused before there is anything to judge. Common to all of them:
// status kCannotCheck, an empty report, exactly one error line and no output file, even though
// debug is on.
TEST_F(CheckCommandTest, CapturesThatCannotBeCheckedExitTwoWithOneLine) {
  std::string notCapture = WriteBytes("notes.txt", "these are notes, not a capture\n");
  std::string empty = WriteBytes("empty.pcap", "");
  std::string sample = ReadFile(kSampleCapture);
  // The file header of a pcap capture is 24 bytes long, so 10 bytes break off inside it.
  std::string headerOnly = WriteBytes("header-only.pcap", sample.substr(0, 10));
  // 30 bytes are the whole 24-byte file header and 6 of the 16 bytes of the first record header.
  // The file opens as a capture, holds 0 complete packets and ends in the middle of packet 1,
  // which gives a different message from the cut above.
  std::string cutInFirstPacket = WriteBytes("cut-first.pcap", sample.substr(0, 30));
  std::string wifi = (m_dir / "wifi.pcap").string();
  // A valid file header and no packet: the link type alone is enough to refuse the file.
  PcapFileWriter(wifi, DLT_IEEE802_11).Close();
  std::string noSflow = (m_dir / "dns.pcap").string();
  {
    PcapFileWriter w(noSflow, DLT_EN10MB);
    // Sent to port 53, so it is passed over without being listed as skipped; the 40 payload bytes
    // are never decoded.
    w.Write(kStart, SflowFrame(Bytes(40, 1), kExporter, 53));
    // Addressed to port 6343 but marked as a fragment. It counts as skipped, not as a datagram,
    // and the error says so, because otherwise a user who sees traffic to that port would not know
    // why none was found.
    w.Write(kStart + 1,
            WithEthernet(0x0800, UdpOverIPv4(kExporter, kCollector, 1, 6343, Bytes(40, 1), {true, 0})));
    w.Close();
  }

  // An empty outputDir means the fixture's own folder. The message is the beginning of the error
  // after "dravik-cli: "; where it ends in a newline, it is the whole rest of the line. The
  // shorter ones leave out details such as the wording that comes from libpcap.
  struct Case {
    std::string capture;
    std::string outputDir;
    std::string message;
  };
  const Case cases[] = {
      {(m_dir / "missing.pcap").string(), "",
       "cannot open " + (m_dir / "missing.pcap").string() + ": No such file or directory"},
      {notCapture, "", notCapture + " is not a pcap or pcapng capture"},
      {empty, "", empty + " is empty, not a pcap or pcapng capture"},
      {headerOnly, "",
       headerOnly + " is not a complete pcap or pcapng capture: it ends inside the file header"},
      {cutInFirstPacket, "",
       "no sFlow datagram found in " + cutInFirstPacket +
           ": none of its 0 packets is a UDP "
           "datagram to port 6343; the capture ends in the middle of packet 1 (truncated dump file"},
      {m_dir.string(), "", "cannot read " + m_dir.string() + ": it is a folder, not a capture file"},
      {wifi, "", wifi + " has the unsupported link type IEEE802_11 (802.11, 105)"},
      {noSflow, "",
       "no sFlow datagram found in " + noSflow +
           ": none of its 2 packets is a UDP datagram to port 6343 "
           "(skipped: 1 IP fragment (fragments are not reassembled))"},
      {kSampleCapture, (m_dir / "nowhere").string(),
       "the output folder " + (m_dir / "nowhere").string() + " does not exist; create it with: mkdir -p " +
           (m_dir / "nowhere").string() + "\n"},
      {kSampleCapture, (m_dir / "two words").string(),
       "the output folder " + (m_dir / "two words").string() + " does not exist; create it with: mkdir -p '" +
           (m_dir / "two words").string() + "'\n"},
      {kSampleCapture, kSampleCapture, "the output folder " + kSampleCapture + " is not a folder\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capture);
    Result r = Check(c.capture, true, c.outputDir);
    EXPECT_EQ(r.status, kCannotCheck);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
    // rfind with position 0 can match only at the very start, so this is a test for a prefix.
    EXPECT_EQ(r.err.rfind("dravik-cli: " + c.message, 0), 0u) << r.err;
    EXPECT_TRUE(FolderListing(m_out).empty());
  }
}

// An output file that is the capture itself (by any name) would replace it: the check refuses
// before reading, and the capture stays as it was.
TEST_F(CheckCommandTest, OutputsThatWouldReplaceTheCaptureAreRefused) {
  // The capture deliberately bears the name of the debug file and, with m_dir as the output folder
  // below, lies exactly where check would write that file.
  const std::string capture = PassingCapture(3, "Dravik_Debug.txt");
  const std::string bytes = ReadFile(capture);
  // A second name for the same file: comparing the two paths as text would miss it, so the refusal
  // has to follow the link.
  fs::create_symlink(capture, m_dir / "link.pcap");
  struct Case {
    std::string reportPath;
    bool debug;
    std::string message;
  };
  // The first case has debug off, so only the report path can cause the refusal; the second has no
  // report path, so only the debug file can.
  const Case cases[] = {
      {(m_dir / "link.pcap").string(), false,
       "--report " + (m_dir / "link.pcap").string() + " is the capture being checked"},
      {"", true,
       "the capture being checked is " + (m_dir / "Dravik_Debug.txt").string() + ", which check writes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    CheckOptions options;
    options.capturePath = capture;
    options.debug = c.debug;
    options.reportPath = c.reportPath;
    options.outputDir = m_dir.string();
    std::ostringstream out, err;
    EXPECT_EQ(RunCheck(options, out, err), kCannotCheck);
    EXPECT_EQ(err.str().rfind("dravik-cli: " + c.message, 0), 0u) << err.str();
    EXPECT_EQ(out.str(), "");
    // Comparing the bytes after each refusal shows that the file was not even opened for writing,
    // which would have emptied it.
    EXPECT_EQ(ReadFile(capture), bytes);
  }
  // Without --debug the debug file is not written, so a capture of that name is checked.
  EXPECT_EQ(Check(capture, false, m_dir.string()).status, kAllPassed);
  // This time the check did run and wrote its flows file right beside the capture, and the capture
  // still has its old content.
  EXPECT_EQ(ReadFile(capture), bytes);
}

// A capture whose end is missing, as when the capturing tool was stopped, is only a warning: what
// is whole is judged and the status stays kAllPassed. Damage in the middle is treated more
// strictly, see CaptureDamagedInTheMiddleIsNeverCalledCompatible.
TEST_F(CheckCommandTest, CaptureEndingMidPacketIsCheckedUpToTheBreak) {
  std::string full = ReadFile(PassingCapture(10));
  // The last packet record is longer than 700 bytes, so the cut falls inside packet 10 and leaves
  // 9 whole ones, hence 9 * 7 = 63 flow lines below.
  std::string cut = WriteBytes("cut.pcap", full.substr(0, full.size() - 700));
  Result r = Check(cut);
  EXPECT_EQ(r.status, kAllPassed);
  EXPECT_NE(r.out.find("Datagrams checked: 9 "), std::string::npos) << r.out;
  ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_EQ(r.err.rfind("dravik-cli: warning: " + cut +
                            ": the capture ends in the middle of packet 10 (truncated "
                            "dump file; tried to read ",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("); checked the 9 packets before the break\n"), std::string::npos) << r.err;
  EXPECT_EQ(Lines(ReadFile(m_out / "Dravik_Flows.txt")).size(), 63u);
}

// A capture saved beside a collector on another port: the error names the port to give.
TEST_F(CheckCommandTest, ACaptureOfAnotherPortSuggestsThatPort) {
  std::string path = (m_dir / "port16395.pcap").string();
  PcapFileWriter w(path, DLT_EN10MB);
  // All three go to the same other port, so there is one clear port to suggest, and the error can
  // give the full command to run instead.
  for (int i = 1; i <= 3; ++i)
    w.Write(kStart + i, SflowFrame(EncodeDatagram(RealisticDatagram(i)), kExporter, 16395));
  w.Close();
  Result r = Check(path);
  EXPECT_EQ(r.status, kCannotCheck);
  EXPECT_NE(r.err.find("none of its 3 packets is a UDP datagram to port 6343; its UDP datagrams go to port "
                       "16395: try dravik-cli check " +
                       path + " --port 16395\n"),
            std::string::npos)
      << r.err;
}

// Datagrams that carry no flow sample give nothing to judge: "no data", never compatible.
TEST_F(CheckCommandTest, DatagramsWithoutAFlowSampleAreNoData) {
  std::string path = (m_dir / "no-samples.pcap").string();
  PcapFileWriter w(path, DLT_EN10MB);
  DatagramSpec counters;
  counters.samples = {sflowgen::InterfaceCounterSample(1, 3)};
  // One datagram with no sample at all and one with only a counter sample. Both can be decoded and
  // neither breaks off, so the missing flow samples are the sole reason for the status.
  w.Write(kStart, SflowFrame(EncodeDatagram(DatagramSpec{})));
  w.Write(kStart + 1, SflowFrame(EncodeDatagram(counters)));
  w.Close();
  Result r = Check(path);
  EXPECT_EQ(r.status, kCannotCheck) << r.out;
  EXPECT_NE(r.out.find("\nVerdict: no data: none of the 2 datagrams carried a flow sample"),
            std::string::npos)
      << r.out;
  // The word may not occur anywhere in the report, not even as part of another sentence, so that a
  // search for it in scripts does not take this capture for a good one.
  EXPECT_EQ(r.out.find("compatible"), std::string::npos) << r.out;
}

// Counter samples fail rule 4 yet cost no flow: exit 0 as compatible for flows, 1 with --strict.
TEST_F(CheckCommandTest, StrictHoldsOutForAllEightRulesWhereCompatibleForFlowsExitsZero) {
  std::string path = (m_dir / "with-counters.pcap").string();
  {
    PcapFileWriter w(path, DLT_EN10MB);
    for (int i = 1; i <= 3; ++i) {
      DatagramSpec d = RealisticDatagram(i);
      // One counter sample in each of the three datagrams, next to their seven flow samples, gives
      // the "3 samples, harmless" expected below.
      d.samples.push_back(sflowgen::InterfaceCounterSample(1, static_cast<std::uint32_t>(i)));
      w.Write(kStart + i, SflowFrame(EncodeDatagram(d)));
    }
    w.Close();
  }
  // The same capture is judged twice. Strict changes the exit status only; verdict and finding
  // read the same in both runs. It goes through RunCli so that the flag itself is tested and not
  // just the option field.
  for (const bool strict : {false, true}) {
    std::vector<std::string> args{"check", path, "--output-dir", m_out.string()};
    if (strict) args.push_back("--strict");
    std::ostringstream out, err;
    EXPECT_EQ(RunCli(args, out, err, FixedTimeFormatter(), false), strict ? kRulesFailed : kAllPassed)
        << err.str();
    EXPECT_NE(out.str().find("\nVerdict: compatible for flows: "), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("3 samples, harmless (costs no flows)"), std::string::npos) << out.str();
  }
}

// A record damaged in the middle of a capture leaves the rest unread: never exit 0 or the compatible
// verdict; 1 when what was read already fails a rule, else 2 and the level "incomplete".
TEST_F(CheckCommandTest, CaptureDamagedInTheMiddleIsNeverCalledCompatible) {
  std::string passing = ReadFile(PassingCapture(10));
  Bytes damaged;  // a record claiming 2^32-1 captured bytes, with more packets behind it
  // The four fields of a pcap record header: seconds, microseconds, captured length and original
  // length. With an impossible captured length there is no telling where the next record begins,
  // so the intact packets behind it cannot be reached.
  for (std::uint32_t v : {1u, 0u, 0xFFFFFFFFu, 0xFFFFFFFFu}) PutLE32(damaged, v);
  // Drops the 24-byte file header of the second capture, so that its three packet records follow
  // the damaged one directly, as they would inside a single file.
  const std::string tail = ReadFile(PassingCapture(3, "tail.pcap")).substr(24);
  std::string bad = WriteBytes("damaged.pcap", passing + std::string(damaged.begin(), damaged.end()) + tail);

  Result r = Check(bad);
  // All ten datagrams read so far passed, but nothing is known of the rest, so this is neither
  // success nor a failed rule.
  EXPECT_EQ(r.status, kCannotCheck);
  EXPECT_NE(r.out.find("Datagrams checked: 10 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nNot read: packet 11 and everything after it"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("every datagram passed all eight rules\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nVerdict: incomplete: the capture could not be read from packet 11 on; in the 10 "
                       "datagrams before it, 70 of 70 sampled packets Veltrix shows become flows (100%)\n"),
            std::string::npos)
      << r.out;
  // The level, not only its text: the JSON and every other renderer say incomplete too.
  CheckOptions json;
  json.capturePath = bad;
  json.json = true;
  json.outputDir = m_out.string();
  std::ostringstream out, err;
  EXPECT_EQ(RunCheck(json, out, err), kCannotCheck);
  // The level is a field of its own in the JSON document, so a program reading it does not have to
  // search the verdict's text.
  EXPECT_NE(out.str().find("\"level\": \"incomplete\""), std::string::npos) << out.str();
  ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_EQ(r.err.rfind("dravik-cli: error: " + bad + ": the capture cannot be read from packet 11 on (", 0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("; the rest of the capture could not be read, so the report covers only the 10 "
                       "packets before it\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Lines(ReadFile(m_out / "Dravik_Flows.txt")).size(), 70u) << "what was read is still saved";

  // The part read already fails rule 1: that failure stands, with status 1.
  Bytes version4 = EncodeDatagram(RealisticDatagram(1));
  // The datagram opens with its version as a 32-bit number in network byte order, so byte 3 is the
  // lowest one and this turns version 5 into 4.
  version4[3] = 4;
  std::string failing = (m_dir / "failing.pcap").string();
  {
    PcapFileWriter w(failing, DLT_EN10MB);
    w.Write(kStart, SflowFrame(version4));
    w.Close();
  }
  std::string badFailing = WriteBytes("damaged-failing.pcap",
                                      ReadFile(failing) + std::string(damaged.begin(), damaged.end()) + tail);
  // One packet stands before the damage here, so the unread part starts at packet 2. A failure
  // already found outweighs the missing rest: more datagrams could not undo it.
  r = Check(badFailing);
  EXPECT_EQ(r.status, kRulesFailed);
  EXPECT_NE(
      r.out.find("\nVerdict: not usable: no sampled packet could be read; lost through the exporter: 1 "
                 "datagram (rule 1: sFlow version 4); Veltrix would show no traffic from this exporter (the "
                 "capture could not be read from packet 2 on)\n"
                 "Failed: rule 1 (Sflow Version) 1 time\n"),
      std::string::npos)
      << r.out;
}

// libpcap reads a pcapng file with one link type: an interface of another ends the reading.
// Datagrams cut short by the snapshot length were not checked: what was checked may pass every rule,
// yet the verdict is "incomplete", never compatible; a loss in the part checked still stands.
TEST_F(CheckCommandTest, DatagramsCutShortByTheSnapshotLengthAreNeverCalledCompatible) {
  // Both rounds cut the same two packets short; they differ only in whether one more, complete
  // datagram fails a rule.
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "the part checked fails rule 1" : "the part checked passes");
    const std::string path = (m_dir / "snapped.pcap").string();
    {
      PcapFileWriter w(path, DLT_EN10MB);
      for (std::uint32_t i = 1; i <= 4; ++i) {
        const Bytes frame = SflowFrame(EncodeDatagram(RealisticDatagram(i)));
        // Packets 2 and 4 keep 600 bytes but record their full frame size as the length on the
        // wire, which is how a snapshot length shows in a capture. Packets 1 and 3 stay whole,
        // hence "the 2 datagrams checked". The frames must be longer than 600 bytes, or the end
        // iterator would lie outside them.
        if (i % 2 == 0)
          w.Write(kStart + i * 1000, Bytes(frame.begin(), frame.begin() + 600), frame.size());
        else
          w.Write(kStart + i * 1000, frame);
      }
      // Four bytes that hold nothing but version 4. The packet is complete, so it counts as
      // checked and fails rule 1 rather than being skipped.
      if (failing) w.Write(kStart + 5000, SflowFrame(Bytes{0, 0, 0, 4}));
      w.Close();
    }
    Result r = Check(path);
    EXPECT_EQ(r.status, failing ? kRulesFailed : kCannotCheck) << r.out;
    EXPECT_NE(r.out.find("Skipped: 2 packets cut short by the capture's snapshot length\n"),
              std::string::npos)
        << r.out;
    const std::string cut =
        "2 packets were cut short by the capture's snapshot length and not checked (capture with tcpdump -s "
        "0)";
    // With a failed rule the cut is a remark in brackets after the verdict; without one it is the
    // verdict itself.
    EXPECT_NE(r.out.find(failing ? "(" + cut + ")\n"
                                 : "\nVerdict: incomplete: " + cut + "; in the 2 datagrams checked, "),
              std::string::npos)
        << r.out;
  }
}

// Packets 1 and 2 come from the Ethernet interface and are still judged. Packet 3 belongs to the
// raw IP interface, where the reading stops, so the status is kCannotCheck although everything
// read passed.
TEST_F(CheckCommandTest, PcapngOfInterfacesWithDifferentLinkTypesSaysHowToCaptureThem) {
  PcapngBuilder ng(DLT_EN10MB);
  for (int i = 1; i <= 2; ++i) ng.Add(kStart + i * 1000, SflowFrame(EncodeDatagram(RealisticDatagram(i))));
  ng.AddInterface(101);  // raw IP, as a tunnel interface has
  ng.Add(kStart + 3000, SflowFrame(EncodeDatagram(RealisticDatagram(3))));
  std::string mixed = WriteBytes("mixed.pcapng", std::string(ng.Data().begin(), ng.Data().end()));

  Result r = Check(mixed);
  EXPECT_EQ(r.status, kCannotCheck);
  EXPECT_NE(r.out.find("Datagrams checked: 2 "), std::string::npos) << r.out;
  ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_NE(
      r.err.find(": the capture cannot be read from packet 3 on (an interface of the capture has another "
                 "link type (101) than the first one (Ethernet), and a capture is read with one link "
                 "type; capture each interface into a file of its own (tcpdump -i INTERFACE -w FILE) "
                 "and check each); "),
      std::string::npos)
      << r.err;
}

// pcapng times far past year 294,000 (seconds resolution, a large offset) keep their time of day.
TEST_F(CheckCommandTest, ExtremeCaptureTimesKeepTheirTimeOfDay) {
  // Without tsresol a pcapng time counts microseconds; 0 means whole seconds and 9 means
  // nanoseconds. The offset is in seconds and is added to the time. The timestamp goes into the
  // file as given, in the interface's own unit.
  struct Case {
    const char* what;
    std::optional<std::uint8_t> tsresol;
    std::optional<std::int64_t> tsoffset;
    std::uint64_t timestamp;
    const char* timeText;
  };
  // Worked example, the huge offset: 2^64 - 1 microseconds are 18446744073709 whole seconds, which
  // is 08:01:49 into a day, and 2^62 seconds are 07:45:04 into one; together 15:46:53. A time
  // before 1970 has to count back from midnight: -1 second is 23:59:59, not a negative time.
  const Case cases[] = {
      {"largest 64-bit second", 0, std::nullopt, 0x7FFFFFFFFFFFFFFFull, "15:30:07"},
      {"seconds wrapping to -1", 0, std::nullopt, 0xFFFFFFFFFFFFFFFFull, "23:59:59"},
      {"seconds wrapping to the smallest", 0, std::nullopt, 0x8000000000000000ull, "08:29:52"},
      {"microseconds with a huge offset", std::nullopt, std::int64_t{1} << 62, 0xFFFFFFFFFFFFFFFFull,
       "15:46:53"},
      {"nanoseconds near 2^64", 9, std::nullopt, 0xFFFFFFFFFFFFFFFFull, "23:34:33"},
      {"year 9999, last second", 0, std::nullopt, 253402300799ull, "23:59:59"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PcapngBuilder ng(DLT_EN10MB, c.tsresol, c.tsoffset);
    ng.AddRaw(c.timestamp, SflowFrame(EncodeDatagram(RealisticDatagram(1))));
    std::string path = WriteBytes("time.pcapng", std::string(ng.Data().begin(), ng.Data().end()));
    Result r = Check(path);
    EXPECT_EQ(r.status, kAllPassed) << r.err;
    const std::vector<std::string> flows = Lines(ReadFile(m_out / "Dravik_Flows.txt"));
    ASSERT_FALSE(flows.empty());
    // Every flow line is searched, with a space on both sides of the time, so that a longer number
    // containing the same digits does not pass.
    for (const std::string& flow : flows)
      EXPECT_NE(flow.find(std::string(" ") + c.timeText + " "), std::string::npos) << flow;
  }
}

// Beyond 65,536 distinct senders the report lists no more of them and counts their datagrams together.
TEST_F(CheckCommandTest, SendersBeyondTheListedOnesAreCountedTogether) {
  std::string path = (m_dir / "many-senders.pcap").string();
  const Bytes datagram = EncodeDatagram(DatagramSpec{});
  // Three senders more than are listed: ids 0 to 65535 get a line each, and 65536 to 65538 share
  // one.
  const std::uint32_t senders = 65536 + 3;
  {
    PcapFileWriter w(path, DLT_EN10MB);
    for (std::uint32_t n = 0; n <= senders; ++n) {
      const std::uint32_t id = n == senders ? 5 : n;  // the last one is listed already
      w.Write(kStart + n,
              SflowFrame(datagram, {10, static_cast<std::uint8_t>(id >> 16),
                                    static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)}));
    }
    w.Close();
  }
  Result r = Check(path);
  EXPECT_EQ(r.status, kRulesFailed);
  const std::vector<std::string> lines = Lines(r.out);
  const auto first = std::find(lines.begin(), lines.end(), "UDP Packets received (SrcIP:#)");
  ASSERT_NE(first, lines.end());
  ASSERT_GT(lines.end() - first, 65538);
  EXPECT_EQ(first[1], "10.0.0.0: 1");
  EXPECT_EQ(first[6], "10.0.0.5: 2");
  EXPECT_EQ(first[65536], "10.0.255.255: 1");
  EXPECT_EQ(first[65537], "other senders: 3");
  EXPECT_EQ(first[65538], "");
}

// Names from the user are shown with their control bytes escaped: every message stays one line.
TEST_F(CheckCommandTest, NamesWithControlBytesStayOnOneLine) {
  // A newline would split the message, and the escape sequence would clear a terminal. The
  // hexadecimal escape ends at the bracket, which is no hexadecimal digit.
  const std::string evil = (m_dir / "a\nb\x1b[2Jc.pcap").string();
  const std::string shown = (m_dir / "a\\nb\\x1b[2Jc.pcap").string();
  Result r = Check(evil);
  EXPECT_EQ(r.status, kCannotCheck);
  EXPECT_EQ(r.err, "dravik-cli: cannot open " + shown + ": No such file or directory\n");

  // The same name again, now for a file that exists, so that it reaches the report as well as the
  // error line.
  std::ofstream(evil, std::ios::binary) << ReadFile(PassingCapture(1));
  const std::string evilDir = (m_dir / "out\rdir").string();
  fs::create_directory(evilDir);
  r = Check(evil, false, evilDir);
  EXPECT_EQ(r.status, kAllPassed) << r.err;
  EXPECT_NE(r.out.find("Capture: " + shown + " ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Wrote " + (m_dir / "out\\rdir").string() + "/Dravik_Flows.txt"), std::string::npos)
      << r.out;
  // Carriage return and escape have no place in a report and can be searched for directly. A
  // newline does occur in it, so that one is covered by comparing the complete Capture line above.
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);

  std::ostringstream out, err;
  // Unknown arguments are repeated in the parser's message, another way for control bytes to reach
  // the terminal.
  EXPECT_EQ(RunCli({"check", evil, "--bogus\n\x1b[A"}, out, err, FixedTimeFormatter(), false), kCannotCheck);
  EXPECT_EQ(Lines(err.str()).size(), 1u) << err.str();
  EXPECT_NE(err.str().find("--bogus\\n\\x1b[A"), std::string::npos) << err.str();
}

// Three places where writing fails: the folder itself, the flows file, and the debug file after
// the flows file succeeded. The steps build on each other through what they leave in m_out, so
// their order matters.
TEST_F(CheckCommandTest, UnwritableOutputLeavesNothingHalfWritten) {
  std::string capture = PassingCapture(3);

  // A folder no file can be created in (also for root).
  Result r = Check(capture, true, "/proc");
  EXPECT_EQ(r.status, kCannotCheck);
  ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_EQ(r.err.rfind("dravik-cli: cannot write the file \"/proc/Dravik_Flows.txt\": ", 0), 0u) << r.err;

  // The flows file cannot replace what stands in its place: no temporary file stays behind.
  fs::create_directory(m_out / "Dravik_Flows.txt");
  r = Check(capture, true);
  EXPECT_EQ(r.status, kCannotCheck);
  EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
  // Only the folder made above is there, so no partial or temporary file was left, and the debug
  // file was not written either once the flows file had failed.
  EXPECT_EQ(FolderListing(m_out), std::vector<std::string>{"Dravik_Flows.txt"});

  // Same for the debug file, after the flows file was saved whole.
  fs::remove(m_out / "Dravik_Flows.txt");
  fs::create_directory(m_out / "Dravik_Debug.txt");
  r = Check(capture, true);
  EXPECT_EQ(r.status, kCannotCheck);
  EXPECT_EQ(r.err, "dravik-cli: cannot write the file \"" + (m_out / "Dravik_Debug.txt").string() +
                       "\": " + std::strerror(EISDIR) + "\n");
  EXPECT_EQ(FolderListing(m_out), (std::vector<std::string>{"Dravik_Debug.txt", "Dravik_Flows.txt"}));
  // The flows file comes first and is complete by the time the debug file fails: 3 datagrams with
  // 7 lines each.
  EXPECT_EQ(Lines(ReadFile(m_out / "Dravik_Flows.txt")).size(), 21u);
}

TEST_F(CheckCommandTest, ReportThatCannotBeWrittenIsNotASuccess) {
  // Standard output on a full disk or a closed stream: the verdict never reaches the user.
  std::string capture = PassingCapture(2);
  CheckOptions options;
  options.capturePath = capture;
  options.outputDir = m_out.string();
  // A stream without a buffer is in the bad state from the start and writing to it raises no
  // exception, so RunCheck can notice the loss only by looking at the stream's state.
  std::ostream brokenOut(nullptr);  // every write fails
  std::ostringstream err;
  EXPECT_EQ(RunCheck(options, brokenOut, err), kCannotCheck);
  ASSERT_EQ(Lines(err.str()).size(), 1u) << err.str();
  EXPECT_EQ(err.str(), "dravik-cli: the report could not be written to standard output\n");
}

// Unlike the refusal for the capture, neither file exists yet, so the two paths have to be
// recognised as the same place without a file to look up.
TEST_F(CheckCommandTest, AReportNamingTheFlowOrDebugFileIsRefusedBeforeAnythingIsWritten) {
  // Written one after the other into one file, the report would replace the flow lines.
  std::string capture = PassingCapture(2);
  for (const char* name : {"Dravik_Flows.txt", "Dravik_Debug.txt"}) {
    SCOPED_TRACE(name);
    CheckOptions options;
    options.capturePath = capture;
    options.outputDir = m_out.string();
    // Needed for the second name: without debug the debug file is not an output, and a report of
    // that name would replace nothing.
    options.debug = true;
    // The extra "." makes the path differ as text from the one check builds itself, while it still
    // names the same file.
    options.reportPath = (m_out / "." / name).string();
    std::ostringstream out, err;
    EXPECT_EQ(RunCheck(options, out, err), kCannotCheck);
    EXPECT_EQ(err.str(), "dravik-cli: --report " + options.reportPath + " is the same file as " + name +
                             " in the output folder, which it would replace: give --report another file\n");
    // Even the flows file is missing, which shows that the refusal comes before the first write
    // and not when the report's turn comes.
    EXPECT_TRUE(fs::is_empty(m_out));
  }
}

// The same four datagrams at the same times in both formats must give the same two files byte for
// byte.
TEST_F(CheckCommandTest, PcapngGivesTheSameResultsAsPcap) {
  std::string pcap = PassingCapture(4);
  PcapngBuilder ng(DLT_EN10MB);
  for (int i = 1; i <= 4; ++i) ng.Add(kStart + i * 1000, SflowFrame(EncodeDatagram(RealisticDatagram(i))));
  std::string pcapng = WriteBytes("passing.pcapng", std::string(ng.Data().begin(), ng.Data().end()));

  Result fromPcap = Check(pcap, true);
  // Both files are read into memory before the second check, which writes to the same names.
  std::string flows = ReadFile(m_out / "Dravik_Flows.txt");
  std::string debug = ReadFile(m_out / "Dravik_Debug.txt");
  Result fromPcapng = Check(pcapng, true);
  EXPECT_EQ(fromPcapng.status, kAllPassed);
  EXPECT_EQ(fromPcapng.err, "");
  EXPECT_EQ(ReadFile(m_out / "Dravik_Flows.txt"), flows);
  EXPECT_EQ(ReadFile(m_out / "Dravik_Debug.txt"), debug);
  // One heading line and a line for each of the 4 * 7 samples.
  EXPECT_EQ(Lines(debug).size(), 1u + 28u);
}

// Five packets, each with another fate, so the counts must add up: 2 checked, 1 fragment, 1 empty
// and 1 oversized. The two checked ones come from different senders, one of them IPv6.
TEST_F(CheckCommandTest, SkippedPacketsAndIPv6SendersAreReported) {
  // Linux cooked v2 capture: IPv6 and IPv4 senders, a fragment, an empty and an oversized datagram.
  std::string path = (m_dir / "mixed.pcap").string();
  const std::array<std::uint8_t, 16> v6Sender{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  const std::array<std::uint8_t, 16> v6Collector{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                                 0,    0,    0,    0,    0, 0, 0, 0x01};
  {
    PcapFileWriter w(path, DLT_LINUX_SLL2);
    Bytes datagram = EncodeDatagram(RealisticDatagram(1));
    w.Write(kStart, WithLinuxCooked2(0x86DD, UdpOverIPv6(v6Sender, v6Collector, 5, 6343, datagram)));
    w.Write(kStart + 1, WithLinuxCooked2(0x0800, UdpOverIPv4(kExporter, kCollector, 5, 6343, datagram)));
    w.Write(kStart + 2,
            WithLinuxCooked2(0x0800, UdpOverIPv4(kExporter, kCollector, 5, 6343, datagram, {true, 0})));
    w.Write(kStart + 3, WithLinuxCooked2(0x0800, UdpOverIPv4(kExporter, kCollector, 5, 6343, {})));
    // 9000 bytes are over the 8192 that live reception takes. Check leaves the datagram out as
    // well, so that its report matches what a collector would have received.
    w.Write(kStart + 4,
            WithLinuxCooked2(0x0800, UdpOverIPv4(kExporter, kCollector, 5, 6343, Bytes(9000, 0))));
    w.Close();
  }
  Result r = Check(path);
  EXPECT_EQ(r.status, kRulesFailed);  // the IPv4 datagram is from a second sender
  EXPECT_NE(r.out.find("Capture: " + path +
                       " (Linux cooked v2, 5 packets)\n"
                       "Datagrams checked: 2 (UDP to port 6343)\n"
                       "Skipped: 1 IP fragment (fragments are not reassembled)\n"
                       "Skipped: 1 empty UDP datagram (live reception delivers none)\n"
                       "Skipped: 1 UDP datagram over 8192 bytes (live reception drops such datagrams)\n"),
            std::string::npos)
      << r.out;
  // The senders appear in the order in which they were first seen here, the IPv6 one before the
  // IPv4 one.
  EXPECT_NE(r.out.find("UDP Packets received (SrcIP:#)\n2001:db8::10: 1\n192.0.2.10: 1\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Failed: rule 2 (IP Source) 1 time\n"), std::string::npos) << r.out;
}

TEST_F(CheckCommandTest, UndecodableDatagramsFailTheVerdict) {
  // A datagram cut off inside its first sample leaves no check result: it must not read as passed.
  std::string path = (m_dir / "cut-datagram.pcap").string();
  {
    Bytes datagram = EncodeDatagram(RealisticDatagram(1));
    // The sFlow header takes 28 bytes, the type and length of the first sample 8 more and its
    // sequence number another 4. Cutting at 40 therefore ends the datagram exactly before the
    // source id, the field the finding names.
    datagram.resize(40);
    PcapFileWriter w(path, DLT_EN10MB);
    w.Write(kStart, SflowFrame(datagram));
    w.Close();
  }
  Result r = Check(path, true);
  EXPECT_EQ(r.status, kRulesFailed);
  EXPECT_NE(r.out.find("Not decodable: 1 datagram (their debug lines begin with \"Exception: \")\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(
      r.out.find("  1. not decodable: 1 datagram, costs flows\n     Seen:     broke off in a source id\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nVerdict: not usable: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nFailed: 1 datagram not decodable\n"), std::string::npos) << r.out;
  EXPECT_EQ(Lines(ReadFile(m_out / "Dravik_Debug.txt")).at(1).rfind("Exception: 10:00:00,192.0.2.10,1", 0),
            0u);
}

// Options in both spellings, "--port=N" and "--port N", reach the check, and each wrong command
// line is answered by one error line that names the mistake.
TEST_F(CheckCommandTest, CommandLineOptionsReachTheCheck) {
  std::string path = (m_dir / "port.pcap").string();
  {
    PcapFileWriter w(path, DLT_EN10MB);
    w.Write(kStart, SflowFrame(EncodeDatagram(RealisticDatagram(1)), kExporter, 9995));
    w.Close();
  }
  std::ostringstream out, err;
  int status = RunCli({"check", path, "--port=9995", "--debug", "--output-dir", m_out.string()}, out, err,
                      FixedTimeFormatter(), false);
  EXPECT_EQ(status, kAllPassed) << err.str();
  EXPECT_EQ(FolderListing(m_out), (std::vector<std::string>{"Dravik_Debug.txt", "Dravik_Flows.txt"}));
  // A zero-padded port is decimal: taken for octal, 09995 could not even be read.
  std::ostringstream padded;
  EXPECT_EQ(RunCli({"check", path, "--port", "09995", "--output-dir", m_out.string()}, padded, err,
                   FixedTimeFormatter(), false),
            kAllPassed)
      << err.str();
  EXPECT_NE(padded.str().find("(UDP to port 9995)"), std::string::npos) << padded.str();

  // The message is again the beginning of the error after "dravik-cli: ", so it may leave out the
  // closing hint to the help.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case usage[] = {
      {{},
       "no command given; the commands are: check, send, listen, relay, merge, help (see dravik-cli --help)"},
      {{"inspect", path},
       "unknown command 'inspect'; the commands are: check, send, listen, relay, merge, help (see dravik-cli "
       "--help)"},
      {{"help", "inspect"},
       "unknown command 'inspect'; the commands are: check, send, listen, relay, merge, help"},
      {{"--verbose"}, "The following argument was not expected: --verbose (see dravik-cli --help)"},
      {{"check"}, "FILE is required (see dravik-cli check --help)"},
      {{"check", path, "--port", "70000"},
       "--port: needs a number from 1 to 65535, not '70000' (see dravik-cli check --help)"},
      {{"check", path, "--port", "0"}, "--port: needs a number from 1 to 65535, not '0'"},
      {{"check", path, "--port=http"}, "--port: needs a number from 1 to 65535, not 'http'"},
      {{"check", path, "--port"}, "--port: 1 required N missing (see dravik-cli check --help)"},
      {{"check", path, "--output-dir"}, "--output-dir: 1 required DIR missing"},
      {{"check", path, "--output-dir", ""},
       "--output-dir needs the name of a folder (. for this one), not an empty text\n"},
      // An empty file name (an unset variable) would leave the file unwritten without a word.
      {{"check", path, "--report", ""},
       "--report: needs the name of a file to write, not an empty text (see dravik-cli check --help)"},
      {{"merge", path, "--report", ""}, "--report: needs the name of a file to write, not an empty text"},
      // A report that could not be written is told before the check, not after it.
      {{"check", path, "--report", m_out.string()},
       "--report: needs the name of a file to write, not the folder " + m_out.string() + " (e.g. " +
           (m_out / "report.html").string() + ")"},
      {{"check", path, "--report", (m_dir / "gone" / "r.html").string()},
       "--report: cannot write " + (m_dir / "gone" / "r.html").string() + ": the folder " +
           (m_dir / "gone").string() + " does not exist; create it with: mkdir -p "},
      {{"check", path, "--report", path + "/r.html"},
       "--report: cannot write " + path + "/r.html: " + path + " is not a folder"},
      {{"check", path, "--verbose"},
       "The following argument was not expected: --verbose (see dravik-cli check --help)"},
      {{"check", path, path}, "The following argument was not expected: " + path},
  };
  // The status alone would prove little: the capture has no datagram to port 6343, so a run that
  // got past the parser would mostly end with kCannotCheck too. It is the message that shows where
  // it stopped.
  for (const Case& c : usage) {
    // PrintToString shows an empty list and an empty argument as such; joined text would hide
    // both.
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::ostringstream o, e;
    EXPECT_EQ(RunCli(c.args, o, e, FixedTimeFormatter(), false), kCannotCheck);
    EXPECT_EQ(e.str().rfind("dravik-cli: " + c.message, 0), 0u) << e.str();
    EXPECT_EQ(Lines(e.str()).size(), 1u);
    EXPECT_EQ(o.str(), "");
  }
}

// --help, help COMMAND, COMMAND --help and --version answer on standard output with status 0.
TEST_F(CheckCommandTest, HelpAndVersionAreAnsweredOnStandardOutput) {
  // Runs one command line, demands status 0 and a silent error stream, and returns what went to
  // standard output, so the calls below need only compare text.
  auto run = [](std::vector<std::string> args) {
    std::ostringstream out, err;
    int status = RunCli(args, out, err, FixedTimeFormatter(), false);
    EXPECT_EQ(status, 0) << err.str();
    EXPECT_EQ(err.str(), "");
    return out.str();
  };
  EXPECT_EQ(run({"--version"}), std::string("dravik-cli ") + DRAVIK_VERSION + "\n");

  const std::string overview = run({"--help"});
  EXPECT_EQ(run({"help"}), overview);
  EXPECT_EQ(run({"-h"}), overview);
  EXPECT_NE(overview.find("Usage: dravik-cli [OPTIONS] [COMMAND]"), std::string::npos) << overview;
  EXPECT_NE(overview.find("\n  check "), std::string::npos) << overview;
  EXPECT_NE(overview.find("\n  help "), std::string::npos) << overview;
  // "compatible for flows" fails some rule yet exits 0: the overview says so, as check's help does.
  EXPECT_NE(overview.find("0 compatible or compatible for flows\n(1 with --strict)"), std::string::npos)
      << overview;

  const std::string check = run({"help", "check"});
  EXPECT_EQ(run({"check", "--help"}), check);
  // Asking for help wins over the rest of the line: some.pcap does not exist, and no attempt is
  // made to open it.
  EXPECT_EQ(run({"check", "some.pcap", "--port", "1", "-h"}), check);
  EXPECT_NE(check.find("Usage: dravik-cli check [OPTIONS] FILE"), std::string::npos) << check;
  for (const char* option : {"--port N", "--debug", "--output-dir DIR", "- reads it from standard input"})
    EXPECT_NE(check.find(option), std::string::npos) << option << "\n" << check;

  // The man page is made from these: an option's line shows its value and words, no CLI11 remarks.
  const std::string listen = run({"help", "listen"});
  // The run of spaces is part of the expectation: it pins the column in which the descriptions
  // begin.
  EXPECT_NE(listen.find("--save-capture FILE         watch mode"), std::string::npos) << listen;
  EXPECT_EQ(listen.find("Needs:"), std::string::npos) << listen;
}

// The installed program itself, run the way the README shows it: from the repository root with a
// relative path, in the C locale.
TEST_F(CheckCommandTest, ProgramRunFromTheRepositoryRootMatchesGoldenFiles) {
  // The folder change is what makes the relative path in the command valid. Errors are sent into
  // the same file as the report so that a failure message can show both; the file lies outside the
  // output folder.
  std::string command = "cd '" + std::string(DRAVIK_SOURCE_DIR) + "' && LC_ALL=C '" + DRAVIK_CLI_PROGRAM +
                        "' check data/sample-sflow.pcap --debug --output-dir '" + m_out.string() + "' > '" +
                        (m_dir / "stdout.txt").string() + "' 2>&1";
  int rc = std::system(command.c_str());
  // system returns a wait status, not an exit code. It must first be known that the shell ended
  // normally, or WEXITSTATUS would have no meaning.
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), kRulesFailed) << ReadFile(m_dir / "stdout.txt");
  EXPECT_EQ(ReadFile(m_out / "Dravik_Flows.txt"), ReadFile(kGoldenDir + "/sample-sflow.Dravik_Flows.txt"));
  EXPECT_EQ(ReadFile(m_out / "Dravik_Debug.txt"), ReadFile(kGoldenDir + "/sample-sflow.Dravik_Debug.txt"));
}

// "-" reads the capture from standard input, whether a pipe or a redirected file.
TEST_F(CheckCommandTest, DashReadsTheCaptureFromStandardInput) {
  const std::string program = std::string("LC_ALL=C '") + DRAVIK_CLI_PROGRAM +
                              "' check - --debug --output-dir '" + m_out.string() + "' > '" +
                              (m_dir / "stdout.txt").string() + "' 2>&1";
  // The first round pipes the capture in, which allows no seeking; the second has an empty feed
  // and redirects the file instead. In a pipeline the shell reports the status of the last
  // command, so the status below is that of dravik-cli and not of cat.
  for (const std::string& feed : {"cat '" + kSampleCapture + "' | ", std::string()}) {
    SCOPED_TRACE(feed);
    // Without this the files of the first round would still be there in the second and could
    // satisfy the comparison although nothing was written.
    fs::remove_all(m_out);
    fs::create_directory(m_out);
    std::string command = feed + program + (feed.empty() ? " < '" + kSampleCapture + "'" : "");
    int rc = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    const std::string stdoutText = ReadFile(m_dir / "stdout.txt");
    EXPECT_EQ(WEXITSTATUS(rc), kRulesFailed) << stdoutText;
    EXPECT_EQ(stdoutText.rfind("Capture: standard input (Ethernet, ", 0), 0u) << stdoutText;
    EXPECT_EQ(ReadFile(m_out / "Dravik_Flows.txt"), ReadFile(kGoldenDir + "/sample-sflow.Dravik_Flows.txt"));
    EXPECT_EQ(ReadFile(m_out / "Dravik_Debug.txt"), ReadFile(kGoldenDir + "/sample-sflow.Dravik_Debug.txt"));
  }

  // Nothing on standard input (the capture tool in front failed) is an empty input, not a header cut
  // short.
  std::string command = program + " < /dev/null";
  int rc = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), kCannotCheck);
  // The file holds both streams and is written anew by each run, so equality also shows that no
  // part of a report was printed.
  EXPECT_EQ(ReadFile(m_dir / "stdout.txt"),
            "dravik-cli: standard input is empty, not a pcap or pcapng capture\n");
}

}  // namespace
}  // namespace dravik::cli
