#pragma once

#include <QString>
#include <QWidget>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checkrun/CheckRun.h"
#include "collect/OutputFiles.h"
#include "reception/UdpSocket.h"
#include "report/ReportModel.h"

class QLabel;
class QTimer;

namespace Ui {
class TForm1;
}

namespace dravik {

class UdpReceiver;

/// The tally refreshes the window this often while receiving.
inline constexpr int kTallyIntervalMs = 5000;

/// A rule counter's label text: the count in decimal. The counters wrap modulo 2^32, so one past
/// 2147483647 is shown as the count it is (2147483648), never as a negative number.
QString CounterText(std::int32_t counter);

/// The tester window: pick a local address and a port, Start, and every five seconds see the
/// counters of the eight rules, the datagrams per sender and the latest flows; Save Flows writes the
/// flow lines, Stop writes the debug lines when Debug Log is set.
///
/// States: Stopped (Start enabled, Stop disabled, timer off, socket closed), Receiving (Start
/// disabled, Stop enabled, timer on, socket open) and Bind failed (Start disabled, Stop enabled,
/// timer off, socket closed). All handlers run on the main thread; datagrams are checked there too,
/// one at a time in arrival order, each under packetLock.
class TForm1 : public QWidget {
  Q_OBJECT

 public:
  /// packetLock guards the checker's lists; it must outlive the window.
  explicit TForm1(std::recursive_mutex& packetLock, QWidget* parent = nullptr);
  ~TForm1() override;

  /// The check run the received datagrams go to (tests and benchmarks feed it as the socket does).
  TCheckRun& Run() { return *m_run; }
  TSFlowThread& Checker() { return m_run->Checker(); }
  const TRuleCounters& Counters() const { return m_run->Counters(); }
  /// The report of the last tally (counters, senders, findings, health, verdict).
  const TReportModel& Report() const { return m_run->Model(); }
  UdpReceiver& Server() { return *IdUDPServer1; }

 public slots:
  /// Start: adds the debug header line, takes the port and address, switches the buttons, clears
  /// the two lists, opens the socket and starts the tally timer.
  void Button1Click();
  /// Stop: closes the socket, switches the buttons, stops the timer, and with Debug Log set saves
  /// and empties the debug lines.
  void Button4Click();
  /// Debug Log: while stopped, passes the box's tick to the checker; while receiving, does nothing.
  void CheckBox1Click();
  /// Save Flows: saves the flow lines, in any state.
  void Button3Click();
  /// The tally: shows flow lines and senders, folds the pending check results into the counters,
  /// and refreshes the findings (the failed counts' tooltips and the findings view, when open).
  void Timer1Timer();
  /// Findings: opens (or raises) the findings view beside the window.
  void ButtonFindingsClick();
  /// Save Report: runs a tally, then writes everything the window has seen since the program
  /// started as one HTML report, "Dravik_Report.html", into the current directory, in any state.
  void SaveReportClick();

 private:
  void FormCreate();
  void IdUDPServer1UDPRead(const std::uint8_t* data, std::size_t size, std::string_view peerIP);
  /// The 18 counter labels with their counters, in the order ok1..ok3, allsamples, ok4, ok5,
  /// allflows, ok6..ok8, fail1..fail8.
  std::vector<std::pair<QLabel*, std::int32_t>> counterLabels() const;
  void showCounters();
  /// Datagrams lost before checking and skipped, over every socket since the program started.
  reception::UdpSocket::Statistics uncheckedSoFar() const;
  void showFindings();
  /// Runs a handler body; an error escaping it is shown in the error box and the program goes on.
  template <class Body>
  void guarded(Body&& body);

  std::unique_ptr<Ui::TForm1> ui;
  std::recursive_mutex& m_packetLock;
  QTimer* Timer1 = nullptr;
  UdpReceiver* IdUDPServer1 = nullptr;
  std::unique_ptr<TCheckRun> m_run;              // every datagram since the program started
  class FindingsView* m_findingsView = nullptr;  // created at the first click on Findings
  // What the report says about the reception: the last address and port listened on, and the time
  // spent receiving over every Start/Stop cycle.
  std::string m_listenAddress;
  std::uint16_t m_listenPort = 0;
  std::chrono::steady_clock::duration m_receivedFor{};
  std::chrono::steady_clock::time_point m_receivingSince{};
  // What the sockets of earlier Start/Stop cycles received but never handed on (lost in a full
  // receive buffer, empty, too long), for the report's notes as listen gives them.
  reception::UdpSocket::Statistics m_uncheckedBefore{};
};

}  // namespace dravik
