#include "cli/ListenCommand.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/Plural.h"
#include "checkrun/CheckRun.h"
#include "cli/CheckCommand.h"
#include "cli/ExporterFiles.h"
#include "cli/FleetSender.h"
#include "cli/Pacer.h"
#include "cli/Privileges.h"
#include "cli/StopSignals.h"
#include "collect/OutputFiles.h"
#include "environment/DisplayText.h"
#include "environment/NoxTimezone.h"
#include "fleet/FleetRun.h"
#include "reception/CaptureReader.h"
#include "reception/Decapsulate.h"
#include "reception/LiveCapture.h"
#include "reception/ReceiveAhead.h"
#include "reception/UdpSocket.h"
#include "report/FleetHtmlReport.h"
#include "report/FleetJsonReport.h"
#include "report/FleetLive.h"
#include "report/FleetReport.h"
#include "report/FleetTextReport.h"
#include "report/HtmlReport.h"
#include "report/JsonReport.h"
#include "report/ReportModel.h"
#include "report/TextFile.h"
#include "report/TextReport.h"

namespace dravik::cli {

namespace {

using reception::CapturedPacket;
using reception::DecapResult;
using reception::LiveCapture;
using reception::LiveCaptureError;
using reception::PacketKind;
using reception::SenderAddress;
using reception::SocketError;
using reception::UdpSocket;
using Clock = std::chrono::steady_clock;

constexpr const char* kProgramName = "dravik-cli";
// Reading stops this often to look at the stop signal and the clock, even under a flood.
constexpr auto kMaxDrain = std::chrono::milliseconds(50);
/// The receiving ring of a fleet, which holds a batch of datagrams until they are checked.
constexpr std::size_t kFleetRingSlots = 2 * reception::ReceiveAhead::kDefaultSlots;
constexpr std::size_t kFleetRingBytes = 2 * reception::ReceiveAhead::kDefaultArenaBytes;
/// While a fleet holds packets in the capture ring, its descriptor reads as ready whatever comes:
/// the ring is looked at this often instead. Well within the time the rest of the ring takes to fill.
constexpr auto kHeldCaptureWait = std::chrono::milliseconds(10);
/// A drain of this many datagrams marks a busy stream, whose next ones are awaited until
/// kBusyWakeAtLeast wait or kBusyWakeAfter has passed.
constexpr std::size_t kBusyDrain = 64;
constexpr std::size_t kBusyWakeAtLeast = 512;
constexpr auto kBusyWakeAfter = std::chrono::milliseconds(5);
constexpr int kCapturePacketsPerRead = 256;
// Cursor home and clear screen: the live view is redrawn in place on a terminal.
constexpr const char* kRedraw = "\x1b[H\x1b[2J";
constexpr std::size_t kKinds = static_cast<std::size_t>(PacketKind::Oversized) + 1;

enum class EndReason { Duration, Count, Signal, OutputClosed };

/// "00:01:05" (or "1d 02:03:04" past a day).
std::string Elapsed(double seconds) {
  auto total = static_cast<long long>(seconds);
  char text[32];
  long long days = total / 86400;
  total %= 86400;
  if (days > 0) {
    std::snprintf(text, sizeof text, "%lldd %02lld:%02lld:%02lld", days, total / 3600, total / 60 % 60,
                  total % 60);
  } else {
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  }
  return text;
}

std::string FormatRate(double perSecond) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(perSecond < 100 ? 1 : 0) << perSecond;
  return s.str();
}

/// The capture being saved. libpcap writes it through a stdio stream into a file writer, so that it
/// is saved like every other file: into a temporary file in the target's folder, renamed into place
/// at the end, never through a link in the target's place, and the old file kept until then.
class CaptureFile {
 public:
  explicit CaptureFile(const std::string& path) : m_writer(path) {}
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  /// A stream writing into the file; closing it leaves the file to Commit.
  std::FILE* Stream() {
    cookie_io_functions_t functions{};
    functions.write = [](void* self, const char* data, std::size_t size) -> ssize_t {
      auto* file = static_cast<CaptureFile*>(self);
      try {
        file->m_writer.WriteBytes(data, size);
        return static_cast<ssize_t>(size);
      } catch (const FileCreateError& e) {
        file->m_error = e.English();
        errno = EIO;
        return -1;
      }
    };
    return ::fopencookie(this, "w", functions);
  }
  void Commit() { m_writer.Commit(); }
  /// Why writing failed, in one line; empty while it has not.
  const std::string& Error() const { return m_error; }

 private:
  TTextFileWriter m_writer;
  std::string m_error;
};

/// One live run: the source, the checker, its counters, and what was seen.
class ListenRun {
 public:
  ListenRun(const ListenOptions& options, std::ostream& out, std::ostream& err)
      : m_options(options),
        m_out(out),
        m_err(err),
        m_run(nullptr, options.timeFormatter ? options.timeFormatter : FixedTimeFormatter(), options.debug) {
    if (options.byExporter || !options.exporters.empty()) {
      TFleetRun::Options o;
      o.Formatter = options.timeFormatter ? options.timeFormatter : FixedTimeFormatter();
      // Also in watch mode, where the kernel filter drops the others: a list of senders too long for
      // a kernel filter is filtered here.
      o.Only = options.exporters;
      o.KeepDebugLines = options.debug && options.filesPerExporter;
      o.FlowLinesPerExporter = FlowLinesPerExporter(options.filesPerExporter);
      // No worker threads (o.Workers stays 0): they would receive no faster here, where the rate is
      // the exporters', and cost 5% (socket) to 16% (watch mode) more CPU per datagram.
      o.UnbatchedExporters = kFleetUnbatchedExportersWithoutWorkers;
      // Held in the receiving ring (or the capture's) rather than copied (CheckHeld): at most half of
      // it, so that the kernel or the receiving thread keeps room beside a batch waiting to be checked.
      if (options.interface.empty()) o.BatchDatagrams = std::min(o.BatchDatagrams, kFleetRingSlots / 2);
      o.BatchBytes = std::min(o.BatchBytes, kFleetRingBytes / 2);
      m_fleet = std::make_unique<TFleetRun>(std::move(o));
    }
  }

  bool Watching() const { return !m_options.interface.empty(); }

  /// Binds the socket or opens the interface; throws SocketError or LiveCaptureError.
  void Open() {
    if (Watching()) {
      reception::LiveCaptureOptions o;
      o.interface = m_options.interface;
      o.port = m_options.port;
      o.address = m_options.address;
      o.program = m_options.program;
      if (m_fleet) {
        o.senders = m_options.exporters;
        o.ringBytes = kFleetRingBytes;
      }
      m_capture = std::make_unique<LiveCapture>(o);
    } else {
      m_socket = std::make_unique<UdpSocket>();
      m_socket->Open(m_options.address, m_options.port);
    }
    if (!m_fleet) m_run.Checker().AddDebugHeader();
  }

  /// The files written at the end: checked before listening, so that a wrong path is told at once.
  std::vector<OutputFile> OutputFiles() const {
    // A fleet's verdicts are its report: the flow lines of thousands of exporters in one file would
    // answer nothing. Files per exporter go into folders named after senders yet to come (see
    // OutputFolders).
    return RunOutputFiles(m_options.outputDir, m_options.debug, m_fleet != nullptr, m_options.reportPath);
  }

  /// The folders the run makes its own folders in at the end: checked before listening too.
  std::vector<std::string> OutputFolders() const {
    if (m_fleet && m_options.filesPerExporter) return {m_options.outputDir};
    return {};
  }

  /// Starts saving the capture when asked; throws FileCreateError or LiveCaptureError.
  void StartSaving() {
    if (!m_capture || m_options.saveCapture.empty()) return;
    m_captureFile = std::make_unique<CaptureFile>(m_options.saveCapture);
    std::FILE* stream = m_captureFile->Stream();
    if (!stream)
      throw LiveCaptureError(LiveCaptureError::Cause::Other, "cannot write the capture: out of memory");
    m_capture->SaveTo(stream, EscapeControlBytes(m_options.saveCapture));
  }

  /// "address 0.0.0.0 port 6343 (UDP socket)" or "interface eth0, UDP to port 6343", with "from
  /// 192.0.2.1 and 192.0.2.2" when only some exporters are judged.
  std::string Source() const {
    std::string text = where() + (Watching() ? "" : " (UDP socket)");
    if (m_fleet && !m_options.exporters.empty()) {
      text += ", from ";
      for (std::size_t i = 0; i < m_options.exporters.size(); ++i)
        text += (i == 0 ? "" : i + 1 == m_options.exporters.size() ? " and " : ", ") + m_options.exporters[i];
    }
    return text;
  }

  void Run() {
    m_start = Clock::now();
    m_lastShow = m_start;
    const LiveSchedule schedule =
        MakeLiveSchedule(m_start, m_options.intervalSeconds, m_options.durationSeconds);
    const Clock::duration interval = schedule.interval;
    const Clock::time_point end = schedule.end;
    auto nextShow = m_start + interval;
    // A thread of its own empties the socket into a ring while this one checks, folds and draws.
    if (m_socket) {
      m_ahead = m_fleet
                    ? std::make_unique<reception::ReceiveAhead>(*m_socket, kFleetRingSlots, kFleetRingBytes)
                    : std::make_unique<reception::ReceiveAhead>(*m_socket);
    }
    const int sourceFd = Watching() ? m_capture->Fd() : m_ahead->WakeupFd();
    while (!m_ended) {
      auto now = Clock::now();
      if (now >= end) {
        endWith(EndReason::Duration);
        break;
      }
      if (now >= nextShow) {
        showInterval(now);
        // A refresh slower than the interval stretches it: reception and the stop signal get at
        // least as long as the refresh took before the next one, so they are never starved.
        const auto done = Clock::now();
        nextShow = std::max(nextShow + interval, done + (done - now));
        now = done;
      }
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(
                      std::max(std::min(nextShow, end) - now, Clock::duration::zero()))
                      .count();
      // Datagrams already in the ring are taken without waiting, yet the stop signal is still seen.
      // A busy stream is taken a few hundred datagrams at a time: a wake-up costs about as much as
      // checking a datagram, and one per batch the receiving thread stores is thousands a second.
      const bool busy = m_ahead && m_lastDrained >= kBusyDrain;
      const bool waiting = m_ahead && !m_ahead->ArmWakeup(busy ? kBusyWakeAtLeast : 1);
      if (waiting) wait = 0;
      if (busy) wait = std::min<long long>(wait, kBusyWakeAfter.count());
      // A drain that ended on its time limit leaves packets in the capture ring: taken at once.
      const bool captured = m_capture && m_capture->Ready();
      if (captured) wait = 0;
      const bool holding = m_capture && !captured && m_capture->Holding();
      if (holding) wait = std::min<long long>(wait, kHeldCaptureWait.count());
      pollfd fds[2] = {{holding ? -1 : sourceFd, POLLIN, 0}, {m_options.stopFd, POLLIN, 0}};
      const int ready =
          ::poll(fds, m_options.stopFd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(wait, 1000)));
      if (ready < 0 && errno == EINTR) continue;
      if (m_options.stopFd >= 0 && (fds[1].revents & POLLIN)) {
        endWith(EndReason::Signal);
        break;
      }
      // Nobody reads the live display any more (`| head -1`): end as on a stop, so the files are written.
      if (!m_out) {
        endWith(EndReason::OutputClosed);
        break;
      }
      if (waiting || busy || captured || holding || (ready > 0 && (fds[0].revents & (POLLIN | POLLERR))))
        drain(std::min(end, Clock::now() + kMaxDrain));
    }
    m_stop = Clock::now();
    if (m_ahead) m_ahead->Stop();
  }

  /// Writes the files, then prints the final report; returns the exit status.
  int Finish() {
    int status = -1;
    if (m_capture) {
      try {
        m_capture->FinishSave();
      } catch (const LiveCaptureError& e) {
        const std::string& why = m_captureFile ? m_captureFile->Error() : std::string();
        m_err << kProgramName << ": " << EscapeControlBytes(why.empty() ? e.what() : why) << '\n';
        status = kCannotCheck;
        // Its stream is closed: the temporary file goes now, so that on a full disk the room it took
        // is there for the flow file, the debug file and the report.
        m_captureFile.reset();
      }
    }
    const double elapsed = seconds(m_stop - m_start);
    updateModel(elapsed, true);
    if (m_fleet) return finishFleet(elapsed, status);
    if (m_run.Datagrams() == 0) {
      // Nothing checked: no file is written, so those of an earlier run stay as they are.
      if (m_options.terminal && !m_options.json) m_out << kRedraw;
      renderFinal(elapsed);
      m_out << std::flush;
      return nothingArrived(elapsed);
    }

    // The files are complete before the final report says so: whatever then happens to the output
    // (a closed pipe, a second signal while it is stuck), the run is saved.
    const TSFlowThread& checker = m_run.Checker();
    const std::string flowsPath = JoinPath(m_options.outputDir, kFlowsFileName);
    const std::string debugPath = JoinPath(m_options.outputDir, kDebugFileName);
    std::ostringstream wrote;
    std::string problem;
    try {
      SaveLinesToFile(flowsPath, checker.Flows());
      wrote << "Wrote " << EscapeControlBytes(flowsPath) << " ("
            << Plural(checker.Flows().Count(), "line", "lines") << ")\n";
      if (m_options.debug) {
        SaveDebugListToFile(debugPath, checker.DebugList());
        wrote << "Wrote " << EscapeControlBytes(debugPath) << '\n';
      }
      if (!m_options.reportPath.empty()) {
        SaveHtmlReport(m_options.reportPath, m_run.Model(), {DRAVIK_VERSION, m_options.debug});
        wrote << "Wrote " << EscapeControlBytes(m_options.reportPath) << '\n';
      }
      commitCapture(wrote, status);
    } catch (const FileCreateError& e) {
      problem = e.English();
    }
    if (m_options.terminal && !m_options.json) m_out << kRedraw;
    renderFinal(elapsed);
    (m_options.json ? m_err : m_out) << wrote.str();  // standard output stays pure JSON
    m_out << std::flush;
    // A file that could not be written still leaves the report: a live run cannot be read again.
    if (!problem.empty()) {
      m_err << kProgramName << ": " << EscapeControlBytes(problem) << '\n';
      return kCannotCheck;
    }
    if (!m_out) {
      m_err << kProgramName << ": the report could not be written to standard output\n";
      return kCannotCheck;
    }
    if (status >= 0) return status;
    return m_run.ExitStatus(m_options.strict);
  }

 private:
  static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

  void endWith(EndReason reason) {
    m_ended = true;
    m_reason = reason;
  }

  /// Datagrams checked so far (in a fleet: by the exporters judged, and counted for the others).
  std::uint64_t datagrams() const { return m_fleet ? m_fleet->Datagrams() : m_run.Datagrams(); }

  /// Ends the run once --count datagrams are checked.
  void counted() {
    if (m_options.count > 0 && datagrams() >= m_options.count) endWith(EndReason::Count);
  }

  /// No datagram checked: one line saying where to look, and status 2.
  int nothingArrived(double elapsed) {
    // Datagrams that came but could not be checked: the exporter is pointed here already, and what
    // to change is the size of its datagrams.
    if (const std::vector<std::string> skipped = skipNotes(); !skipped.empty()) {
      std::string seen;
      for (std::size_t i = 0; i < skipped.size(); ++i)
        seen += (i == 0 ? "" : i + 1 == skipped.size() ? " and " : ", ") + skipped[i];
      const bool tooLong = (m_socket && socketStats().oversized > 0) || kind(PacketKind::Oversized) > 0 ||
                           kind(PacketKind::Fragment) > 0;
      m_err << kProgramName << ": no datagram that could be checked arrived on "
            << EscapeControlBytes(Source()) << " in " << FormatRate(elapsed) << " s, only " << seen
            << ": datagrams of 1 to " << reception::kMaxDatagramSize << " bytes, whole, are checked"
            << (tooLong ? "; lower the exporter's largest datagram size (to fit the path's MTU)" : "")
            << '\n';
      return kCannotCheck;
    }
    m_err << kProgramName << ": no sFlow datagram arrived on " << EscapeControlBytes(Source()) << " in "
          << FormatRate(elapsed)
          << " s: point the exporter's collector at this address and port, and check firewalls on the way\n";
    return kCannotCheck;
  }

  /// Saves the capture taken in watch mode, unless it failed or holds nothing: a capture of nothing
  /// does not replace one that may be there. Throws FileCreateError.
  void commitCapture(std::ostream& wrote, int status) {
    if (!m_captureFile || status >= 0 || m_capture->Stats().seen == 0) return;
    m_captureFile->Commit();
    wrote << "Wrote " << EscapeControlBytes(m_options.saveCapture) << " ("
          << Plural(m_capture->Stats().seen, "packet", "packets")
          << "; check it again with: dravik-cli check " << EscapeControlBytes(m_options.saveCapture)
          << (m_options.port != kDefaultSFlowPort ? " --port " + std::to_string(m_options.port)
                                                  : std::string())
          << ")\n";
  }

  /// The end of a fleet run: the files per exporter, the HTML report and the capture when asked,
  /// then the fleet report; the status of the worst exporter. As for one exporter, the files are
  /// complete before the final report says so, and nothing is written when nothing arrived.
  int finishFleet(double elapsed, int status) {
    const TFleetReport& fleet = *m_fleetReport;
    std::ostringstream wrote;
    std::string problem;  // a file not written: told after the report, which a live run cannot give again
    if (m_fleet->Datagrams() > 0) {
      const ExporterFilesRequest files{m_options.outputDir, m_options.filesPerExporter, m_options.debug};
      problem = SaveExporterFiles(*m_fleet, fleet, files, wrote, m_err);
      try {
        if (problem.empty() && !m_options.reportPath.empty()) {
          SaveFleetHtmlReport(m_options.reportPath, fleet, {DRAVIK_VERSION, m_options.debug});
          wrote << "Wrote " << EscapeControlBytes(m_options.reportPath) << '\n';
        }
        if (problem.empty()) commitCapture(wrote, status);
      } catch (const FileCreateError& e) {
        problem = e.English();
      }
    }
    if (m_options.terminal && !m_options.json) m_out << kRedraw;
    renderFinal(elapsed);
    (m_options.json ? m_err : m_out) << wrote.str();
    m_out << std::flush;
    if (!problem.empty()) {
      m_err << kProgramName << ": " << EscapeControlBytes(problem) << '\n';
      return kCannotCheck;
    }
    if (m_fleet->Datagrams() == 0) return nothingArrived(elapsed);
    if (!m_out) {
      m_err << kProgramName << ": the report could not be written to standard output\n";
      return kCannotCheck;
    }
    if (status >= 0) return status;
    return FleetExitStatus(fleet, m_options.strict);
  }

  /// The text of a sender, made again only when the sender changes.
  const std::string& senderText(const SenderAddress& sender) {
    if (m_senderText.empty() || !(sender == m_sender)) {
      m_sender = sender;
      m_senderText = sender.ToText();
    }
    return m_senderText;
  }

  void drain(Clock::time_point until) {
    if (m_ahead && m_fleet) {
      // A fleet holds its datagrams in the ring until it checks them, exporter by exporter, taking them
      // in groups (see checkGroup); the ring lets go of each once the fleet has checked it.
      m_lastDrained = 0;
      auto hold = [this](const std::uint8_t* data, std::size_t size, const SenderAddress& sender) {
        m_group.push_back({m_fleet->Now(), data, static_cast<std::uint32_t>(size), 0, SenderKeyOf(sender)});
        return true;
      };
      while (!m_ended) {
        const std::size_t read = m_ahead->HoldWaiting(groupSize(UdpSocket::kBatch), hold);
        checkGroup();
        m_lastDrained += read;
        m_ahead->ReleaseHeld(m_fleet->Held());
        if (read == 0 || Clock::now() >= until) break;
      }
      return;
    }
    if (m_ahead) {
      m_lastDrained = 0;
      auto take = [this](const std::uint8_t* data, std::size_t size, const SenderAddress& sender) {
        m_run.Check(data, size, senderText(sender));
        counted();
        ++m_lastDrained;
        return !m_ended;
      };
      while (!m_ended && m_ahead->TakeWaiting(UdpSocket::kBatch, take) > 0) {
        if (Clock::now() >= until) return;
      }
      return;
    }
    auto onPacket = [this](const CapturedPacket& packet) {
      DecapResult d;
      TDateTime time = 0;
      if (!datagramOf(packet, d, time)) return;
      m_run.CheckAt(time, 0, d.payload, d.payloadSize, senderText(d.sender));
      counted();
      if (m_ended) m_capture->BreakLoop();
    };
    if (!m_fleet) {
      while (!m_ended && m_capture->ReadWaiting(kCapturePacketsPerRead, onPacket) > 0) {
        if (Clock::now() >= until) return;
      }
      return;
    }
    // A fleet takes a group of packets, held in the capture ring (see checkGroup).
    auto onHeld = [this](const CapturedPacket& packet) {
      DecapResult d;
      TDateTime time = 0;
      if (!datagramOf(packet, d, time)) return;
      m_group.push_back(
          {time, d.payload, static_cast<std::uint32_t>(d.payloadSize), 0, SenderKeyOf(d.sender)});
    };
    while (!m_ended) {
      const int read = m_capture->HoldWaiting(static_cast<int>(groupSize(kCapturePacketsPerRead)), onHeld);
      checkGroup();
      releaseCaptured();
      if (read == 0 || Clock::now() >= until) break;
    }
  }

  /// How many to read into a group: with --count, no more than the datagrams still wanted, so that
  /// none is taken (or saved) beyond them.
  std::size_t groupSize(std::size_t most) const {
    if (m_options.count == 0) return most;
    return static_cast<std::size_t>(std::min<std::uint64_t>(most, m_options.count - datagrams()));
  }

  /// A captured packet taken apart down to its datagram, counted by kind; false when it is none.
  /// The checker's clock in watch mode is the packet's capture time, as in a capture check.
  bool datagramOf(const CapturedPacket& packet, DecapResult& d, TDateTime& time) {
    d = reception::Decapsulate(m_capture->Link(), packet.data, packet.captured, packet.wireLength,
                               m_options.port);
    ++m_byKind[static_cast<std::size_t>(d.kind)];
    if (d.kind != PacketKind::Datagram) return false;
    time = reception::CaptureTimeToDateTime(packet.unixSeconds, packet.microseconds);
    return true;
  }

  /// Hands the group read to the fleet, held where it was read, and empties it. The fleet looks up
  /// all its exporters before it checks them: the lookups of a thousand exporters in turn then wait
  /// for memory together instead of one after the other.
  void checkGroup() {
    m_fleet->CheckGroupHeld(m_group,
                            [this](std::size_t i) { return SenderAddressOf(m_group[i].key).ToText(); });
    m_group.clear();
    counted();
  }

  /// Gives the capture ring back what the fleet has checked. Slow senders fill a batch slowly while
  /// each block the kernel hands over holds a few of their packets: the fleet checks what it holds
  /// before half of the ring is held, so the kernel keeps room.
  void releaseCaptured() {
    if (2 * m_capture->HeldBlocks() >= m_capture->Blocks()) m_fleet->Flush();
    m_capture->ReleaseBefore(m_fleet->OldestHeld());
  }

  UdpSocket::Statistics socketStats() const { return m_ahead ? m_ahead->Stats() : m_socket->Stats(); }

  std::uint64_t kind(PacketKind k) const { return m_byKind[static_cast<std::size_t>(k)]; }

  /// Datagrams that arrived but were never checked: the socket's buffer or the capture's ran full.
  std::uint64_t lost() const {
    if (m_socket) return socketStats().overflowed;
    return m_capture->Stats().droppedByKernel;
  }

  /// Skipped packets that might have carried sFlow, one sentence each (the same as a capture's).
  std::vector<std::string> skipNotes() const {
    std::vector<std::string> notes;
    if (m_socket) return reception::SkippedBySocket(socketStats());
    if (auto n = kind(PacketKind::Fragment))
      notes.push_back(Plural(n, "IP fragment", "IP fragments") + " (fragments are not reassembled)");
    if (auto n = kind(PacketKind::Empty))
      notes.push_back(Plural(n, "empty UDP datagram", "empty UDP datagrams"));
    if (auto n = kind(PacketKind::Oversized))
      notes.push_back(Plural(n, "UDP datagram", "UDP datagrams") + " over " +
                      std::to_string(reception::kMaxDatagramSize) + " bytes");
    if (auto n = kind(PacketKind::Truncated)) notes.push_back(Plural(n, "packet", "packets") + " cut short");
    if (auto n = kind(PacketKind::Malformed))
      notes.push_back(Plural(n, "packet", "packets") + " with contradictory IP or UDP lengths");
    return notes;
  }

  const char* reasonText() const {
    switch (m_reason) {
      case EndReason::Duration:
        return "--duration";
      case EndReason::Count:
        return "--count";
      case EndReason::Signal:
        return "a stop signal";
      case EndReason::OutputClosed:
        return "standard output closed";
    }
    return "";
  }

  /// "address 0.0.0.0 port 6343" or "interface eth0, UDP to port 6343".
  std::string where() const {
    if (Watching()) {
      return "interface " + m_options.interface + ", UDP to " +
             (m_options.address.empty() ? std::string() : m_options.address + " ") + "port " +
             std::to_string(m_options.port);
    }
    return "address " + (m_options.address.empty() ? std::string("0.0.0.0") : m_options.address) + " port " +
           std::to_string(m_socket->LocalPort());
  }

  /// The report model of the run so far: the one every renderer reads.
  void updateModel(double elapsed, bool final) {
    TCheckSource& source = m_fleet ? m_fleet->Source() : m_run.Source();
    source.SourceKind = TCheckSource::Kind::Live;
    source.Interface = m_options.interface;
    source.Address = Watching() || !m_options.address.empty() ? m_options.address : std::string("0.0.0.0");
    source.Port = Watching() ? m_options.port : m_socket->LocalPort();
    source.DurationSeconds = elapsed;
    std::vector<std::string> notes;
    if (final) notes.push_back(std::string("Ended by: ") + reasonText());
    // A fleet's are every exporter's: which sender a lost datagram came from is not known.
    source.LostBeforeChecking = lost();
    for (std::string& note : reception::UncheckedDatagramNotes(lost(), m_socket != nullptr, skipNotes()))
      notes.push_back(std::move(note));
    if (m_fleet) {
      if (auto n = m_fleet->FilteredOutDatagrams())
        notes.push_back("Not judged: " + Plural(n, "datagram", "datagrams") +
                        " from other senders than --exporter");
      m_fleet->SetNotes(std::move(notes));
      m_fleetReport = &m_fleet->Report();
      if (m_ahead) m_ahead->ReleaseHeld(m_fleet->Held());  // checked now
      return;
    }
    m_run.SetNotes(std::move(notes));
    m_run.Report();
  }

  /// The live progress appended to each JSON line.
  TJsonLiveProgress progressJson(double elapsed, double rate, bool final) const {
    TJsonLiveProgress live{elapsed, rate, lost(), final, {}};
    if (final) live.EndedBy = reasonText();
    return live;
  }

  void showInterval(Clock::time_point now) {
    const double elapsed = seconds(now - m_start);
    const double span = seconds(now - m_lastShow);
    const std::uint64_t datagrams = this->datagrams();
    const double rate = span > 0 ? static_cast<double>(datagrams - m_shownDatagrams) / span : 0;
    m_lastShow = now;
    m_shownDatagrams = datagrams;
    if (m_fleet) {
      showFleetInterval(elapsed, rate, datagrams);
      return;
    }
    if (m_options.json) {
      updateModel(elapsed, false);
      m_out << JsonReportLine(m_run.Model(), progressJson(elapsed, rate, false)) << std::flush;
      return;
    }
    if (m_options.terminal) {
      updateModel(elapsed, false);
      m_out << kRedraw << "Listening on " << Source() << ": " << Elapsed(elapsed) << " elapsed, "
            << Plural(datagrams, "datagram", "datagrams") << ", " << FormatRate(rate) << "/s";
      if (auto n = lost()) m_out << ", " << n << " lost";
      m_out << "  (Ctrl-C ends)\n\n";
      WriteTextReport(m_out, m_run.Model());
      m_out << std::flush;
      return;
    }
    m_run.Fold();
    // One compact line per interval, for logs and pipes.
    m_out << UtcNowText() << " elapsed " << static_cast<long long>(elapsed) << "s datagrams " << datagrams
          << " rate " << FormatRate(rate) << "/s lost " << lost() << " failed";
    for (int rule = 1; rule <= 8; ++rule)
      m_out << ' ' << rule << ':' << CountOf(m_run.Counters().Failed(rule));
    m_out << '\n' << std::flush;
  }

  /// Rows and columns of the terminal the live display is drawn on; 0 where unknown.
  std::pair<std::size_t, std::size_t> terminalSize() const {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) return {size.ws_row, size.ws_col};
    return {static_cast<std::size_t>(std::max(m_options.terminalRows, 0)), 0};
  }

  /// The live display of a fleet: the table, worst first and cut to the terminal, redrawn; one log
  /// line to a pipe; a compact JSON line with --json.
  void showFleetInterval(double elapsed, double rate, std::uint64_t datagrams) {
    updateModel(elapsed, false);
    const TFleetReport& fleet = *m_fleetReport;
    if (m_options.json) {
      m_out << FleetLiveJsonLine(fleet, progressJson(elapsed, rate, false)) << std::flush;
      return;
    }
    if (m_options.terminal) {
      m_out << kRedraw << "Listening on " << Source() << ": " << Elapsed(elapsed) << " elapsed, "
            << Plural(datagrams, "datagram", "datagrams") << ", " << FormatRate(rate) << "/s";
      if (auto n = lost()) m_out << ", " << n << " lost";
      m_out << "  (Ctrl-C ends)\n"
            << Plural(fleet.Exporters.size(), "exporter", "exporters") << ": " << FleetSummaryText(fleet)
            << "\n\n";
      TFleetTableLayout layout;
      layout.Advice = false;
      const auto [rows, columns] = terminalSize();
      // The three lines above, the table's header, the "and N more" line, the other exporters' line
      // and the cursor's line below the table.
      constexpr std::size_t kLinesAround = 7;
      if (rows > 0) layout.MaxRows = rows > kLinesAround ? rows - kLinesAround : 1;
      if (columns > 0) layout.Width = std::max<std::size_t>(columns, 60);
      WriteFleetTable(m_out, fleet, layout);
      m_out << std::flush;
      return;
    }
    // One line per interval, for logs and pipes.
    m_out << UtcNowText() << " elapsed " << static_cast<long long>(elapsed) << "s datagrams " << datagrams
          << " rate " << FormatRate(rate) << "/s lost " << lost() << ' ' << FleetCountsText(fleet) << '\n'
          << std::flush;
  }

  void renderFinal(double elapsed) {
    if (m_fleet) {
      const TFleetReport& fleet = *m_fleetReport;
      if (m_options.json) {
        const double rate = elapsed > 0 ? static_cast<double>(datagrams()) / elapsed : 0;
        m_out << FleetJsonReportLine(fleet, DRAVIK_VERSION, progressJson(elapsed, rate, true));
        return;
      }
      WriteFleetTextReport(m_out, fleet);
      return;
    }
    if (m_options.json) {
      const double rate = elapsed > 0 ? static_cast<double>(m_run.Datagrams()) / elapsed : 0;
      m_out << JsonReportLine(m_run.Model(), progressJson(elapsed, rate, true));
      return;
    }
    WriteTextReport(m_out, m_run.Model());
  }

  const ListenOptions& m_options;
  std::ostream& m_out;
  std::ostream& m_err;
  TCheckRun m_run;
  std::size_t m_lastDrained = 0;       // datagrams the last drain of the ring took
  std::unique_ptr<TFleetRun> m_fleet;  // with --by-exporter: the run of each exporter, in place of m_run
  const TFleetReport* m_fleetReport = nullptr;  // the fleet's report as updateModel last filled it
  std::unique_ptr<UdpSocket> m_socket;
  std::unique_ptr<reception::ReceiveAhead> m_ahead;  // after the socket: ends before it closes
  std::unique_ptr<CaptureFile> m_captureFile;        // outlives the capture, which closes its stream
  std::unique_ptr<LiveCapture> m_capture;
  // A fleet's group of datagrams read from the ring, held there, and checked together.
  std::vector<TGroupedDatagram> m_group;

  std::array<std::uint64_t, kKinds> m_byKind{};
  SenderAddress m_sender;  // the last sender of one exporter's run, and its text
  std::string m_senderText;

  bool m_ended = false;
  EndReason m_reason = EndReason::Signal;
  Clock::time_point m_start, m_stop, m_lastShow;
  std::uint64_t m_shownDatagrams = 0;
};

}  // namespace

int RunListen(const ListenOptions& options, std::ostream& out, std::ostream& err) {
  // Names from the command line may hold control bytes: escaped, the message stays one line.
  auto fail = [&err](const std::string& message) {
    err << kProgramName << ": " << EscapeControlBytes(message) << '\n';
    return kCannotCheck;
  };
  const bool fleet = options.byExporter || !options.exporters.empty();
  if (options.filesPerExporter && !fleet) return fail(kFilesPerExporterNeedsFleet);
  if (fleet && options.debug && !options.filesPerExporter) {
    return fail(
        "--by-exporter writes the debug lines only per exporter: add --files-per-exporter (a folder per "
        "exporter with its Dravik_Flows.txt and Dravik_Debug.txt), or leave out --debug");
  }
  if (std::string problem = OutputDirProblem(options.outputDir); !problem.empty()) return fail(problem);
  if (!options.saveCapture.empty() && options.interface.empty()) {
    return fail("--save-capture needs --interface: only watching an interface sees whole packets to save");
  }
  ListenRun run(options, out, err);
  const std::vector<OutputFile> files = run.OutputFiles();
  std::vector<OutputFile> all = files;
  if (!options.saveCapture.empty()) all.push_back({"--save-capture", options.saveCapture});
  if (std::string problem = SameOutputFileProblem(all); !problem.empty()) return fail(problem);
  try {
    run.Open();
  } catch (const SocketError& e) {
    return fail(e.what());
  } catch (const LiveCaptureError& e) {
    return fail(e.what());
  }
  // The socket or the capture is open: nothing more needs a privilege.
  if (std::string problem = DropPrivileges(); !problem.empty()) return fail(problem);
  try {
    for (const OutputFile& file : files) TTextFileWriter probe(file.path);
    for (const std::string& folder : run.OutputFolders()) {
      if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        const int why = errno;
        return fail("cannot make folders in the output folder " + folder + ": " + std::strerror(why));
      }
    }
    run.StartSaving();
  } catch (const FileCreateError& e) {
    return fail(e.English());
  } catch (const LiveCaptureError& e) {
    return fail(e.what());
  }
  err << kProgramName << ": listening on " << EscapeControlBytes(run.Source())
      << "; Ctrl-C ends with the report\n"
      << std::flush;
  run.Run();
  return run.Finish();
}

}  // namespace dravik::cli

namespace dravik::cli {

namespace {

/// A whole count above 0, handed on in plain decimal: the conversion behind it would take leading
/// zeros for octal ("010" as 8).
CLI::Validator CountAboveZero() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        std::uint64_t count = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
        if (ec != std::errc() || end != text.data() + text.size() || count == 0)
          return "needs a whole number above 0, not '" + text + "'";
        text = std::to_string(count);
        return {};
      },
      "", "above zero");
}

}  // namespace

Command AddListenCommand(CLI::App& app, const CliContext& context) {
  auto options = std::make_shared<ListenOptions>();
  options->timeFormatter = context.timeFormatter;

  CLI::App* listen = app.add_subcommand("listen", "Check an exporter's datagrams live, as they arrive");
  listen
      ->add_option("--address", options->address,
                   "socket mode: the local IPv4 or IPv6 address to receive on (default 0.0.0.0; :: for all); "
                   "watch mode: only datagrams to this address")
      ->type_name("A");
  listen
      ->add_option("--port", options->port,
                   "the sFlow UDP port (default 6343; 0 in socket mode: any free port)")
      ->transform(PortNumber(0))
      ->type_name("P");
  listen
      ->add_option("--interface", options->interface,
                   "watch mode: capture on this interface ('any' for all) beside the program that owns the "
                   "port; needs root or CAP_NET_RAW")
      ->type_name("IF");
  listen->add_option("--duration", options->durationSeconds, "end after this many seconds")
      ->check(SecondsAboveZero())
      ->type_name("S");
  listen->add_option("--count", options->count, "end after this many datagrams")
      ->transform(CountAboveZero())
      ->type_name("N");
  listen
      ->add_option("--interval", options->intervalSeconds, "refresh the live display this often (default 5)")
      ->check(SecondsAboveZero())
      ->type_name("S");
  listen->add_flag("--debug", options->debug, "also write Dravik_Debug.txt, one CSV line per checked item");
  listen
      ->add_option("--output-dir", options->outputDir,
                   "the existing folder Dravik_Flows.txt and Dravik_Debug.txt go to (default: .)")
      ->type_name("DIR");
  listen->add_flag(
      "--strict", options->strict,
      "exit with 1 on \"compatible for flows\" too: only an exporter passing all eight rules exits 0");
  listen->add_flag("--json", options->json,
                   "one JSON object per interval (JSON Lines), then the final report");
  listen
      ->add_option("--report", options->reportPath,
                   "also write the final report as one self-contained HTML file there (with --debug: "
                   "with the evidence appendix)")
      ->check(OutputFileName())
      ->type_name("FILE");
  listen->add_flag(
      "--by-exporter", options->byExporter,
      "a verdict for each exporter (UDP sender address) instead of one for all: the fleet table, worst "
      "first, redrawn every interval");
  listen
      ->add_option("--exporter", options->exporters,
                   "judge only this sender (an IPv4 or IPv6 address; repeatable); implies --by-exporter; in "
                   "watch mode the kernel drops the others")
      ->type_name("ADDR");
  listen->add_flag("--files-per-exporter", options->filesPerExporter, FilesPerExporterHelp());
  // Needs --interface: said by the run in one line, not by a remark in the help and the man page.
  listen
      ->add_option("--save-capture", options->saveCapture,
                   "watch mode: also write every packet seen to this pcap file, for dravik-cli check")
      ->check(OutputFileName())
      ->type_name("FILE");
  listen->footer(
      "Socket mode (the default) receives on the address and port. Watch mode (--interface) does not\n"
      "bind the port: it captures the datagrams to it, so it runs beside a collector that owns it.\n"
      "Shows the rule table every interval; ends at --duration, after --count datagrams, or on Ctrl-C,\n"
      "SIGTERM or SIGHUP with the final report, and writes Dravik_Flows.txt (and with --debug\n"
      "Dravik_Debug.txt). A second Ctrl-C ends at once, writing nothing.\n"
      "\n"
      "With --by-exporter each sender is judged alone (up to " +
      std::to_string(kMaxFleetExporters) +
      "; further ones are counted as other\n"
      "exporters) and the fleet report replaces the files: text, --json or --report. With\n"
      "--files-per-exporter each exporter's files go into a folder of its own under --output-dir, and\n"
      "each exporter keeps its whole flow list (and with --debug its debug lines) in memory until then.\n"
      "\n"
      "Example: sudo dravik-cli listen --interface eth0 --duration 600 --save-capture exporter.pcap\n"
      "\n"
      "Exit status: 0 compatible or compatible for flows (1 with --strict), 1 usable with losses or not\n"
      "usable, 2 it could not listen, or no data arrived. With --by-exporter: that of the worst exporter.");
  return {listen, [options, &context] {
            if (options->port == 0 && !options->interface.empty()) {
              context.err << kProgramName << ": watching an interface needs a --port from 1 to 65535 (see "
                          << kProgramName << " listen --help)\n";
              return static_cast<int>(kCannotCheck);
            }
            // As reception writes the sender, so that the same address in another spelling matches.
            std::string problem;
            std::vector<std::string> exporters = ExporterAddresses(options->exporters, problem);
            if (!problem.empty()) {
              context.err << kProgramName << ": " << EscapeControlBytes(problem) << '\n';
              return static_cast<int>(kCannotCheck);
            }
            options->exporters = std::move(exporters);
            // As in check: naming the senders to judge asks for a verdict per exporter.
            if (!options->exporters.empty()) options->byExporter = true;
            char self[4096] = {};
            const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
            if (length > 0) options->program = std::string(self, static_cast<std::size_t>(length));
            // Redrawn in place only when the report goes to the program's own terminal.
            options->terminal = &context.out == &std::cout && ::isatty(STDOUT_FILENO) == 1;
            StopSignals stop;
            options->stopFd = stop.Fd();
            return RunListen(*options, context.out, context.err);
          }};
}

}  // namespace dravik::cli
