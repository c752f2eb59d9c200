#include "window/TForm1.h"

#include <QFont>
#include <QStringList>
#include <QTimer>
#include <exception>
#include <string>

#include "report/HtmlReport.h"
#include "report/ReportModel.h"
#include "report/TextFile.h"
#include "ui_TForm1.h"
#include "window/ErrorBox.h"
#include "window/FindingsView.h"
#include "window/LocalAddresses.h"
#include "window/PortText.h"
#include "window/UdpReceiver.h"

namespace dravik {

namespace {

QString ToQString(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Pixels kept free left of each counter's digits.
constexpr int kCounterGap = 6;

// The window's font is Tahoma 8 pt; where Tahoma is missing, DejaVu Sans Condensed (of the same
// Verdana-like family, as narrow) stands in, then DejaVu Sans.
QFont WindowFont(QFont font) {
  font.setFamilies(
      {QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("DejaVu Sans")});
  font.setPointSize(8);
  return font;
}

}  // namespace

template <class Body>
void TForm1::guarded(Body&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    ShowErrorBox(this, QString::fromUtf8(e.what()));
  }
}

TForm1::TForm1(std::recursive_mutex& packetLock, QWidget* parent)
    : QWidget(parent), ui(std::make_unique<Ui::TForm1>()), m_packetLock(packetLock) {
  setFont(WindowFont(font()));
  ui->setupUi(this);
  ui->Label19->setText(QStringLiteral(DRAVIK_VERSION_TEXT));

  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(kTallyIntervalMs);
  IdUDPServer1 = new UdpReceiver(this);
  IdUDPServer1->setObjectName(QStringLiteral("IdUDPServer1"));

  connect(ui->Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  connect(ui->Button4, &QPushButton::clicked, this, &TForm1::Button4Click);
  connect(ui->CheckBox1, &QCheckBox::clicked, this, &TForm1::CheckBox1Click);
  connect(ui->Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
  connect(ui->ButtonFindings, &QPushButton::clicked, this, &TForm1::ButtonFindingsClick);
  connect(ui->SaveReportButton, &QPushButton::clicked, this, &TForm1::SaveReportClick);
  connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);

  FormCreate();
}

TForm1::~TForm1() {
  // The socket closes before the checker goes, so no datagram can reach a checker being destroyed.
  // Nothing is saved on close.
  IdUDPServer1->Close();
}

void TForm1::FormCreate() {
  IdUDPServer1->SetHandler([this](const std::uint8_t* data, std::size_t size, std::string_view peerIP) {
    IdUDPServer1UDPRead(data, size, peerIP);
  });
  guarded([this] {
    QStringList addresses;
    for (const std::string& address : LocalIPv4Addresses()) addresses << QString::fromStdString(address);
    ui->ComboBox1->clear();
    ui->ComboBox1->addItems(addresses);
    ui->ComboBox1->setCurrentIndex(addresses.isEmpty() ? -1 : 0);
  });
  m_run = std::make_unique<TCheckRun>(nullptr, LocaleLongTimeFormatter(), true);
  // The columns touch (no spacing in the grid): a margin on each counter's left keeps the numbers
  // of a long run, which outgrow their columns, from running together into one.
  for (const auto& entry : counterLabels()) entry.first->setContentsMargins(kCounterGap, 0, 0, 0);
}

void TForm1::Button1Click() {
  guarded([this] {
    m_run->Checker().AddDebugHeader();
    // A port outside 0..65535 is refused here rather than cut to its low 16 bits.
    const std::uint16_t port = PortFromText(ui->Edit1->text().toStdString());
    const std::string address = ui->ComboBox1->currentText().toStdString();
    ui->Button1->setEnabled(false);
    ui->Button4->setEnabled(true);
    ui->ListBox3->clear();
    ui->ListBox4->clear();
    IdUDPServer1->Open(address, port);  // throws: the window stays in Bind failed until Stop
    if (port == 0)
      ui->Edit1->setText(QString::number(IdUDPServer1->LocalPort()));  // the port the system chose
    m_listenAddress = address.empty() ? std::string("all local addresses") : address;
    m_listenPort = IdUDPServer1->LocalPort();
    m_receivingSince = std::chrono::steady_clock::now();
    Timer1->start();
  });
}

void TForm1::Button4Click() {
  guarded([this] {
    if (Timer1->isActive()) m_receivedFor += std::chrono::steady_clock::now() - m_receivingSince;
    if (IdUDPServer1->IsActive()) m_uncheckedBefore = uncheckedSoFar();
    IdUDPServer1->Close();
    ui->Button4->setEnabled(false);
    ui->Button1->setEnabled(true);
    Timer1->stop();
    // No lock: with the socket closed nothing else touches the checker.
    if (m_run->Checker().DebugLog()) {
      // By the full path: a current folder removed and made again is written into, a removed one named.
      const std::string path = AbsolutePathForMessages(kDebugFileName);
      SaveDebugListToFile(path, m_run->Checker().DebugList(), path);
      m_run->Checker().ClearDebugList();
    }
  });
}

void TForm1::CheckBox1Click() {
  guarded([this] {
    if (ui->Button1->isEnabled()) m_run->Checker().SetDebugLog(ui->CheckBox1->isChecked());
  });
}

void TForm1::Button3Click() {
  guarded([this] {
    std::lock_guard<std::recursive_mutex> lock(m_packetLock);
    const std::string path = AbsolutePathForMessages(kFlowsFileName);
    SaveLinesToFile(path, m_run->Checker().Flows(), path);
  });
}

void TForm1::IdUDPServer1UDPRead(const std::uint8_t* data, std::size_t size, std::string_view peerIP) {
  std::lock_guard<std::recursive_mutex> lock(m_packetLock);
  m_run->Check(data, size, peerIP);
}

void TForm1::Timer1Timer() {
  guarded([this] {
    {
      std::lock_guard<std::recursive_mutex> lock(m_packetLock);
      QStringList flows;
      flows.reserve(static_cast<qsizetype>(m_run->Checker().Flows().Count()));
      for (std::string_view line : m_run->Checker().Flows()) flows << ToQString(line);
      ui->ListBox4->clear();
      ui->ListBox4->addItems(flows);

      const TSenderList& ips = m_run->Checker().IPs();
      QStringList senders;
      senders.reserve(static_cast<qsizetype>(ips.Size() + 1));
      for (const TSenderCount& sender : ips)
        senders << QString::fromStdString(sender.Address) + QStringLiteral(": ") +
                       QString::number(sender.Count);
      // Senders beyond the listed ones share one line, so a flood of spoofed addresses stays bounded.
      if (ips.OtherSenders() > 0)
        senders << ToQString(kOtherSendersCaption) + QStringLiteral(": ") +
                       QString::number(ips.OtherSenders());
      ui->ListBox3->clear();
      ui->ListBox3->addItems(senders);
      TCheckSource& source = m_run->Source();
      source.SourceKind = TCheckSource::Kind::Live;
      source.Address = m_listenAddress;
      source.Port = m_listenPort;
      auto receiving = m_receivedFor;
      if (Timer1->isActive()) receiving += std::chrono::steady_clock::now() - m_receivingSince;
      source.DurationSeconds = std::chrono::duration<double>(receiving).count();
      const reception::UdpSocket::Statistics unchecked = uncheckedSoFar();
      source.LostBeforeChecking = unchecked.overflowed;
      m_run->SetNotes(reception::UncheckedDatagramNotes(unchecked.overflowed, true,
                                                        reception::SkippedBySocket(unchecked)));
      m_run->Report();
    }
    showCounters();
    showFindings();
  });
}

void TForm1::ButtonFindingsClick() {
  guarded([this] {
    if (!m_findingsView) m_findingsView = new FindingsView(this);
    m_findingsView->Show(m_run->Model());
    m_findingsView->show();
    m_findingsView->raise();
  });
}

void TForm1::showFindings() {
  QLabel* const failed[8] = {ui->Label35, ui->Label36, ui->Label37, ui->Label38,
                             ui->Label39, ui->Label41, ui->Label42, ui->Label43};
  for (int rule = 1; rule <= 8; ++rule)
    failed[rule - 1]->setToolTip(FailedCountTooltip(m_run->Model(), rule));
  if (m_findingsView && m_findingsView->isVisible()) m_findingsView->Show(m_run->Model());
}

void TForm1::SaveReportClick() {
  Timer1Timer();  // the report shows what the window shows, and nothing older
  guarded([this] {
    std::lock_guard<std::recursive_mutex> lock(m_packetLock);
    TReportModel model = m_run->Model();  // the findings, health and verdict of the tally just run
    model.DebugLines = m_run->Checker().DebugLog() ? &m_run->Checker().DebugList() : nullptr;
    const std::string path = AbsolutePathForMessages(kReportFileName);
    SaveHtmlReport(path, model, {DRAVIK_VERSION, m_run->Checker().DebugLog()}, path);
  });
}

reception::UdpSocket::Statistics TForm1::uncheckedSoFar() const {
  reception::UdpSocket::Statistics total = m_uncheckedBefore;
  if (IdUDPServer1->IsActive()) {
    const reception::UdpSocket::Statistics& now = IdUDPServer1->SocketStats();
    total.empty += now.empty;
    total.oversized += now.oversized;
    total.overflowed += now.overflowed;
  }
  return total;
}

QString CounterText(std::int32_t counter) { return QString::number(CountOf(counter)); }

std::vector<std::pair<QLabel*, std::int32_t>> TForm1::counterLabels() const {
  const TRuleCounters& c = m_run->Counters();
  return {
      {ui->Label26, c.ok1},   {ui->Label27, c.ok2},   {ui->Label28, c.ok3},      {ui->Label40, c.allsamples},
      {ui->Label29, c.ok4},   {ui->Label30, c.ok5},   {ui->Label31, c.allflows}, {ui->Label32, c.ok6},
      {ui->Label33, c.ok7},   {ui->Label34, c.ok8},   {ui->Label35, c.fail1},    {ui->Label36, c.fail2},
      {ui->Label37, c.fail3}, {ui->Label38, c.fail4}, {ui->Label39, c.fail5},    {ui->Label41, c.fail6},
      {ui->Label42, c.fail7}, {ui->Label43, c.fail8},
  };
}

void TForm1::showCounters() {
  for (const auto& [label, value] : counterLabels()) label->setText(CounterText(value));
}

}  // namespace dravik
