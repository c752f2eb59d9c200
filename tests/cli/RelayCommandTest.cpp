// dravik-cli relay: dry runs over captures, and the relay as a real process between real loopback
// sockets (an exporter sending, a collector receiving), its guardrails and its start-up errors.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pcap/dlt.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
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

// The path of the program under test is compiled in by the build, so the tests start that very
// binary as a child process.
const std::string kProgram = DRAVIK_CLI_PROGRAM;
// Lives in the shared test data, which may be absent; the tests that read it check for the file
// first and skip instead of failing.
const std::string kOvsCapture =
    std::string(DRAVIK_SHARED_TESTDATA) + "/exporter-captures/ovs-dummy-rate1.pcap";

// Puts the program and its subcommand in front, so each test lists only the options it is about.
// The program path comes first because it serves as argv[0].
std::vector<std::string> RelayArgs(const std::vector<std::string>& more) {
  std::vector<std::string> args{kProgram, "relay"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

/// The port the relay announces ("relaying from 127.0.0.1:41234 ...").
std::uint16_t AnnouncedPort(const std::string& err) {
  std::smatch m;
  // Matches only an IPv4 loopback listener; the test that listens on [::1] has to search with an
  // expression of its own. Returns 0 when nothing matches, which cannot be mistaken for a result
  // because a bound socket never has port 0.
  if (!std::regex_search(err, m, std::regex("from 127\\.0\\.0\\.1:([0-9]+)"))) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

/// A UDP socket bound to a loopback address, sending to one port on 127.0.0.1 (an exporter).
class BoundSender {
 public:
  explicit BoundSender(const char* from) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port stays 0 and the kernel picks a free one at bind; only the address is
    // fixed.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &a.sin_addr);
    // A throw here ends the test at once; carrying on would send nothing, or send from another
    // address than the one the test is about.
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("bind");
  }
  ~BoundSender() { ::close(m_fd); }
  // The port is given with each call because the relay's port is known only once it has announced
  // it.
  void Send(std::uint16_t port, const Bytes& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  int m_fd = -1;
};

/// Reads what arrives on the holder's socket until count datagrams or timeoutMs.
std::vector<Bytes> Collect(const UdpPortHolder& collector, std::size_t count, int timeoutMs = 5000) {
  std::vector<Bytes> got;
  // Larger than any UDP payload can be, so recv never cuts a datagram short and byte-for-byte
  // comparisons hold.
  std::vector<std::uint8_t> buffer(65536);
  while (got.size() < count) {
    pollfd p{collector.Fd(), POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) break;
    const ssize_t n = ::recv(collector.Fd(), buffer.data(), buffer.size(), 0);
    // An empty datagram gives n == 0: it is taken off the socket but neither stored nor counted,
    // and the wait goes on.
    if (n > 0) got.emplace_back(buffer.begin(), buffer.begin() + n);
  }
  return got;
}

TEST(RelayCommand,
     ADryRunOverTheOvsCaptureBecomesUsableWithSourceAsIfIndexBesideDropHarmlessAndNamesTheFixesNotChosen) {
  if (!fs::exists(kOvsCapture)) GTEST_SKIP() << "no shared capture at " << kOvsCapture;
  {
    // Without --fix only the sound fixes are applied; this first run sets the baseline that the
    // two runs below improve on.
    ChildProcess relay(RelayArgs({"--dry-run", "--from-capture", kOvsCapture}));
    EXPECT_EQ(relay.Wait(), 1);  // the sound fixes alone cannot help: the output is not compatible
    EXPECT_NE(relay.Out().find("in: not usable"), std::string::npos) << relay.Out();
    EXPECT_NE(relay.Out().find("-> out: not usable"), std::string::npos) << relay.Out();
    // It names the fix that would help, and what the output would then be.
    EXPECT_TRUE(std::regex_search(
        relay.Out(), std::regex("Not chosen: source-as-ifindex would change [1-9][0-9]* datagrams")))
        << relay.Out();
    // The suggestion has to name both missing fixes and the verdict they lead to; the third run
    // below takes it at its word and checks that verdict.
    EXPECT_NE(relay.Out().find("With --fix source-as-ifindex,strip-outer-tag as well, the output would be: "
                               "compatible for flows"),
              std::string::npos)
        << relay.Out();
  }
  // Now only one of the two suggested fixes, so the other must still be listed as not chosen.
  ChildProcess relay(RelayArgs({"--dry-run", "--from-capture", kOvsCapture, "--fix", "source-as-ifindex"}));
  const int status = relay.Wait();
  const std::string& out = relay.Out();
  EXPECT_NE(out.find("Dry run (nothing sent): "), std::string::npos) << out;
  EXPECT_NE(out.find("in: not usable, 0% of sampled packets -> out: "), std::string::npos) << out;
  // Asserts only that the output is no longer "not usable"; which better verdict it gets depends
  // on how many frames in the capture are doubly tagged.
  EXPECT_EQ(out.find("-> out: not usable"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("source-as-ifindex +[1-9][0-9]* datagrams")));
  // Some of the switch's frames are doubly tagged: the one fix left out would win more.
  EXPECT_TRUE(std::regex_search(out, std::regex("Not chosen: strip-outer-tag would change [1-9]"))) << out;
  // For the same reason 0 and 1 are both accepted here, while 2, the status of a run that failed
  // or had nothing to judge, is not.
  EXPECT_LE(status, 1);

  // With both fixes only IPv6 and ICMP traffic is left failing, which no fix can change: the output
  // is compatible for flows, and the dry run exits 0 as check does for it.
  ChildProcess both(
      RelayArgs({"--dry-run", "--from-capture", kOvsCapture, "--fix", "source-as-ifindex,strip-outer-tag"}));
  EXPECT_EQ(both.Wait(), 0) << both.Out();
  EXPECT_NE(both.Out().find("-> out: compatible for flows, 100%"), std::string::npos) << both.Out();
}

// A dry run over a capture read only in part judges what it read as check does: the output's
// verdict is incomplete, never compatible, and the dry run exits 2 as check does for it.
TEST(RelayCommand, ADryRunOverACaptureReadOnlyInPartIsNeverCalledCompatible) {
  // A complete Ethernet frame holding one sFlow datagram: EtherType 0x0800 is IPv4, and 6343 is
  // the registered sFlow port. It is used as the first, intact packet in both cases, so the dry
  // run has something good to judge before it meets the bad one.
  const Bytes frame = WithEthernet(
      0x0800, UdpOverIPv4({192, 0, 2, 1}, {192, 0, 2, 2}, 5000, 6343, EncodeDatagram(RealisticDatagram(1))));
  const struct {
    const char* what;
    bool damaged;  // else the second packet is cut short by the snapshot length
  } cases[] = {{"damaged in the middle", true}, {"cut short by the snapshot length", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder dir;
    const std::string capture = (dir.Path() / "partial.pcap").string();
    {
      PcapFileWriter w(capture, DLT_EN10MB);
      w.Write(1'000'000, frame);
      // The last argument is the length the packet had on the wire. In the cut case only 100 bytes
      // are stored while the full size is still recorded, which is how a pcap file shows that a
      // snapshot length cut a packet.
      w.Write(2'000'000, c.damaged ? frame : Bytes(frame.begin(), frame.begin() + 100),
              static_cast<std::uint32_t>(frame.size()));
      // Closed before the file is read back and patched below, so that both records are on disk by
      // then.
      w.Close();
    }
    if (c.damaged) {
      // The second record claims more bytes than any snapshot holds, with a third packet behind it.
      std::string bytes = ReadBytes(capture);
      const std::uint32_t huge = 0x7FFFFFF0;
      // Overwrites the stored length of the second record. A pcap file starts with a 24-byte
      // header, and each record has a 16-byte header before its data. For a 200-byte frame the
      // second record therefore starts at 24 + 16 + 200 = 240, and its length field follows 8
      // bytes of timestamp, at 248.
      std::memcpy(&bytes[24 + 16 + frame.size() + 8], &huge, 4);
      // Appends a copy of the first record, header and frame, so that data follows the damaged
      // one. Without it the file could pass for one that merely ends early.
      bytes += bytes.substr(24, 16 + frame.size());
      WriteBytes(capture, bytes);
    }
    ChildProcess relay(RelayArgs({"--dry-run", "--from-capture", capture}));
    // Status 2 and not 1: 1 would claim that the output was judged and found wanting, but here
    // part of the input was never seen.
    EXPECT_EQ(relay.Wait(), 2) << relay.Out() << relay.Err();
    EXPECT_NE(relay.Out().find("-> out: incomplete"), std::string::npos) << relay.Out();
  }
}

// Counter samples alone give no flow sample to judge: no data, status 2 as check gives it, not the
// status of an output that would lose flows.
TEST(RelayCommand, ADryRunWhoseOutputCarriesNoFlowSampleExits2) {
  const std::string counters =
      std::string(DRAVIK_SHARED_TESTDATA) + "/sflow-captures/tcpdump-sflow_multiple_counter_30_pdus.pcap";
  if (!fs::exists(counters)) GTEST_SKIP() << "no shared capture at " << counters;
  ChildProcess relay(RelayArgs({"--dry-run", "--from-capture", counters}));
  // The counter samples are dropped by the relay, so nothing is left to give a percentage of; 2
  // keeps this apart from 1, a verdict that flows would be lost.
  EXPECT_EQ(relay.Wait(), 2) << relay.Out() << relay.Err();
  EXPECT_NE(relay.Out().find("-> out: no data"), std::string::npos) << relay.Out();
}

// The summary is all a dry run gives: when nobody reads it, the run says so and is no success.
TEST(RelayCommand, ADryRunWhoseSummaryCannotBeWrittenFailsWithOneLine) {
  if (!fs::exists(kOvsCapture)) GTEST_SKIP() << "no shared capture at " << kOvsCapture;
  // The same arguments end with status 0 in the first test, so the 2 expected here can only come
  // from the closed standard output.
  ChildProcess relay(
      RelayArgs({"--dry-run", "--from-capture", kOvsCapture, "--fix", "source-as-ifindex,strip-outer-tag"}),
      {.outputClosed = true});
  EXPECT_EQ(relay.Wait(), 2);
  EXPECT_NE(relay.Err().find("dravik-cli: the report could not be written to standard output\n"),
            std::string::npos)
      << relay.Err();
}

// A capture's name may hold control bytes: the summary and every message show them escaped.
TEST(RelayCommand, ADryRunShowsTheCapturesNameWithControlBytesEscaped) {
  TempFolder dir;
  // Holds an escape sequence that would clear a terminal and a newline that would break the
  // one-line messages. The hex escape ends before the bracket, as that is no hex digit.
  const std::string capture = (dir.Path() / "a\x1b[2Jb\nc.pcap").string();
  const Bytes frame = WithEthernet(
      0x0800, UdpOverIPv4({192, 0, 2, 1}, {192, 0, 2, 2}, 5000, 6343, EncodeDatagram(RealisticDatagram(1))));
  {
    PcapFileWriter w(capture, DLT_EN10MB);
    w.Write(1'000'000, frame);
    // The file has to be complete before it is read back and extended.
    w.Close();
  }
  // A damaged record behind the packet: the line that says so names the capture too.
  std::string bytes = ReadBytes(capture);
  // The length 16, that of a pcap record header, is given explicitly because the literal contains
  // NUL bytes, at which a string built from a plain literal would stop. The copy of the first
  // record behind it, taken from offset 24 after the file header, puts the damage in the middle of
  // the file.
  bytes +=
      std::string("\x01\x00\x00\x00\x00\x00\x00\x00\xf0\xff\xff\x7f\xf0\xff\xff\x7f", 16) + bytes.substr(24);
  WriteBytes(capture, bytes);
  ChildProcess relay(RelayArgs({"--dry-run", "--from-capture", capture}));
  // The status is left unchecked on purpose of scope: this test is about the text shown, and the
  // partly read capture has its own test above.
  relay.Wait();
  // The doubled backslashes make this the printed form: a visible backslash, x1b and so on, in
  // place of the raw bytes.
  const std::string shown = (dir.Path() / "a\\x1b[2Jb\\nc.pcap").string();
  EXPECT_NE(relay.Out().find("1 datagram received on " + shown + "\n"), std::string::npos) << relay.Out();
  EXPECT_NE(relay.Err().find("dravik-cli: " + shown + ": "), std::string::npos) << relay.Err();
  // Searches both streams together, so an escape byte that slips through in any other message
  // fails the test as well.
  EXPECT_EQ((relay.Out() + relay.Err()).find('\x1b'), std::string::npos);
}

TEST(RelayCommand, RelaysEveryDatagramRewrittenToOneCollectorAndReportsBothSidesAtTheEnd) {
  // Bound before the relay starts and held to the end, so what is relayed waits in this socket's
  // buffer until Collect reads it.
  UdpPortHolder collector;
  // Port 0 lets the kernel choose, so tests running side by side cannot collide. The short
  // interval brings a report while the relay is still running, which is waited for further down.
  ChildProcess relay(
      RelayArgs({"--listen", "127.0.0.1:0", "--to", "127.0.0.1:" + std::to_string(collector.Port()), "--fix",
                 "source-as-ifindex", "--interval", "0.2"}));
  // The chosen port is known only from this announcement, and a datagram sent before the socket is
  // open would be lost.
  ASSERT_TRUE(relay.WaitForErr("; Ctrl-C ends")) << relay.Err();
  const std::uint16_t port = AnnouncedPort(relay.Err());
  ASSERT_NE(port, 0) << relay.Err();

  // An exporter with entity sources and records beside each raw packet header, as OVS sends.
  sflowgen::Profile profile = *sflowgen::FindProfile("extended-records");
  // Changes a copy of the profile. Physical entity sources are what source-as-ifindex has to
  // rewrite; with plain interface sources that fix would have nothing to do.
  profile.sourceIdType = sflowgen::kSourceIdPhysicalEntity;
  sflowgen::ProfileGenerator generator(profile, 50);
  relay::FixSet fixes;
  // Must stand for the same fixes as the command line above: the sound ones, which are on without
  // asking, plus the one named by --fix. Any difference shows up as differing bytes in the
  // comparison below.
  fixes.mask = relay::kSoundFixes | static_cast<unsigned>(relay::Fix::SourceAsIfIndex);
  // The rewriter run inside the test gives the expected bytes. One instance handles all 50
  // datagrams in the order they are sent, as the relay does, so anything it carries from one
  // datagram to the next agrees on both sides.
  relay::Rewriter expected(fixes);
  BoundSender exporter("127.0.0.1");
  std::vector<Bytes> wanted;
  for (int i = 0; i < 50; ++i) {
    const Bytes d = generator.Next().payload;
    relay::RewriteResult r;
    auto out = expected.Rewrite(d, r);
    // Guards the comparison: if the rewriter left a datagram as it was, a relay that merely
    // forwards would pass too.
    EXPECT_TRUE(r.changed);
    wanted.emplace_back(out.begin(), out.end());
    exporter.Send(port, d);
  }
  const std::vector<Bytes> got = Collect(collector, wanted.size());
  // Compares number, order and every byte at once, so a lost, repeated, reordered or differently
  // rewritten datagram fails here.
  EXPECT_EQ(got, wanted);
  // Waits for a report given while the relay is running; only then is it stopped, so this text
  // cannot come from the final summary.
  ASSERT_TRUE(relay.WaitForOut("-> out: compatible")) << relay.Out();
  ::kill(relay.Pid(), SIGTERM);
  EXPECT_EQ(relay.Wait(), 0);
  EXPECT_NE(relay.Out().find("Relayed: 50 datagrams received on 127.0.0.1:" + std::to_string(port) +
                             ", 50 sent to 127.0.0.1:" + std::to_string(collector.Port())),
            std::string::npos)
      << relay.Out();
  // The two sides are judged apart: what came in stays unusable in the report although what went
  // out is fully compatible.
  EXPECT_NE(relay.Out().find("in: not usable, 0% of sampled packets -> out: compatible, 100%\n"),
            std::string::npos)
      << relay.Out();
}

// No --fix and no --allow here: dropping duplicates is part of what the relay does by default.
TEST(RelayCommand, AnAgentThatRestartsIsRelayedWhileADuplicateOfARelayedDatagramIsDropped) {
  UdpPortHolder collector;
  ChildProcess relay(RelayArgs({"--listen", "127.0.0.1:0", "--to",
                                "127.0.0.1:" + std::to_string(collector.Port()), "--interval", "0.2"}));
  ASSERT_TRUE(relay.WaitForErr("; Ctrl-C ends")) << relay.Err();
  const std::uint16_t port = AnnouncedPort(relay.Err());
  ASSERT_NE(port, 0) << relay.Err();
  BoundSender exporter("127.0.0.1");
  std::vector<Bytes> wanted;
  // Ten datagrams, then the agent restarts: the same sequence numbers again, with a new uptime.
  for (const std::uint32_t uptime : {900000u, 1500u}) {
    for (std::uint32_t sequence = 1; sequence <= 10; ++sequence) {
      DatagramSpec d = Datagram({FlowSample(sequence, 1, 1000)});
      d.sequence = sequence;
      // The first run has uptimes 900001 to 900010, the second 1501 to 1510, both with sequence
      // numbers 1 to 10. Uptime is thus what tells a restarted agent from a repeated datagram;
      // going by the sequence number alone would drop the whole second run.
      d.uptime = uptime + sequence;
      wanted.push_back(EncodeDatagram(d));
      exporter.Send(port, wanted.back());
    }
  }
  exporter.Send(port, wanted.back());  // a duplicate: gone
  // Asks for 21 where 20 are due, so the call waits its 1.5 seconds out and would catch the
  // duplicate if it were relayed.
  const std::vector<Bytes> got = Collect(collector, wanted.size() + 1, 1500);
  EXPECT_EQ(got, wanted);
  ::kill(relay.Pid(), SIGTERM);
  EXPECT_EQ(relay.Wait(), 0);
  // Received counts the duplicate too: 10 + 10 + 1 = 21, of which 20 went out.
  EXPECT_NE(relay.Out().find("Relayed: 21 datagrams received on 127.0.0.1:" + std::to_string(port) +
                             ", 20 sent to"),
            std::string::npos)
      << relay.Out();
  EXPECT_NE(relay.Out().find("Dropped: 1 sent by this relay before (loop or duplicate);"), std::string::npos)
      << relay.Out();
}

TEST(RelayCommand, AcceptsOnlyTheFirstSenderOrThoseAllowedAndNamesEachRefusedOne) {
  UdpPortHolder collector;
  // With no --allow, the first sender heard becomes the only one accepted. The count takes in
  // refused and dropped datagrams as well: 1 relayed + 2 refused + 1 repeated = 4, and the relay
  // ends by itself.
  ChildProcess relay(RelayArgs(
      {"--listen", "127.0.0.1:0", "--to", "127.0.0.1:" + std::to_string(collector.Port()), "--count", "4"}));
  ASSERT_TRUE(relay.WaitForErr("; Ctrl-C ends")) << relay.Err();
  const std::uint16_t port = AnnouncedPort(relay.Err());
  BoundSender first("127.0.0.1"), second("127.0.0.2");
  first.Send(port, EncodeDatagram(RealisticDatagram(1)));
  ASSERT_EQ(Collect(collector, 1).size(), 1u);
  second.Send(port, EncodeDatagram(RealisticDatagram(2)));
  second.Send(port, EncodeDatagram(RealisticDatagram(3)));
  // The same agent and sequence number again: taken for the relay's own datagram coming back.
  first.Send(port, EncodeDatagram(RealisticDatagram(1)));
  EXPECT_EQ(relay.Wait(), 0);
  EXPECT_NE(relay.Err().find("accepting datagrams from 127.0.0.1 (the first sender"), std::string::npos)
      << relay.Err();
  EXPECT_NE(relay.Err().find(
                "refused datagrams from 127.0.0.2: not an allowed sender (--allow 127.0.0.2 accepts it)"),
            std::string::npos)
      << relay.Err();
  EXPECT_EQ(relay.Err().find("refused datagrams from 127.0.0.2", relay.Err().find("127.0.0.2") + 40),
            std::string::npos);  // named once
  EXPECT_NE(relay.Out().find("Dropped: 2 from refused senders; 1 sent by this relay before"),
            std::string::npos)
      << relay.Out();
  // The one relayed datagram was taken off the socket above, so anything found now would be a
  // refused or repeated one that got through.
  EXPECT_TRUE(Collect(collector, 1, 200).empty());
}

TEST(RelayCommand, ALiveDryRunSendsNothingAndTellsTheVerdictTheOutputWouldGet) {
  // A live dry run needs no --to, as there is nothing to send.
  ChildProcess relay(RelayArgs({"--listen", "127.0.0.1:0", "--dry-run", "--count", "3"}));
  ASSERT_TRUE(relay.WaitForErr("; Ctrl-C ends")) << relay.Err();
  EXPECT_NE(relay.Err().find("dry run (nothing is sent) from 127.0.0.1:"), std::string::npos) << relay.Err();
  const std::uint16_t port = AnnouncedPort(relay.Err());
  BoundSender exporter("127.0.0.1");
  for (std::uint32_t seq = 1; seq <= 3; ++seq) {
    DatagramSpec d = RealisticDatagram(seq * 7);
    // Overrides the sequence number the datagram came with, so the three arrive as 1, 2, 3 without
    // a gap.
    d.sequence = seq;
    // One counter sample in each of the three datagrams gives the "3 datagrams (3 counter samples"
    // expected below.
    d.samples.push_back(InterfaceCounterSample(seq, 3));
    exporter.Send(port, EncodeDatagram(d));
  }
  EXPECT_EQ(relay.Wait(), 0);  // the counter samples go: the output would be compatible
  EXPECT_NE(relay.Out().find(
                "Dry run (nothing sent): 3 datagrams received on 127.0.0.1:" + std::to_string(port) + "\n"),
            std::string::npos)
      << relay.Out();
  EXPECT_NE(relay.Out().find("drop-harmless      3 datagrams (3 counter samples"), std::string::npos)
      << relay.Out();
  EXPECT_NE(relay.Out().find("-> out: compatible, 100%\n"), std::string::npos) << relay.Out();
}

TEST(RelayCommand, WhenTheCheckFallsBehindDatagramsStillGoOutAndTheSummarySaysHowManyWentUnchecked) {
  UdpPortHolder collector;
  // Room for a few copies only: a burst fills it before the checking thread is woken.
  ChildProcess relay(
      RelayArgs({"--listen", "127.0.0.1:0", "--to", "127.0.0.1:" + std::to_string(collector.Port()),
                 "--check-buffer", "4096", "--count", "50"}));
  ASSERT_TRUE(relay.WaitForErr("; Ctrl-C ends")) << relay.Err();
  BoundSender exporter("127.0.0.1");
  for (std::uint32_t seq = 1; seq <= 50; ++seq)
    exporter.Send(AnnouncedPort(relay.Err()), EncodeDatagram(RealisticDatagram(seq)));
  // All 50 must arrive although the check cannot keep up: a full buffer may cost a check, never a
  // datagram.
  EXPECT_EQ(Collect(collector, 50).size(), 50u);
  EXPECT_EQ(relay.Wait(), 0) << relay.Err();
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(relay.Out(), m,
                        std::regex("\nChecked: ([0-9]+) of 50 datagrams relayed; ([0-9]+) went out unchecked "
                                   "while the check was behind \\(forwarding never waits for it\\)\n")))
      << relay.Out();
  // Each relayed datagram is counted on exactly one side, so 12 checked would have to go with 38
  // unchecked.
  EXPECT_EQ(std::stoi(m[1]) + std::stoi(m[2]), 50);
  // Both counts must be above zero: some datagrams have to miss the check for the case to occur at
  // all, and some have to pass through it to show that checking goes on.
  EXPECT_GT(std::stoi(m[2]), 0);
  EXPECT_GT(std::stoi(m[1]), 0);
}

TEST(RelayCommand, OnceBothSocketsAreOpenTheRelayKeepsNoPrivilegeAndStillRelays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to run as root, to see the privileges dropped";
  constexpr int kNobody = 65534;
  // The kernel shows a capability set as 16 hex digits, so sixteen zeros mean that none is left.
  const std::string nobody = std::to_string(kNobody), none = "0000000000000000";
  const struct {
    const char* what;
    int sudoId;
    // The expected lines have the form of /proc status: four ids each, being the real, effective,
    // saved and filesystem one. All four must change, since a saved id of 0 would let the process
    // become root again.
    std::string ids;
  } cases[] = {
      {"as root", -1, "Uid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nCapPrm:\t" + none + "\nCapEff:\t" + none + "\n"},
      {"with sudo", kNobody,
       "Uid:\t" + nobody + "\t" + nobody + "\t" + nobody + "\t" + nobody + "\nGid:\t" + nobody + "\t" +
           nobody + "\t" + nobody + "\t" + nobody + "\nCapPrm:\t" + none + "\nCapEff:\t" + none + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UdpPortHolder collector;
    // With -1 no sudo user is given, so the relay stays uid 0 and loses only its capabilities;
    // with an id it must switch to that user and group as well.
    ChildProcess relay(
        RelayArgs({"--listen", "127.0.0.1:0", "--to", "127.0.0.1:" + std::to_string(collector.Port())}),
        {.sudoId = c.sudoId});
    ASSERT_TRUE(relay.WaitForErr("; Ctrl-C ends")) << relay.Err();
    // Read after the announcement, when both sockets are open, which is the point from which the
    // privileges must be gone.
    EXPECT_EQ(IdsAndCapabilities(relay.Pid()), c.ids);
    BoundSender exporter("127.0.0.1");
    // Shows that the open sockets keep working for a process that could no longer gain anything
    // from being root.
    exporter.Send(AnnouncedPort(relay.Err()), EncodeDatagram(RealisticDatagram(1)));
    EXPECT_EQ(Collect(collector, 1).size(), 1u);
    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.Wait(), 0) << relay.Err();
  }
}

TEST(RelayCommand, AnAllowedSenderMatchesInAnySpellingAndARunThatRelaysNothingIsNoSuccess) {
  UdpPortHolder collector;
  const std::string to = "127.0.0.1:" + std::to_string(collector.Port());
  {
    // 127.0.0.1 written as an IPv4-mapped IPv6 address is still that sender.
    ChildProcess relay(
        RelayArgs({"--listen", "127.0.0.1:0", "--to", to, "--allow", "::FFFF:127.0.0.1", "--count", "2"}));
    ASSERT_TRUE(relay.WaitForErr("; Ctrl-C ends")) << relay.Err();
    const std::uint16_t port = AnnouncedPort(relay.Err());
    BoundSender exporter("127.0.0.1");
    exporter.Send(port, EncodeDatagram(RealisticDatagram(1)));
    exporter.Send(port, EncodeDatagram(RealisticDatagram(2)));
    EXPECT_EQ(relay.Wait(), 0) << relay.Err();
    // The relay has already ended; what it sent waits in the collector's socket buffer.
    EXPECT_EQ(Collect(collector, 2).size(), 2u);
    EXPECT_EQ(relay.Err().find("refused"), std::string::npos) << relay.Err();
  }
  {
    ChildProcess relay(
        RelayArgs({"--listen", "127.0.0.1:0", "--to", to, "--allow", "127.0.0.9", "--count", "2"}));
    ASSERT_TRUE(relay.WaitForErr("; Ctrl-C ends")) << relay.Err();
    const std::uint16_t port = AnnouncedPort(relay.Err());
    BoundSender exporter("127.0.0.1");
    exporter.Send(port, EncodeDatagram(RealisticDatagram(1)));
    exporter.Send(port, EncodeDatagram(RealisticDatagram(2)));
    // Refused datagrams count towards --count, so the run ends by itself, but with 2 because
    // nothing was relayed.
    EXPECT_EQ(relay.Wait(), 2);
    EXPECT_NE(relay.Out().find("Dropped: 2 from refused senders;"), std::string::npos) << relay.Out();
    EXPECT_NE(relay.Err().find("dravik-cli: none of the 2 datagrams received was relayed"), std::string::npos)
        << relay.Err();
    EXPECT_TRUE(Collect(collector, 1, 200).empty());
  }
}

TEST(RelayCommand, ACollectorThatWasDownIsToldAndGetsEveryDatagramOnceItListensAgain) {
  if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  std::uint16_t collectorPort = 0;
  {
    // Binding and releasing a port yields a number on which nothing listens for now; the inner
    // block closes the socket before the relay starts.
    UdpPortHolder free("::1");
    collectorPort = free.Port();
  }
  const std::string to = "[::1]:" + std::to_string(collectorPort);
  // The interval is longer than the test should last, so no periodic report is due during it.
  ChildProcess relay(RelayArgs({"--listen", "[::1]:0", "--to", to, "--interval", "60"}));
  ASSERT_TRUE(relay.WaitForErr("; Ctrl-C ends")) << relay.Err();
  std::smatch m;
  // A copy is needed: the match holds positions inside the searched string, and m[1] is still used
  // at the end of the test, after the relay has written more to standard error.
  const std::string announced = relay.Err();
  ASSERT_TRUE(std::regex_search(announced, m, std::regex("from \\[::1\\]:([0-9]+)"))) << announced;
  test::UdpSender exporter(static_cast<std::uint16_t>(std::stoi(m[1])), "::1");
  // Each answered by an ICMP port unreachable before the next one goes.
  for (std::uint32_t sequence = 1; sequence <= 3; ++sequence) {
    exporter.Send(EncodeDatagram(RealisticDatagram(sequence)));
    ::usleep(100 * 1000);
  }
  // The refusal has to be noticed before the collector returns, or the test would not cover going
  // from down to up.
  ASSERT_TRUE(relay.WaitForErr("the collector " + to + " refused datagrams (ICMP port unreachable)"))
      << relay.Err();
  // The collector back: the refusal still pending from before costs it no datagram.
  UdpPortHolder collector("::1", collectorPort);
  for (std::uint32_t sequence = 4; sequence <= 8; ++sequence)
    exporter.Send(EncodeDatagram(RealisticDatagram(sequence)));
  // An ICMP error pending on a connected UDP socket can be returned by the next send in place of
  // sending. A relay that gave up on that datagram would lose sequence 4, and only four would
  // arrive here.
  EXPECT_EQ(Collect(collector, 5).size(), 5u);
  ::kill(relay.Pid(), SIGTERM);
  EXPECT_EQ(relay.Wait(), 0) << relay.Err();
  // Sent counts what was handed to the network, refused or not: 3 while the collector was down
  // plus 5 after it came back.
  EXPECT_NE(
      relay.Out().find("Relayed: 8 datagrams received on [::1]:" + std::string(m[1]) + ", 8 sent to " + to),
      std::string::npos)
      << relay.Out();
  // The number of refusals is left open, as it depends on timing; only the sentence and the
  // address are fixed.
  EXPECT_TRUE(
      std::regex_search(relay.Out(), std::regex("\nThe collector refused [0-9]+ times \\(ICMP port "
                                                "unreachable\\): nothing was listening on \\[::1\\]:")))
      << relay.Out();
  // A port unreachable reply has its own line and must not be reported a second time as a failure
  // of the system to send.
  EXPECT_EQ(relay.Out().find("refused by the system"), std::string::npos) << relay.Out();
}

// The refusal of the last datagram relayed comes after it, when no datagram follows to report it.
TEST(RelayCommand, TheLastDatagramToACollectorThatIsDownIsToldAsRefused) {
  std::uint16_t collectorPort = 0;
  {
    UdpPortHolder free;
    collectorPort = free.Port();
  }
  const std::string to = "127.0.0.1:" + std::to_string(collectorPort);
  // With --count 1 the relay is done as soon as it has sent the datagram, so it has to look for
  // the ICMP answer once more before it writes the summary.
  ChildProcess relay(RelayArgs({"--listen", "127.0.0.1:0", "--to", to, "--count", "1"}));
  ASSERT_TRUE(relay.WaitForErr("; Ctrl-C ends")) << relay.Err();
  const std::uint16_t port = AnnouncedPort(relay.Err());
  ASSERT_NE(port, 0) << relay.Err();
  // The temporary sender is closed at the end of this statement; the datagram is already with the
  // kernel by then.
  BoundSender("127.0.0.1").Send(port, EncodeDatagram(RealisticDatagram(1)));
  // Status 0, because the datagram was relayed; that nobody was listening is told in the summary
  // and does not make the run fail.
  EXPECT_EQ(relay.Wait(), 0) << relay.Err();
  EXPECT_NE(relay.Out().find(
                "\nThe collector refused 1 time (ICMP port unreachable): nothing was listening on " + to),
            std::string::npos)
      << relay.Out();
}

TEST(RelayCommand, DatagramsTooLongToRelayWholeOrEmptyAreCountedAsDropped) {
  UdpPortHolder collector;
  const std::string to = "127.0.0.1:" + std::to_string(collector.Port());
  // Starts as a proper datagram and is then brought to 9000 bytes, above the 8192 the relay takes,
  // so the length alone is enough to have it dropped.
  const Bytes jumbo = [] {
    Bytes d = EncodeDatagram(RealisticDatagram(1));
    d.resize(9000);
    return d;
  }();
  {
    // Here --count 1 is reached only by the third datagram: over-long and empty ones do not count
    // towards it, unlike refused ones.
    ChildProcess relay(RelayArgs({"--listen", "127.0.0.1:0", "--to", to, "--count", "1"}));
    ASSERT_TRUE(relay.WaitForErr("; Ctrl-C ends")) << relay.Err();
    const std::uint16_t port = AnnouncedPort(relay.Err());
    BoundSender exporter("127.0.0.1");
    exporter.Send(port, jumbo);
    // UDP allows a datagram without payload; reading it returns 0 bytes, which must not be taken
    // for the end of the input.
    exporter.Send(port, Bytes{});
    exporter.Send(port, EncodeDatagram(RealisticDatagram(2)));
    EXPECT_EQ(relay.Wait(), 0) << relay.Err();
    // Two are asked for, so the wait of 300 ms would show the long one if it had been relayed
    // after all.
    EXPECT_EQ(Collect(collector, 2, 300).size(), 1u);
    EXPECT_NE(relay.Out().find("Dropped: 1 over 8192 bytes (too long to relay whole); 1 empty;\n"),
              std::string::npos)
        << relay.Out();
  }
  {
    // Nothing else arrived: not "no datagram arrived".
    ChildProcess relay(RelayArgs({"--listen", "127.0.0.1:0", "--to", to, "--duration", "0.5"}));
    ASSERT_TRUE(relay.WaitForErr("; Ctrl-C ends")) << relay.Err();
    BoundSender exporter("127.0.0.1");
    exporter.Send(AnnouncedPort(relay.Err()), jumbo);
    // The half-second duration is what ends this run, as the over-long datagram does not count; 2
    // because nothing was relayed.
    EXPECT_EQ(relay.Wait(), 2);
    EXPECT_NE(relay.Err().find("no datagram that could be relayed arrived on 127.0.0.1:"), std::string::npos)
        << relay.Err();
    EXPECT_NE(relay.Err().find(": 1 over 8192 bytes, 0 empty (the relay takes datagrams of 1 to 8192 bytes"),
              std::string::npos)
        << relay.Err();
  }
  {
    // A dry run over a capture of such datagrams tells them the same way, not as a wrong port.
    TempFolder dir;
    const std::string capture = (dir.Path() / "jumbo.pcap").string();
    {
      PcapFileWriter w(capture, DLT_EN10MB);
      w.Write(1'000'000,
              WithEthernet(0x0800, UdpOverIPv4({192, 0, 2, 1}, {192, 0, 2, 2}, 5000, 6343, jumbo)));
      w.Write(2'000'000, WithEthernet(0x0800, UdpOverIPv4({192, 0, 2, 1}, {192, 0, 2, 2}, 5000, 6343, {})));
      w.Close();
    }
    ChildProcess relay(RelayArgs({"--dry-run", "--from-capture", capture}));
    EXPECT_EQ(relay.Wait(), 2);
    EXPECT_NE(relay.Out().find("Dropped: 1 over 8192 bytes (too long to relay whole); 1 empty;\n"),
              std::string::npos)
        << relay.Out();
    // The capture's path stands where the live run names its listening address, and this time the
    // empty datagram is counted too.
    EXPECT_NE(relay.Err().find("no datagram that could be relayed arrived on " + capture +
                               ": 1 over 8192 bytes, 1 empty (the relay takes datagrams of 1 to 8192 bytes"),
              std::string::npos)
        << relay.Err();
  }
}

TEST(RelayCommand, StartUpMistakesAreOneLineAndStatus2) {
  // Stays bound for the whole test, so the cases that listen on its port find it in use.
  UdpPortHolder taken;
  const std::string takenPort = std::to_string(taken.Port());
  const struct {
    std::vector<std::string> args;
    // A part of the expected message: enough to identify the mistake, without repeating the full
    // text in every case.
    std::string error;
  } cases[] = {
      {{"--to", "127.0.0.1:9"}, "relay needs --listen ADDRESS:PORT"},
      {{"--listen", "127.0.0.1:0"}, "relay needs --to HOST:PORT"},
      {{"--listen", "127.0.0.1:16401", "--to", "127.0.0.1:16401"},
       "--to 127.0.0.1:16401 is the relay's own listening address: the datagrams would loop"},
      {{"--listen", "0.0.0.0:16401", "--to", "127.0.0.1:16401"}, "is the relay's own listening address"},
      // A socket bound to :: receives IPv4 too, and an IPv4-mapped destination is the IPv4 address.
      {{"--listen", "[::]:16401", "--to", "127.0.0.1:16401"}, "is the relay's own listening address"},
      {{"--listen", "127.0.0.1:16401", "--to", "[::ffff:127.0.0.1]:16401"},
       "is the relay's own listening address"},
      {{"--listen", "localhost:0", "--to", "127.0.0.1:9"}, "--listen needs a numeric IPv4 or IPv6 address"},
      {{"--listen", "127.0.0.1:0", "--to", "[fe80::1]:6343"},
       "cannot send to [fe80::1]:6343: a link-local address needs its interface, e.g. fe80::1%eth0"},
      {{"--listen", "127.0.0.1", "--to", "127.0.0.1:9"}, "--listen '127.0.0.1' is not ADDRESS:PORT"},
      // The relay has no interface to watch: it says what it can do instead.
      {{"--listen", "127.0.0.1:" + takenPort, "--to", "127.0.0.1:9"},
       "another program already receives on this port (ss -ulpn shows which); the relay needs a port of "
       "its own: give --listen a free port"},
      {{"--listen", "127.0.0.1:" + takenPort, "--dry-run"},
       "another program already receives on this port (ss -ulpn shows which); to see what the relay would do "
       "beside it, capture the exporter's datagrams (tcpdump -w exporter.pcap udp port " +
           takenPort + ") and give --from-capture exporter.pcap"},
      {{"--listen", "127.0.0.1:0", "--to", "127.0.0.1:9", "--fix", "renumber"}, "unknown fix 'renumber'"},
      {{"--from-capture", "x.pcap"}, "--from-capture needs --dry-run"},
      {{"--listen", "127.0.0.1:0", "--to", "127.0.0.1:9", "--check-buffer", "100"},
       "--check-buffer needs 4096 to 1073741824 bytes, not 100"},
      {{"--dry-run", "--from-capture", "/nonexistent.pcap"}, "/nonexistent.pcap"},
      {{"--listen", "127.0.0.1:0", "--to", "127.0.0.1:9", "--allow", "exporter1"},
       "--allow needs the IPv4 or IPv6 address of a sender (no name, no port), not 'exporter1'"},
      // Beyond what the clock can add to the start: it would end at once.
      {{"--listen", "127.0.0.1:0", "--to", "127.0.0.1:9", "--duration", "1e10"},
       "--duration: needs a number of seconds from 0 (no end) to 31536000 (365 days), not '1e10'"},
      // A line every millisecond.
      {{"--listen", "127.0.0.1:0", "--to", "127.0.0.1:9", "--interval", "0"},
       "--interval: needs a number of seconds above 0"},
      // Would wrap into a count that never ends, or a buffer of 16 EiB.
      {{"--listen", "127.0.0.1:0", "--to", "127.0.0.1:9", "--count", "-1"},
       "--count: needs a whole number of datagrams, 0 (no end) or more, not '-1'"},
      {{"--listen", "127.0.0.1:0", "--to", "127.0.0.1:9", "--check-buffer", "-1"},
       "--check-buffer: needs a whole number of bytes, not '-1'"},
      {{"--listen", "127.0.0.1:0", "--to", "127.0.0.1:9", "--rate", "-5"},
       "--rate: needs datagrams a second"},
  };
  for (const auto& c : cases) {
    ChildProcess relay(RelayArgs(c.args));
    EXPECT_EQ(relay.Wait(), 2) << c.error;
    // rfind with position 0 matches only at the very start, so the program's name has to open the
    // message.
    EXPECT_EQ(relay.Err().rfind("dravik-cli: ", 0), 0u) << relay.Err();
    EXPECT_NE(relay.Err().find(c.error), std::string::npos) << relay.Err();
    // Exactly one newline: neither a usage text nor a second message may follow the error.
    EXPECT_EQ(std::count(relay.Err().begin(), relay.Err().end(), '\n'), 1) << relay.Err();
  }
}

}  // namespace
}  // namespace dravik::cli
