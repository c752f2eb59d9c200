#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackSender.h"
#include "sflowgen/SFlowBuilder.h"
#include "testsupport/HeadlessBrowser.h"
#include "window/ErrorBox.h"
#include "window/LocalAddresses.h"
#include "window/TForm1.h"
#include "window/UdpReceiver.h"

namespace dravik {
namespace {

using sflowgen::Bytes;
using windowtest::LoopbackSender;
using windowtest::PortHolder;
using windowtest::PumpUntil;

constexpr const char* kHeader = "TSTAMP,IP,IPVS,SAMPLE,STYPE,SID,SEQ,POOL,FLOW,ETH,PROT,IF,OF,LENGTH";
constexpr const char* kBindFailed =
    "Socket konnte nicht gebunden werden. Adresse und Port werden bereits verwendet.";

// Counter labels in the order ok1, ok2, ok3, allsamples, ok4, ok5, allflows, ok6, ok7, ok8, fail1..fail8.
const char* const kCounterLabels[18] = {"Label26", "Label27", "Label28", "Label40", "Label29", "Label30",
                                        "Label31", "Label32", "Label33", "Label34", "Label35", "Label36",
                                        "Label37", "Label38", "Label39", "Label41", "Label42", "Label43"};

/// What the labels show after `typical` datagrams of TypicalDatagram and `version4` datagrams of version 4.
std::vector<QString> ExpectedCounters(int typical, int version4) {
  const int n = typical, s = 7 * typical;
  std::vector<int> v = {n, n, n, s, s, s, s, s, s, s, version4, 0, 0, 0, 0, 0, 0, 0};
  std::vector<QString> texts;
  for (int x : v) texts.push_back(QString::number(x));
  return texts;
}

/// A datagram as a switch sends it, about 1400 bytes: seven flow samples of source id 3 with the
/// sequence numbers firstSequence..firstSequence+6 and a pool of 1000 per sequence number, each with
/// one raw packet header record (a 128-byte sampled header) of a TCP (odd sequence number) or UDP packet.
Bytes TypicalDatagram(std::uint32_t datagramSequence, std::uint32_t firstSequence) {
  sflowgen::DatagramSpec d;
  d.sequence = datagramSequence;
  for (std::uint32_t seq = firstSequence; seq < firstSequence + 7; ++seq) {
    sflowgen::PacketSpec p;
    p.source = {10, 1, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
    p.sourcePort = static_cast<std::uint16_t>(40000 + seq % 20000);
    p.protocol = (seq % 2) ? 6 : 17;
    p.destinationPort = p.protocol == 6 ? 443 : 53;
    p.totalLength = static_cast<std::uint16_t>(64 + seq % 1400);
    sflowgen::SampleSpec s;
    s.sequence = seq;
    s.sourceId = 3;
    s.pool = seq * 1000u;
    s.input = 3;
    s.output = 7;
    s.records.push_back(sflowgen::RawHeaderRecord(p));
    d.samples.push_back(s);
  }
  return sflowgen::EncodeDatagram(d);
}

Bytes Version4Datagram() {
  sflowgen::DatagramSpec d;
  d.version = 4;
  return sflowgen::EncodeDatagram(d);
}

/// The time text replaced by "T", so lines compare byte for byte whatever the clock and the locale's
/// time format. Debug lines begin with the time text; flow lines carry it before the volume.
std::string WithoutTime(const std::string& line) {
  if (line.find("->") != std::string::npos) {
    const std::size_t start = line.find(' ', line.find(" IF/OF:") + 1) + 1;
    const std::size_t end = line.rfind(' ');
    return line.substr(0, start) + "T" + line.substr(end);
  }
  if (line == kHeader) return line;
  const std::size_t comma = line.find(',');
  return "T" + (comma == std::string::npos ? "" : line.substr(comma));
}

/// Flow lines and debug lines that TypicalDatagram(_, first) yields from 127.0.0.1, its slot having
/// stored the pool `lastPool` before (0: none).
struct Expected {
  std::vector<std::string> flowLines;
  std::vector<std::string> debugLines;
};
Expected ExpectedLines(std::uint32_t first, std::uint32_t lastPool) {
  Expected e;
  for (std::uint32_t seq = first; seq < first + 7; ++seq) {
    const bool tcp = seq % 2;
    const std::uint32_t length = 64 + seq % 1400;
    const std::uint32_t pool = seq * 1000;
    const std::uint64_t volume = lastPool ? std::uint64_t{length} * (pool - lastPool) : 0;
    std::ostringstream flow;
    flow << "10.1." << (seq >> 8 & 0xFF) << "." << (seq & 0xFF) << ":" << (40000 + seq % 20000)
         << "->10.4.5.6:" << (tcp ? 443 : 53) << " P:" << (tcp ? 6 : 17) << " IF/OF:3/7 T " << volume;
    e.flowLines.push_back(flow.str());
    std::ostringstream debug;
    debug << "T,127.0.0.1,1,1,,00000003," << seq << "," << pool << ",1,0800," << (tcp ? 6 : 17) << ",3,7,"
          << length;
    e.debugLines.push_back(debug.str());
    lastPool = pool;
  }
  return e;
}

std::string ReadFile(const char* name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// The lines of a saved file, each checked to end in CR LF, with the time texts replaced.
std::vector<std::string> SavedLines(const char* name) {
  const std::string bytes = ReadFile(name);
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t end = bytes.find("\r\n", pos);
    if (end == std::string::npos) {
      ADD_FAILURE() << name << ": last line not ended by CR LF";
      break;
    }
    const std::string line = bytes.substr(pos, end - pos);
    EXPECT_EQ(line.find('\n'), std::string::npos) << "bare line feed in " << name;
    lines.push_back(WithoutTime(line));
    pos = end + 2;
  }
  return lines;
}

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

enum class WindowState { Stopped, Receiving, BindFailed, Inconsistent };

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.isValid());
    m_previousDir = std::filesystem::current_path();
    std::filesystem::current_path(m_dir.path().toStdString());
    SetErrorBoxHook([this](QWidget*, const QString& message) { errors << message; });
    form = std::make_unique<TForm1>(packetLock);
    form->show();
  }

  void TearDown() override {
    form.reset();
    SetErrorBoxHook(nullptr);
    std::filesystem::current_path(m_previousDir);
  }

  template <class W>
  W* child(const char* name) {
    W* w = form->findChild<W*>(name);
    if (!w) ADD_FAILURE() << "no " << name;
    return w;
  }
  QString text(const char* label) { return child<QLabel>(label)->text(); }
  void click(const char* button) { QTest::mouseClick(child<QAbstractButton>(button), Qt::LeftButton); }
  void setPortText(const QString& t) { child<QLineEdit>("Edit1")->setText(t); }
  void selectAddress(const QString& address) {
    QComboBox* box = child<QComboBox>("ComboBox1");
    box->setCurrentIndex(box->findText(address));
    ASSERT_EQ(box->currentText(), address);
  }

  /// Start on 127.0.0.1 with port 0; returns the port the system chose, as the window shows it.
  std::uint16_t startOnLoopback() {
    selectAddress("127.0.0.1");
    setPortText("0");
    click("Button1");
    const std::uint16_t port = child<QLineEdit>("Edit1")->text().toUShort();
    EXPECT_NE(port, 0);
    EXPECT_EQ(port, form->Server().LocalPort());
    return port;
  }

  /// Fires the tally timer, as its interval would.
  void tally() {
    QTimer* timer = child<QTimer>("Timer1");
    ASSERT_TRUE(QMetaObject::invokeMethod(timer, "timeout"));
  }

  std::uint64_t datagramsSeen() {
    std::uint64_t n = 0;
    for (const TSenderCount& s : form->Checker().IPs()) n += s.Count;
    return n;
  }

  /// Sends the datagrams to the window and waits until `counted` more of them reached the checker.
  void send(std::uint16_t port, const std::vector<Bytes>& datagrams, std::uint64_t counted) {
    const std::uint64_t target = datagramsSeen() + counted;
    LoopbackSender sender(port);
    for (const Bytes& d : datagrams) sender.Send(d);
    ASSERT_TRUE(PumpUntil([&] { return datagramsSeen() >= target; }));
    PumpUntil([] { return false; }, 20);
    ASSERT_EQ(datagramsSeen(), target);
  }

  std::vector<QString> counterTexts() {
    std::vector<QString> v;
    for (const char* name : kCounterLabels) v.push_back(text(name));
    return v;
  }

  std::vector<std::string> listLines(const char* name, bool withoutTime = false) {
    std::vector<std::string> v;
    QListWidget* list = child<QListWidget>(name);
    for (int i = 0; i < list->count(); ++i) {
      std::string line = list->item(i)->text().toStdString();
      v.push_back(withoutTime ? WithoutTime(line) : line);
    }
    return v;
  }

  WindowState state() {
    const bool start = child<QPushButton>("Button1")->isEnabled();
    const bool stop = child<QPushButton>("Button4")->isEnabled();
    const bool timer = child<QTimer>("Timer1")->isActive();
    const bool socket = form->Server().IsActive();
    if (start && !stop && !timer && !socket) return WindowState::Stopped;
    if (!start && stop && timer && socket) return WindowState::Receiving;
    if (!start && stop && !timer && !socket) return WindowState::BindFailed;
    return WindowState::Inconsistent;
  }

  std::size_t debugHeaderCount() {
    std::size_t n = 0;
    for (std::string_view line : form->Checker().DebugList()) n += line == kHeader;
    return n;
  }

  std::recursive_mutex packetLock;
  std::unique_ptr<TForm1> form;
  QStringList errors;

 private:
  QTemporaryDir m_dir;
  std::filesystem::path m_previousDir;
};

TEST_F(WindowTest, OpensStoppedWithTheCaptionsTextsAndZeroCounters) {
  EXPECT_EQ(form->windowTitle(), "Dravik");
  EXPECT_EQ(form->size(), QSize(927, 630));
  EXPECT_EQ(state(), WindowState::Stopped);
  EXPECT_EQ(child<QTimer>("Timer1")->interval(), 5000);
  EXPECT_EQ(child<QLineEdit>("Edit1")->text(), "6343");
  EXPECT_FALSE(child<QCheckBox>("CheckBox1")->isChecked());
  EXPECT_FALSE(form->Checker().DebugLog());
  EXPECT_EQ(counterTexts(), ExpectedCounters(0, 0));
  EXPECT_EQ(text("Label19"), "V1.1.2");

  // The address list: the interface addresses, the first one selected.
  QComboBox* box = child<QComboBox>("ComboBox1");
  EXPECT_FALSE(box->isEditable());
  QStringList expected;
  for (const std::string& a : LocalIPv4Addresses()) expected << QString::fromStdString(a);
  QStringList shown;
  for (int i = 0; i < box->count(); ++i) shown << box->itemText(i);
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(box->currentIndex(), 0);

  const std::pair<const char*, const char*> captions[] = {
      {"Label1", "Port"},
      {"Label3", "Local IP"},
      {"Label6", "ok      failed"},
      {"Label7", "(1) Sflow Version:"},
      {"Label9", "(2) IP Source:"},
      {"Label10", "(3) IP Version:"},
      {"Label2", "Samples:"},
      {"Label11", "(4) Sample Format:"},
      {"Label12", "(5) Source ID / Sequence:"},
      {"Label18", "Flows:"},
      {"Label20", "(6) Data Format:"},
      {"Label22", "(7) Ethernet Type:"},
      {"Label23", "(8) Protocol Type"},
      {"Label13", "(1) Veltrix only supports version 5 sflow datagrams"},
      {"Label14",
       "(2) Datagrams from different sflow source IP addresses will be dropped in Veltrix 8. Though as of "
       "Veltrix 9 "
       "multiple source IPs are supported, tests with the Dravik utility only make sense with packets from a "
       "single "
       "source"},
      {"Label15", "(3) Veltrix supports only IPv4 sflow datagrams"},
      {"Label16",
       "(4) Veltrix supports samples in 'Flow sample' format and  'Expanded flow sample' format. 'Counter' "
       "formats "
       "are not supported."},
      {"Label17",
       "(5) Veltrix computes only samples with ascending sequence numbers and 'ifIndex' type source id."},
      {"Label21", "(6) Veltrix only supports the 'raw packet header' flow data format"},
      {"Label24", "(7) Sampled packets have to be of ethernet type 'IP' (with optional VLAN tag)"},
      {"Label25", "(8) Veltrix supports sampled packets of type TCP and UDP"},
      {"Label4", "UDP Packets received (SrcIP:#)"},
      {"Label8", "Decoded Flows (Last 1000)"},
  };
  for (const auto& [name, caption] : captions) EXPECT_EQ(text(name), caption) << name;
  EXPECT_EQ(child<QGroupBox>("GroupBox1")->title(), "Veltrix Compatibility");
  EXPECT_EQ(child<QPushButton>("Button1")->text(), "Start");
  EXPECT_EQ(child<QPushButton>("Button4")->text(), "Stop");
  EXPECT_EQ(child<QPushButton>("Button3")->text(), "Save Flows");
  EXPECT_EQ(child<QCheckBox>("CheckBox1")->text(), "Debug Log");
}

TEST_F(WindowTest, LaysOutItsAreasAtTheirPlaces) {
  // Within a few pixels: the heights of the top row's controls follow the font's metrics.
  constexpr int kSlack = 3;
  const auto at = [&](const char* name, QWidget* in = nullptr) {
    QWidget* w = child<QWidget>(name);
    return QRect(w->mapTo(in ? in : form.get(), QPoint(0, 0)), w->size());
  };
  QGroupBox* rules = child<QGroupBox>("GroupBox1");
  EXPECT_NEAR(at("GroupBox1").x(), 41, kSlack);
  EXPECT_NEAR(at("GroupBox1").y(), 99, kSlack);
  EXPECT_EQ(rules->size(), QSize(267, 246));
  EXPECT_TRUE(rules->font().bold());
  EXPECT_TRUE(child<QLabel>("Label6")->font().bold());
  // Counter columns, in the group box's coordinates: ok, the totals between, failed.
  for (int row = 0; row < 10; ++row) {
    const char* ok = kCounterLabels[row];
    const char* failed = row == 3 || row == 6 ? nullptr : kCounterLabels[10 + row - (row > 6) - (row > 3)];
    SCOPED_TRACE(ok);
    const int right = at(ok, rules).right() + 1;
    EXPECT_NEAR(right, row == 3 || row == 6 ? 210 : 190, kSlack);
    if (failed) {
      EXPECT_NEAR(at(failed, rules).right() + 1, 230, kSlack);
    }
    EXPECT_GE(at(ok, rules).bottom(), 0);
    EXPECT_LE(at(ok, rules).bottom(), rules->height()) << "a row outside the box";
  }
  for (const char* caption : {"Label7", "Label9", "Label10", "Label2", "Label11", "Label12", "Label18",
                              "Label20", "Label22", "Label23"}) {
    EXPECT_FALSE(child<QLabel>(caption)->font().bold()) << caption;
  }

  // Help texts: one column from x = 392, y = 138, top to bottom in rule order.
  int below = 0;
  for (const char* help :
       {"Label13", "Label14", "Label15", "Label16", "Label17", "Label21", "Label24", "Label25"}) {
    SCOPED_TRACE(help);
    EXPECT_EQ(at(help).x(), 392);
    if (below == 0) {
      EXPECT_NEAR(at(help).y(), 138, kSlack);
    }
    EXPECT_GE(at(help).y(), below);
    below = at(help).bottom() + 1;
  }
  EXPECT_EQ(at("Label14").size(), QSize(504, 40));

  // Bottom area from y = 365: the bold captions above their list boxes, Save Flows below the flows.
  EXPECT_NEAR(at("Label4").y(), 365, kSlack);
  EXPECT_EQ(at("Label8").y(), at("Label4").y());
  EXPECT_TRUE(child<QLabel>("Label4")->font().bold());
  EXPECT_TRUE(child<QLabel>("Label8")->font().bold());
  EXPECT_EQ(child<QListWidget>("ListBox3")->size(), QSize(169, 172));
  EXPECT_EQ(child<QListWidget>("ListBox4")->size(), QSize(481, 172));
  EXPECT_GT(at("ListBox3").y(), at("Label4").bottom());
  EXPECT_EQ(at("ListBox4").y(), at("ListBox3").y());
  EXPECT_GT(at("ListBox4").x(), at("ListBox3").right());
  EXPECT_GT(at("Button3").y(), at("ListBox4").bottom());
  EXPECT_EQ(at("Button3").x(), at("ListBox4").x());
  // The version text in the bottom right corner.
  EXPECT_GE(at("Label19").right(), form->width() - 16);
  EXPECT_GE(at("Label19").bottom(), form->height() - 16);
  EXPECT_GT(at("Label19").y(), at("Button3").y());

  // Debug Log under "Local IP", its caption to the left of its box.
  EXPECT_EQ(at("CheckBox1").x(), at("Label3").x());
  EXPECT_GT(at("CheckBox1").y(), at("Label3").bottom());
  QCheckBox* debugLog = child<QCheckBox>("CheckBox1");
  QStyleOptionButton option;
  option.initFrom(debugLog);
  option.text = debugLog->text();
  const QRect box = debugLog->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, debugLog);
  const QRect caption = debugLog->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, debugLog);
  EXPECT_LE(caption.right(), box.left());
}

TEST(CounterText, ACounterPastTwoToTheThirtyFirstShowsTheCountNotANegativeNumber) {
  const std::pair<std::int32_t, const char*> cases[] = {
      {0, "0"},
      {2147483647, "2147483647"},
      {static_cast<std::int32_t>(0x80000000u), "2147483648"},
      {-1, "4294967295"},
  };
  for (const auto& [counter, shown] : cases) EXPECT_EQ(CounterText(counter), shown) << counter;
}

// After a long run the numbers outgrow their columns: an ok and a failed count stay two numbers.
TEST_F(WindowTest, CountsOfALongRunStayApartInTheirRows) {
  for (const char* name : kCounterLabels) child<QLabel>(name)->setText(CounterText(-1));  // the widest
  QGroupBox* rules = child<QGroupBox>("GroupBox1");
  rules->layout()->activate();
  for (int row = 0; row < 10; ++row) {
    if (row == 3 || row == 6) continue;  // the totals have no failed count
    QLabel* ok = child<QLabel>(kCounterLabels[row]);
    QLabel* failed = child<QLabel>(kCounterLabels[10 + row - (row > 6) - (row > 3)]);
    SCOPED_TRACE(ok->objectName().toStdString());
    const int okEnd = ok->geometry().right() + 1;  // right-aligned: its digits end at its edge
    const int failedStart =
        failed->geometry().right() + 1 - failed->fontMetrics().horizontalAdvance(failed->text());
    EXPECT_GE(failedStart - okEnd, 4) << "the two numbers run together";
  }
}

TEST_F(WindowTest, TallyShowsCountersSendersAndFlowsWhichCarryOverStartStopCycles) {
  std::uint16_t port = startOnLoopback();
  EXPECT_EQ(state(), WindowState::Receiving);
  EXPECT_TRUE(errors.isEmpty()) << errors.join("\n").toStdString();

  send(port, {TypicalDatagram(1, 1), TypicalDatagram(2, 8)}, 2);
  // Nothing shows before the tally.
  EXPECT_EQ(counterTexts(), ExpectedCounters(0, 0));
  EXPECT_TRUE(listLines("ListBox4").empty());
  tally();
  EXPECT_EQ(counterTexts(), ExpectedCounters(2, 0));
  EXPECT_EQ(listLines("ListBox3"), std::vector<std::string>{"127.0.0.1: 2"});
  const std::vector<std::string> firstRun =
      Concat({ExpectedLines(1, 0).flowLines, ExpectedLines(8, 7000).flowLines});
  EXPECT_EQ(listLines("ListBox4", true), firstRun);

  // A datagram after the last tally, then Stop: Stop changes no label and no list.
  send(port, {Version4Datagram()}, 1);
  click("Button4");
  EXPECT_EQ(state(), WindowState::Stopped);
  EXPECT_EQ(counterTexts(), ExpectedCounters(2, 0));
  EXPECT_EQ(listLines("ListBox4", true), firstRun);

  // The next Start clears the lists but neither the counters nor the checker.
  port = startOnLoopback();
  EXPECT_EQ(state(), WindowState::Receiving);
  EXPECT_TRUE(listLines("ListBox3").empty());
  EXPECT_TRUE(listLines("ListBox4").empty());
  EXPECT_EQ(counterTexts(), ExpectedCounters(2, 0));
  send(port, {TypicalDatagram(3, 15)}, 1);
  tally();
  EXPECT_EQ(counterTexts(), ExpectedCounters(3, 1));  // the datagram before Stop is folded now
  EXPECT_EQ(listLines("ListBox3"), std::vector<std::string>{"127.0.0.1: 4"});
  EXPECT_EQ(listLines("ListBox4", true), Concat({firstRun, ExpectedLines(15, 14000).flowLines}));
  EXPECT_TRUE(form->Checker().Infos().empty());
  EXPECT_TRUE(errors.isEmpty()) << errors.join("\n").toStdString();
}

// A flood of spoofed senders: the sender list shows the first 65,536 and one line for the rest.
TEST_F(WindowTest, SendersBeyondTheListedOnesShareOneLine) {
  const sflowgen::Bytes datagram = Version4Datagram();
  for (std::uint32_t n = 0; n < 65536 + 10; ++n) {
    const std::string sender = "10." + std::to_string(n >> 16) + "." + std::to_string(n >> 8 & 0xFF) + "." +
                               std::to_string(n & 0xFF);
    form->Run().Check(datagram.data(), datagram.size(), sender);
  }
  form->Run().Check(datagram.data(), datagram.size(), "10.0.0.3");
  tally();
  const std::vector<std::string> senders = listLines("ListBox3");
  ASSERT_EQ(senders.size(), 65537u);
  EXPECT_EQ(senders[3], "10.0.0.3: 2");
  EXPECT_EQ(senders[65535], "10.0.255.255: 1");
  EXPECT_EQ(senders[65536], "other senders: 10");
}

TEST_F(WindowTest, WithNoAddressSelectedStartListensOnAllAddresses) {
  child<QComboBox>("ComboBox1")->setCurrentIndex(-1);
  setPortText("0");
  click("Button1");
  EXPECT_EQ(state(), WindowState::Receiving);
  const std::uint16_t port = child<QLineEdit>("Edit1")->text().toUShort();
  send(port, {TypicalDatagram(1, 1)}, 1);  // reaches the socket through the loopback address too
  EXPECT_TRUE(errors.isEmpty()) << errors.join("\n").toStdString();
}

TEST_F(WindowTest, EmptyAndOversizedDatagramsCountNowhere) {
  const std::uint16_t port = startOnLoopback();
  Bytes limit = Version4Datagram();
  limit.resize(UdpReceiver::kMaxDatagramSize);
  Bytes tooLong = TypicalDatagram(1, 1);
  tooLong.resize(UdpReceiver::kMaxDatagramSize + 1);
  send(port, {Bytes{}, tooLong, Bytes(30000, 0), limit}, 1);
  tally();
  EXPECT_EQ(listLines("ListBox3"), std::vector<std::string>{"127.0.0.1: 1"});
  EXPECT_EQ(counterTexts(), ExpectedCounters(0, 1));  // only the 8192-byte datagram, as version 4
  EXPECT_EQ(form->Server().Stats().empty, 1u);
  EXPECT_EQ(form->Server().Stats().oversized, 2u);
}

TEST_F(WindowTest, TheReportNotesDatagramsLostOrSkippedBeforeCheckingOverStartStopCycles) {
  const std::uint16_t port = startOnLoopback();
  // A burst that outgrows the receive buffer while the window is busy (its event loop not running).
  const Bytes typical = TypicalDatagram(1, 1);
  const std::uint64_t burst =
      static_cast<std::uint64_t>(form->Server().ReceiveBufferBytes()) / typical.size() + 1000;
  {
    LoopbackSender sender(port);
    for (std::uint64_t i = 0; i < burst; ++i) sender.Send(typical);
  }
  PumpUntil([] { return false; }, 300);
  // The system tells its drops with the next datagram read.
  send(port, {Version4Datagram()}, 1);
  const std::uint64_t lost = burst + 1 - datagramsSeen();
  ASSERT_GT(lost, 0u);
  send(port, {Bytes{}, Bytes(UdpReceiver::kMaxDatagramSize + 1, 0), Version4Datagram()}, 1);
  click("Button4");
  startOnLoopback();
  send(form->Server().LocalPort(), {Bytes{}, Version4Datagram()}, 1);
  click("SaveReportButton");

  const std::vector<std::string> expected = {
      "Lost before checking: " + std::to_string(lost) +
          " datagrams (the receive buffer was full; raising net.core.rmem_max helps)",
      "Skipped: 2 empty UDP datagrams", "Skipped: 1 UDP datagram over 8192 bytes"};
  EXPECT_EQ(form->Report().Source.Notes, expected);
  const std::string page = ReadFile(kReportFileName);
  for (const std::string& note : expected) EXPECT_NE(page.find(note), std::string::npos) << note;
}

TEST_F(WindowTest, PortTextThatIsNoPortShowsItsErrorAndStaysStopped) {
  const std::pair<const char*, std::string> cases[] = {
      {"abc", "''abc'' ist kein gültiger Integer-Wert"},
      {"", "'''' ist kein gültiger Integer-Wert"},
      {"70000",
       "Port \"70000\" is not a UDP port: enter a number from 1 to 65535, or 0 to let the system choose a "
       "free port."},
      {"-1",
       "Port \"-1\" is not a UDP port: enter a number from 1 to 65535, or 0 to let the system choose a free "
       "port."},
  };
  std::size_t headers = debugHeaderCount();
  for (const auto& [portText, message] : cases) {
    SCOPED_TRACE(portText);
    errors.clear();
    setPortText(portText);
    click("Button1");
    EXPECT_EQ(errors, QStringList{QString::fromStdString(message)});
    EXPECT_EQ(state(), WindowState::Stopped);
    EXPECT_EQ(debugHeaderCount(), ++headers);  // the header line was added before the port was read
  }
}

TEST_F(WindowTest, AnErrorShowsAMessageBoxWithItsOwnTextAndTheWindowGoesOn) {
  SetErrorBoxHook(nullptr);  // the real box this time
  QStringList shown;
  QTimer closer;  // runs inside the box's own event loop, reads the box and closes it
  QObject::connect(&closer, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(w);
      if (box && box->isVisible()) {
        shown << box->text();
        box->accept();
      }
    }
  });
  closer.start(10);
  setPortText("abc");
  click("Button1");
  EXPECT_EQ(shown, QStringList{"''abc'' ist kein gültiger Integer-Wert"});
  EXPECT_EQ(state(), WindowState::Stopped);

  startOnLoopback();  // and the window goes on
  EXPECT_EQ(state(), WindowState::Receiving);
  EXPECT_EQ(shown.size(), 1);
}

TEST_F(WindowTest, APortInUseLeavesBindFailedUntilStop) {
  PortHolder taken;
  // Lists from an earlier run, to see that Start clears them before binding.
  const std::uint16_t port = startOnLoopback();
  send(port, {TypicalDatagram(1, 1)}, 1);
  tally();
  click("Button4");
  ASSERT_FALSE(listLines("ListBox3").empty());

  selectAddress("127.0.0.1");
  setPortText(QString::number(taken.Port()));
  click("Button1");
  EXPECT_EQ(errors, QStringList{kBindFailed});
  EXPECT_EQ(state(), WindowState::BindFailed);
  EXPECT_TRUE(listLines("ListBox3").empty());
  EXPECT_TRUE(listLines("ListBox4").empty());

  click("Button4");
  EXPECT_EQ(state(), WindowState::Stopped);
  EXPECT_EQ(errors.size(), 1);
}

TEST_F(WindowTest, DebugLogTickedWhileReceivingTakesEffectOnlyAtTheNextClickWhileStopped) {
  startOnLoopback();
  click("CheckBox1");
  EXPECT_TRUE(child<QCheckBox>("CheckBox1")->isChecked());
  EXPECT_FALSE(form->Checker().DebugLog());
  click("Button4");
  EXPECT_FALSE(std::filesystem::exists(kDebugFileName));
  EXPECT_EQ(debugHeaderCount(), 1u);  // kept, neither saved nor emptied

  click("CheckBox1");  // stopped: the box's new state is copied
  EXPECT_FALSE(child<QCheckBox>("CheckBox1")->isChecked());
  EXPECT_FALSE(form->Checker().DebugLog());
  click("CheckBox1");
  EXPECT_TRUE(child<QCheckBox>("CheckBox1")->isChecked());
  EXPECT_TRUE(form->Checker().DebugLog());
}

TEST_F(WindowTest, DebugLinesOfARunWithoutDebugLogAreWrittenByTheNextRunWithIt) {
  // Run 1, Debug Log off: its lines stay in memory.
  std::uint16_t port = startOnLoopback();
  send(port, {Version4Datagram(), TypicalDatagram(1, 1)}, 2);
  click("Button4");
  EXPECT_FALSE(std::filesystem::exists(kDebugFileName));

  // Run 2, Debug Log on: Stop writes both runs, each after its own header, and empties the list.
  click("CheckBox1");
  port = startOnLoopback();
  send(port, {TypicalDatagram(2, 8)}, 1);
  click("Button4");
  EXPECT_TRUE(errors.isEmpty()) << errors.join("\n").toStdString();
  EXPECT_EQ(
      SavedLines(kDebugFileName),
      Concat({{kHeader, "T"}, ExpectedLines(1, 0).debugLines, {kHeader}, ExpectedLines(8, 7000).debugLines}));
  EXPECT_TRUE(form->Checker().DebugList().Empty());

  // A run that receives nothing replaces the file with its header line alone.
  startOnLoopback();
  click("Button4");
  EXPECT_EQ(ReadFile(kDebugFileName), std::string(kHeader) + "\r\n");
}

TEST_F(WindowTest, SaveFlowsWritesTheFlowLinesInAnyState) {
  click("Button3");  // before any flow: an empty file
  ASSERT_TRUE(std::filesystem::exists(kFlowsFileName));
  EXPECT_EQ(std::filesystem::file_size(kFlowsFileName), 0u);

  const std::uint16_t port = startOnLoopback();
  send(port, {TypicalDatagram(1, 1)}, 1);
  click("Button3");  // while receiving
  EXPECT_EQ(SavedLines(kFlowsFileName), ExpectedLines(1, 0).flowLines);
  tally();
  std::string shown;
  for (const std::string& line : listLines("ListBox4")) shown += line + "\r\n";
  EXPECT_EQ(ReadFile(kFlowsFileName), shown);  // the very lines the window shows
  EXPECT_EQ(form->Checker().Flows().Count(), 7u);
  EXPECT_TRUE(errors.isEmpty()) << errors.join("\n").toStdString();
}

TEST_F(WindowTest, SaveReportWritesTheHtmlReportOfWhatTheWindowShows) {
  const std::uint16_t port = startOnLoopback();
  send(port, {TypicalDatagram(1, 1), TypicalDatagram(2, 8)}, 2);
  click("SaveReportButton");  // while receiving: it runs a tally first
  ASSERT_TRUE(errors.isEmpty()) << errors.join("\n").toStdString();
  EXPECT_EQ(child<QLabel>("Label26")->text(), "2");  // the tally ran
  ASSERT_TRUE(std::filesystem::exists(kReportFileName));
  const std::string html = ReadFile(kReportFileName);
  EXPECT_NE(html.find("127.0.0.1 port " + std::to_string(port)), std::string::npos);
  EXPECT_NE(html.find("data-step=\"datagrams\" data-value=\"2\""), std::string::npos);
  EXPECT_NE(html.find("data-step=\"tcpudp\" data-value=\"14\""), std::string::npos);
  EXPECT_NE(html.find("Wall time (UTC)"), std::string::npos);

  if (std::string reason = test::ChromiumMissingReason(); !reason.empty()) GTEST_SKIP() << reason;
  test::RenderedPage page = test::RenderInChromium(kReportFileName, "browser");
  EXPECT_TRUE(page.pageRequests.empty());
  EXPECT_TRUE(page.consoleMessages.empty()) << page.browserLog;
  EXPECT_NE(page.dom.find("class=\"verdict compatible\""), std::string::npos);
}

TEST_F(WindowTest, AFileThatCannotBeCreatedShowsTheErrorAndLosesNothing) {
  // A folder in the file's place: it cannot be replaced by a file, even by root.
  std::filesystem::create_directory(kFlowsFileName);
  std::filesystem::create_directory(kDebugFileName);
  const std::string expectedStart = "Datei \"" + (std::filesystem::current_path() / kFlowsFileName).string() +
                                    "\" kann nicht erstellt werden. ";

  click("CheckBox1");
  const std::uint16_t port = startOnLoopback();
  send(port, {TypicalDatagram(1, 1)}, 1);
  click("Button3");
  ASSERT_EQ(errors.size(), 1);
  EXPECT_EQ(errors[0].toStdString().substr(0, expectedStart.size()), expectedStart);
  EXPECT_GT(errors[0].size(), static_cast<qsizetype>(expectedStart.size()));  // the system's reason follows
  EXPECT_EQ(form->Checker().Flows().Count(), 7u);
  EXPECT_EQ(state(), WindowState::Receiving);

  click("Button4");  // Stop has closed the socket and stopped the timer when the save fails
  ASSERT_EQ(errors.size(), 2);
  EXPECT_TRUE(errors[1].startsWith("Datei \"")) << errors[1].toStdString();
  EXPECT_TRUE(errors[1].contains("Dravik_Debug.txt\" kann nicht erstellt werden. "))
      << errors[1].toStdString();
  EXPECT_EQ(state(), WindowState::Stopped);
  const std::size_t kept = form->Checker().DebugList().Count();
  EXPECT_EQ(kept, 8u);  // header and seven record lines, not emptied

  // Once the way is clear, nothing was lost.
  std::filesystem::remove(kFlowsFileName);
  std::filesystem::remove(kDebugFileName);
  click("Button3");
  EXPECT_EQ(SavedLines(kFlowsFileName), ExpectedLines(1, 0).flowLines);
  startOnLoopback();
  click("Button4");
  EXPECT_EQ(SavedLines(kDebugFileName), Concat({{kHeader}, ExpectedLines(1, 0).debugLines, {kHeader}}));
  EXPECT_EQ(errors.size(), 2);
}

// The folder the window was started in is removed while it runs: the error names the file by its
// full path and says why, and once a folder of that name is back the files go there.
TEST_F(WindowTest, ACurrentFolderRemovedWhileRunningIsNamedAndWrittenIntoOnceItIsBack) {
  const std::filesystem::path folder = std::filesystem::current_path() / "captures";
  std::filesystem::create_directory(folder);
  std::filesystem::current_path(folder);
  std::filesystem::remove(folder);

  click("CheckBox1");
  const std::uint16_t port = startOnLoopback();
  send(port, {TypicalDatagram(1, 1)}, 1);
  const std::string noSuchFolder = std::string("\" kann nicht erstellt werden. ") + std::strerror(ENOENT);
  const std::pair<const char*, const char*> saves[] = {
      {"Button3", kFlowsFileName}, {"SaveReportButton", kReportFileName}, {"Button4", kDebugFileName}};
  for (const auto& [button, file] : saves) {
    SCOPED_TRACE(button);
    errors.clear();
    click(button);
    EXPECT_EQ(errors.join("\n").toStdString(), "Datei \"" + (folder / file).string() + noSuchFolder);
  }

  std::filesystem::create_directory(folder);
  errors.clear();
  startOnLoopback();
  click("Button3");
  click("SaveReportButton");
  click("Button4");
  EXPECT_TRUE(errors.isEmpty()) << errors.join("\n").toStdString();
  EXPECT_EQ(SavedLines((folder / kFlowsFileName).c_str()), ExpectedLines(1, 0).flowLines);
  EXPECT_EQ(SavedLines((folder / kDebugFileName).c_str()),
            Concat({{kHeader}, ExpectedLines(1, 0).debugLines, {kHeader}}));
  EXPECT_TRUE(std::filesystem::exists(folder / kReportFileName));
}

TEST_F(WindowTest, ClosingWhileReceivingWritesNoFile) {
  click("CheckBox1");
  const std::uint16_t port = startOnLoopback();
  send(port, {TypicalDatagram(1, 1)}, 1);
  form->close();
  form.reset();
  EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::current_path()));
  // The port is free again: the socket closed with the window.
  UdpReceiver again;
  EXPECT_NO_THROW(again.Open("127.0.0.1", port));
}

TEST_F(WindowTest, ReadHandlerTallyAndSaveFlowsWaitForPacketLock) {
  const std::uint16_t port = startOnLoopback();
  const char* const steps[] = {"read handler", "tally", "save flows"};
  for (int step = 0; step < 3; ++step) {
    SCOPED_TRACE(steps[step]);
    std::atomic<bool> holding{false};
    std::thread holder([&] {
      std::lock_guard<std::recursive_mutex> lock(packetLock);
      holding = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    while (!holding) std::this_thread::yield();
    const auto since = std::chrono::steady_clock::now();
    if (step == 0) {
      send(port, {TypicalDatagram(1, 1)}, 1);  // checked only once the lock is free
    } else if (step == 1) {
      tally();
      EXPECT_EQ(text("Label26"), "1");
    } else {
      click("Button3");
      EXPECT_EQ(SavedLines(kFlowsFileName), ExpectedLines(1, 0).flowLines);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - since, std::chrono::milliseconds(250));
    holder.join();
  }
}

TEST_F(WindowTest, StartAndStopTouchTheCheckerWithoutPacketLock) {
  click("CheckBox1");  // so that Stop also saves the debug lines
  std::atomic<bool> holding{false}, released{false}, done{false};
  std::thread holder([&] {
    {
      std::lock_guard<std::recursive_mutex> lock(packetLock);
      holding = true;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (!done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    released = true;
  });
  while (!holding) std::this_thread::yield();
  startOnLoopback();
  EXPECT_EQ(state(), WindowState::Receiving);
  click("Button4");
  EXPECT_EQ(state(), WindowState::Stopped);
  EXPECT_FALSE(released) << "Start or Stop waited for PacketLock";
  done = true;
  holder.join();
  EXPECT_EQ(ReadFile(kDebugFileName), std::string(kHeader) + "\r\n");
  EXPECT_TRUE(errors.isEmpty()) << errors.join("\n").toStdString();
}

// Findings: a button right of the flow list opens a view beside the window that each tally
// refreshes, and each failed count's tooltip names its top causes.
TEST_F(WindowTest, FindingsShowInAViewBesideTheWindowAndInTheFailedCountsTooltips) {
  auto at = [&](const char* name) {
    QWidget* w = child<QWidget>(name);
    return QRect(w->mapTo(form.get(), QPoint(0, 0)), w->size());
  };
  EXPECT_EQ(child<QPushButton>("ButtonFindings")->text(), "Findings");
  EXPECT_GT(at("ButtonFindings").x(), at("ListBox4").right() + 8) << "in the free area right of the flows";
  EXPECT_EQ(at("ButtonFindings").y(), at("ListBox4").y());

  const Bytes version4 = Version4Datagram();
  sflowgen::DatagramSpec icmp;
  sflowgen::PacketSpec packet;
  packet.protocol = 1;
  sflowgen::SampleSpec sample;
  sample.sequence = 1;
  sample.records.push_back(sflowgen::RawHeaderRecord(packet));
  icmp.samples.push_back(sample);
  const Bytes icmpDatagram = sflowgen::EncodeDatagram(icmp);
  form->Run().Check(version4.data(), version4.size(), "192.0.2.7");
  form->Run().Check(icmpDatagram.data(), icmpDatagram.size(), "192.0.2.7");
  tally();
  EXPECT_EQ(child<QLabel>("Label35")->toolTip(), "sFlow version 4: 1 datagram");
  EXPECT_EQ(child<QLabel>("Label43")->toolTip(), "IP protocol 1: 1 flow record (not shown)");
  EXPECT_EQ(child<QLabel>("Label36")->toolTip(), "") << "no cause, no tooltip";

  click("ButtonFindings");
  auto* view = form->findChild<QDialog*>("FindingsView");
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->isVisible());
  EXPECT_FALSE(view->isModal());
  QString shown = view->findChild<QLabel*>("FindingsVerdict")->text();
  EXPECT_EQ(
      shown.toStdString(),
      "Verdict: not usable: none of the 1 sampled packet is traffic Veltrix shows (IPv4 TCP or UDP); lost "
      "through the exporter: 1 datagram (rule 1: sFlow version 4); Veltrix would show no traffic from this "
      "exporter");
  auto findingsText = [&] {
    return view->findChild<QPlainTextEdit*>("FindingsText")->toPlainText().toStdString();
  };
  EXPECT_NE(findingsText().find("rule 8 (Protocol Type): 1 flow record, traffic Veltrix does not show"),
            std::string::npos)
      << findingsText();

  // The window goes on while the view is open; the next tally refreshes it.
  form->Run().Check(version4.data(), version4.size(), "192.0.2.7");
  tally();
  EXPECT_NE(findingsText().find("rule 1 (Sflow Version): 2 datagrams, costs flows"), std::string::npos)
      << findingsText();
  EXPECT_EQ(child<QLabel>("Label35")->text(), "2");
  EXPECT_TRUE(errors.isEmpty()) << errors.join("\n").toStdString();
}

}  // namespace
}  // namespace dravik
