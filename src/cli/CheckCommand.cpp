#include "cli/CheckCommand.h"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <iomanip>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "base/Plural.h"
#include "checkrun/CheckRun.h"
#include "cli/ExporterFiles.h"
#include "cli/FleetSender.h"
#include "cli/StopSignals.h"
#include "collect/OutputFiles.h"
#include "environment/DisplayText.h"
#include "fleet/FleetRun.h"
#include "reception/CaptureReader.h"
#include "reception/Decapsulate.h"
#include "report/FleetHtmlReport.h"
#include "report/FleetJsonReport.h"
#include "report/FleetTextReport.h"
#include "report/HtmlReport.h"
#include "report/JsonReport.h"
#include "report/ReportModel.h"
#include "report/TextFile.h"
#include "report/TextReport.h"

namespace dravik::cli {

using reception::CapturedPacket;
using reception::CaptureError;
using reception::CaptureReader;
using reception::CaptureTimeToDateTime;
using reception::DecapResult;
using reception::Decapsulate;
using reception::kMaxDatagramSize;
using reception::PacketKind;
using reception::SenderAddress;

namespace {

constexpr const char* kProgramName = "dravik-cli";
constexpr std::uint64_t kProgressCheckEvery = 8192;
constexpr auto kProgressInterval = std::chrono::milliseconds(250);

constexpr std::size_t kKinds = static_cast<std::size_t>(PacketKind::Oversized) + 1;

/// What the capture held beside the datagrams the check run counts.
struct ReplayStats {
  std::uint64_t packets = 0;
  std::array<std::uint64_t, kKinds> byKind{};
  std::uint16_t otherPort = 0;  // the port of UDP datagrams to another port, when all go to one
  bool severalOtherPorts = false;

  std::uint64_t Count(PacketKind k) const { return byKind[static_cast<std::size_t>(k)]; }
};

/// Skipped packets that might have carried sFlow, one sentence each.
std::vector<std::string> SkipNotes(const ReplayStats& s) {
  std::vector<std::string> notes;
  if (auto n = s.Count(PacketKind::Fragment))
    notes.push_back(Plural(n, "IP fragment", "IP fragments") + " (fragments are not reassembled)");
  if (auto n = s.Count(PacketKind::Empty))
    notes.push_back(Plural(n, "empty UDP datagram", "empty UDP datagrams") +
                    " (live reception delivers none)");
  if (auto n = s.Count(PacketKind::Oversized))
    notes.push_back(Plural(n, "UDP datagram", "UDP datagrams") + " over " + std::to_string(kMaxDatagramSize) +
                    " bytes (live reception drops such datagrams)");
  if (auto n = s.Count(PacketKind::Truncated))
    notes.push_back(Plural(n, "packet", "packets") + " cut short by the capture's snapshot length");
  if (auto n = s.Count(PacketKind::Malformed))
    notes.push_back(Plural(n, "packet", "packets") + " with contradictory IP or UDP lengths");
  return notes;
}

/// Progress on a terminal: packets read and the share of the file, rewritten in place.
class ProgressLine {
 public:
  ProgressLine(std::ostream& err, bool enabled, const CaptureReader& reader)
      : m_err(err), m_enabled(enabled), m_reader(reader), m_last(std::chrono::steady_clock::now()) {}

  void Update(std::uint64_t packets) {
    if (!m_enabled || packets % kProgressCheckEvery != 0) return;
    auto now = std::chrono::steady_clock::now();
    if (now - m_last < kProgressInterval) return;
    m_last = now;
    std::ostringstream line;
    line << "\rReading: " << packets << " packets";
    if (m_reader.FileSize() > 0) line << ", " << (m_reader.BytesRead() * 100 / m_reader.FileSize()) << "%";
    std::string text = line.str();
    m_width = std::max(m_width, text.size());
    m_err << text << std::flush;
    m_shown = true;
  }
  void Clear() {
    if (m_shown) m_err << '\r' << std::string(m_width, ' ') << '\r' << std::flush;
    m_shown = false;
  }

 private:
  std::ostream& m_err;
  bool m_enabled;
  const CaptureReader& m_reader;
  std::chrono::steady_clock::time_point m_last;
  std::size_t m_width = 0;
  bool m_shown = false;
};

/// Feeds every sFlow datagram of the capture to the check run (one exporter's, or the fleet's), at
/// its packet's capture time. The memory of the capture read so far is given back as the reading
/// goes, up to the oldest datagram the fleet still holds back: it holds a mapped capture's datagrams
/// where they are rather than copying them.
template <class Run>
ReplayStats Replay(CaptureReader& reader, const CheckOptions& options, Run& run, ProgressLine& progress) {
  constexpr bool kFleet = std::is_same_v<Run, TFleetRun>;
  ReplayStats stats;
  SenderAddress lastSender;
  std::string lastSenderText;
  bool haveSender = false;
  std::size_t sinceRelease = 0;
  // Input read since the oldest datagram the fleet holds waiting, and since the oldest of the batch
  // its workers are checking.
  std::size_t waitingSpan = 0, waitingBefore = 0, checkingSpan = 0;

  CapturedPacket packet;
  // A stop signal ends the input: the packets read so far are the capture.
  while (StopSignals::Received() == 0 && reader.Next(packet)) {
    ++stats.packets;
    progress.Update(stats.packets);
    sinceRelease += packet.captured;
    if constexpr (kFleet) {
      // Fewer waiting than before: the fleet handed its batch to be checked, and the next began with
      // the last datagram.
      const std::size_t waiting = run.Waiting();
      const bool handed = waiting < waitingBefore;
      checkingSpan = !run.Checking() ? 0 : (handed ? waitingSpan : checkingSpan) + packet.captured;
      waitingSpan = waiting == 0 || handed ? packet.captured : waitingSpan + packet.captured;
      waitingBefore = waiting;
    }
    if (sinceRelease >= reception::kReleaseReadEvery) {
      const std::uint8_t* oldestKept = packet.data;
      if constexpr (kFleet) {
        if (run.Held() > 0 && std::max(waitingSpan, checkingSpan) > kFleetHeldSpanBytes) {
          run.Flush();
          waitingSpan = waitingBefore = checkingSpan = 0;
        }
        if (const std::uint8_t* oldest = run.OldestHeld()) oldestKept = oldest;
      }
      reader.ReleaseBefore(oldestKept);
      sinceRelease = 0;
    }
    DecapResult d = Decapsulate(reader.Link(), packet.data, packet.captured, packet.wireLength, options.port);
    ++stats.byKind[static_cast<std::size_t>(d.kind)];
    if (d.kind == PacketKind::OtherPort && d.destinationPort != 0) {
      if (stats.otherPort == 0) stats.otherPort = d.destinationPort;
      stats.severalOtherPorts = stats.severalOtherPorts || stats.otherPort != d.destinationPort;
    }
    if (d.kind != PacketKind::Datagram) continue;

    const TDateTime time = CaptureTimeToDateTime(packet.unixSeconds, packet.microseconds);
    if constexpr (kFleet) {
      // The fleet finds the exporter by its address bytes; the text is made for a new one only.
      const auto textOf = [&d] { return d.sender.ToText(); };
      if (packet.stable) {
        run.CheckHeldAt(time, stats.packets, d.payload, d.payloadSize, SenderKeyOf(d.sender), textOf);
      } else {
        run.CheckAt(time, stats.packets, d.payload, d.payloadSize, SenderKeyOf(d.sender), textOf);
      }
      continue;
    }
    if (!haveSender || !(d.sender == lastSender)) {
      lastSender = d.sender;
      lastSenderText = d.sender.ToText();
      haveSender = true;
    }
    run.CheckAt(time, stats.packets, d.payload, d.payloadSize, lastSenderText);
  }
  return stats;
}

std::string NoDatagramMessage(const CaptureReader& reader, const CheckOptions& options,
                              const ReplayStats& stats) {
  std::string message = "no sFlow datagram found in " + EscapeControlBytes(reader.Name()) + ": none of its " +
                        Plural(stats.packets, "packet", "packets") + " is a UDP datagram to port " +
                        std::to_string(options.port);
  auto notes = SkipNotes(stats);
  if (!notes.empty()) {
    message += " (skipped: ";
    for (std::size_t i = 0; i < notes.size(); ++i) message += (i ? "; " : "") + notes[i];
    message += ")";
  }
  if (stats.otherPort != 0 && !stats.severalOtherPorts) {
    message += "; its UDP datagrams go to port " + std::to_string(stats.otherPort) + ": try " + kProgramName +
               " check " + ShellQuoted(reader.Name()) + " --port " + std::to_string(stats.otherPort);
  }
  return message;
}

/// How the reading of the capture ended, and what the report says of its input.
struct InputEnd {
  int stoppedBy = 0;         // the stop signal that ended the input, 0 when none did
  bool cutShortEnd = false;  // only the last packet is cut short: a warning
  std::uint64_t unreadFrom = 0;
  std::string breakNote;
};

InputEnd InputEndOf(const CaptureReader& reader, const ReplayStats& stats) {
  InputEnd end;
  end.stoppedBy = StopSignals::Received();
  // A last packet cut short is only a warning; a damaged record leaves the rest of the capture unread.
  end.cutShortEnd = end.stoppedBy == 0 && reader.BreakIsCutShortEnd();
  end.unreadFrom = end.stoppedBy != 0 || reader.Break().empty() || end.cutShortEnd ? 0 : stats.packets + 1;
  // After a stop the input was cut by us, so what libpcap says about its end is no damage.
  if (!reader.Break().empty() && end.stoppedBy == 0) {
    std::string packet = std::to_string(stats.packets + 1);
    end.breakNote = (end.cutShortEnd ? "the capture ends in the middle of packet " + packet
                                     : "the capture cannot be read from packet " + packet + " on") +
                    " (" + reader.Break() + ")";
  }
  return end;
}

/// The warning or error line about a capture that ends early.
void ReportInputEnd(std::ostream& err, const std::string& shownCapture, const InputEnd& end,
                    const ReplayStats& stats) {
  if (end.cutShortEnd) {
    err << kProgramName << ": warning: "
        << EscapeControlBytes(shownCapture + ": " + end.breakNote + "; checked the " +
                              Plural(stats.packets, "packet", "packets") + " before the break")
        << '\n';
  } else if (end.unreadFrom != 0) {
    err << kProgramName << ": error: "
        << EscapeControlBytes(
               shownCapture + ": " + end.breakNote + "; the rest of the capture could not be read, " +
               "so the report covers only the " + Plural(stats.packets, "packet", "packets") + " before it")
        << '\n';
  }
}

/// The capture as the report names it, and the notes on what it held beside the datagrams checked.
void DescribeInput(TCheckSource& source, std::vector<std::string>& notes, const CaptureReader& reader,
                   const std::string& shownCapture, const CheckOptions& options, const ReplayStats& stats,
                   const InputEnd& end) {
  source.CaptureFile = shownCapture;
  source.LinkName = reader.LinkName();
  source.Packets = stats.packets;
  source.Port = options.port;
  source.UnreadFrom = end.unreadFrom;
  source.CutShort = stats.Count(PacketKind::Truncated);
  for (const std::string& note : SkipNotes(stats)) notes.push_back("Skipped: " + note);
  if (auto other = stats.Count(PacketKind::NotUdp) + stats.Count(PacketKind::OtherPort)) {
    notes.push_back("Other traffic: " + Plural(other, "packet", "packets") + " (not UDP to port " +
                    std::to_string(options.port) + ")");
  }
  if (end.stoppedBy != 0) {
    notes.push_back("Ended by: a stop signal (SIG" + std::string(sigabbrev_np(end.stoppedBy)) +
                    ") after packet " + std::to_string(stats.packets) +
                    "; the report covers the packets read before it");
  }
}

/// Writes the flow lines to flowsPath and, when debugPath is not empty, the debug lines there; says
/// so on written, and warns on err when debug lines were dropped. Throws FileCreateError.
void SaveCheckFiles(const TSFlowThread& checker, const std::string& flowsPath, const std::string& debugPath,
                    std::ostream& written, std::ostream& err) {
  SaveLinesToFile(flowsPath, checker.Flows());
  written << "Wrote " << EscapeControlBytes(flowsPath) << " ("
          << Plural(checker.Flows().Count(), "line", "lines") << ")\n";
  if (debugPath.empty()) return;
  const TLineList& debug = checker.DebugList();
  SaveDebugListToFile(debugPath, debug);
  written << "Wrote " << EscapeControlBytes(debugPath) << '\n';
  if (debug.Dropped() > 0) {
    // The notice the debug file carries, without its "Exception: " marker.
    std::string notice = DroppedDebugLinesNotice(debug.Dropped(), debug.Count());
    if (notice.rfind(kExceptionPrefix, 0) == 0) notice.erase(0, kExceptionPrefix.size());
    err << kProgramName << ": warning: " << EscapeControlBytes(debugPath) << ": " << notice << '\n';
  }
}

/// Whether path names the file the capture is read from (by any name): writing there would replace
/// the capture being checked.
bool IsTheCapture(const std::string& path, const struct stat& capture) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == capture.st_dev && st.st_ino == capture.st_ino;
}

/// Why one of the output files would be written over the capture being checked; empty when none would.
std::string OutputOverCaptureProblem(const CheckOptions& options, const std::vector<OutputFile>& files) {
  struct stat capture {};
  const bool known = options.capturePath == reception::kStandardInputPath
                         ? ::fstat(STDIN_FILENO, &capture) == 0
                         : ::stat(options.capturePath.c_str(), &capture) == 0;
  if (!known || !S_ISREG(capture.st_mode)) return {};
  // The report first: of the files, it is the one the user named.
  for (auto file = files.rbegin(); file != files.rend(); ++file) {
    if (!IsTheCapture(file->path, capture)) continue;
    if (file->name == "--report")
      return "--report " + file->path + " is the capture being checked; give the report another name";
    return "the capture being checked is " + file->path +
           ", which check writes; rename the capture or give --output-dir another folder";
  }
  return {};
}

int RunFleetCheck(const CheckOptions& options, CaptureReader& reader, std::ostream& out, std::ostream& err);

}  // namespace

int RunCheck(const CheckOptions& options, std::ostream& out, std::ostream& err) {
  // Every line on err is escaped once more as a whole, so no name can break it into several lines.
  auto fail = [&err](const std::string& message) {
    err << kProgramName << ": " << EscapeControlBytes(message) << '\n';
    return kCannotCheck;
  };
  if (std::string problem = OutputDirProblem(options.outputDir); !problem.empty()) return fail(problem);
  const std::vector<OutputFile> files = RunOutputFiles(
      options.outputDir, options.debug, options.byExporter || !options.exporters.empty(), options.reportPath);
  if (std::string problem = SameOutputFileProblem(files); !problem.empty()) return fail(problem);
  if (options.filesPerExporter && !options.byExporter && options.exporters.empty())
    return fail(kFilesPerExporterNeedsFleet);
  std::string exporterProblem;
  ExporterAddresses(options.exporters, exporterProblem);
  if (!exporterProblem.empty()) return fail(exporterProblem);
  if (std::string problem = OutputOverCaptureProblem(options, files); !problem.empty()) return fail(problem);

  std::unique_ptr<CaptureReader> reader;
  try {
    reader = std::make_unique<CaptureReader>(options.capturePath);
  } catch (const CaptureError& e) {
    return fail(e.what());
  }
  // Ctrl-C, SIGTERM or SIGHUP end the input, as the end of the file would (the capture tool in front
  // of a pipe usually gets the same Ctrl-C); the report covers what was read.
  StopSignals stop;
  stop.EndInputOnStop(reader->Fd());
  if (options.byExporter || !options.exporters.empty()) return RunFleetCheck(options, *reader, out, err);
  const std::string shownCapture = EscapeControlBytes(reader->Name());

  TCheckRun run(nullptr, options.timeFormatter ? options.timeFormatter : FixedTimeFormatter(), options.debug);
  run.Checker().AddDebugHeader();
  ProgressLine progress(err, options.progress, *reader);
  ReplayStats stats = Replay(*reader, options, run, progress);
  progress.Clear();
  const TSFlowThread& checker = run.Checker();

  const InputEnd end = InputEndOf(*reader, stats);
  if (run.Datagrams() == 0) {
    return fail(NoDatagramMessage(*reader, options, stats) +
                (end.breakNote.empty() ? "" : "; " + end.breakNote));
  }
  ReportInputEnd(err, shownCapture, end, stats);

  std::vector<std::string> notes;
  DescribeInput(run.Source(), notes, *reader, shownCapture, options, stats, end);
  run.SetNotes(std::move(notes));
  const TReportModel& model = run.Report();
  if (!options.json) WriteTextReport(out, model);

  const std::string flowsPath = JoinPath(options.outputDir, kFlowsFileName);
  const std::string debugPath = JoinPath(options.outputDir, kDebugFileName);
  try {
    // With --json standard output carries the JSON document only.
    std::ostringstream discard;
    std::ostream& written = options.json ? static_cast<std::ostream&>(discard) : out;
    SaveCheckFiles(checker, flowsPath, options.debug ? debugPath : std::string(), written, err);
    if (!options.reportPath.empty()) {
      SaveHtmlReport(options.reportPath, model, {DRAVIK_VERSION, options.debug});
      written << "Wrote " << EscapeControlBytes(options.reportPath) << '\n';
    }
  } catch (const FileCreateError& e) {
    return fail(e.English());
  }
  if (options.json) WriteJsonReport(out, model);
  out << std::flush;
  // A full disk or a closed pipe behind standard output: the report is lost, so this is no result.
  if (!out) return fail("the report could not be written to standard output");

  return run.ExitStatus(options.strict);
}

namespace {

int RunFleetCheck(const CheckOptions& options, CaptureReader& reader, std::ostream& out, std::ostream& err) {
  auto fail = [&err](const std::string& message) {
    err << kProgramName << ": " << EscapeControlBytes(message) << '\n';
    return kCannotCheck;
  };
  const std::string shownCapture = EscapeControlBytes(reader.Name());
  std::string problem;
  TFleetRun::Options fleetOptions;
  fleetOptions.Formatter = options.timeFormatter ? options.timeFormatter : FixedTimeFormatter();
  fleetOptions.KeepDebugLines = options.debug;
  fleetOptions.FlowLinesPerExporter = FlowLinesPerExporter(options.filesPerExporter);
  fleetOptions.Only = ExporterAddresses(options.exporters, problem);
  fleetOptions.Workers = FleetCheckWorkers();
  fleetOptions.CopiedBatchPerExporter = kFleetCopiedBatchPerExporterInCheck;
  TFleetRun fleet(std::move(fleetOptions));
  ProgressLine progress(err, options.progress, reader);
  ReplayStats stats = Replay(reader, options, fleet, progress);
  progress.Clear();

  const InputEnd end = InputEndOf(reader, stats);
  const std::string breakNote = end.breakNote.empty() ? "" : "; " + end.breakNote;
  if (fleet.Datagrams() + fleet.FilteredOutDatagrams() == 0)
    return fail(NoDatagramMessage(reader, options, stats) + breakNote);
  if (fleet.Datagrams() == 0) {
    std::string asked;
    for (const std::string& a : options.exporters) asked += (asked.empty() ? "" : ", ") + a;
    return fail("no sFlow datagram from " + asked + " in " + shownCapture + ": its " +
                Plural(fleet.FilteredOutDatagrams(), "datagram", "datagrams") + " to port " +
                std::to_string(options.port) +
                " came from other senders; leave out --exporter to see them all" + breakNote);
  }
  ReportInputEnd(err, shownCapture, end, stats);

  std::vector<std::string> notes;
  DescribeInput(fleet.Source(), notes, reader, shownCapture, options, stats, end);
  if (fleet.FilteredOutDatagrams() > 0) {
    notes.push_back("Left out: " + Plural(fleet.FilteredOutDatagrams(), "datagram", "datagrams") +
                    " from senders not asked for with --exporter");
  }
  fleet.SetNotes(std::move(notes));
  const TFleetReport& report = fleet.Report();
  if (!options.json) WriteFleetTextReport(out, report);

  try {
    // With --json standard output carries the JSON document only.
    std::ostringstream discard;
    std::ostream& written = options.json ? static_cast<std::ostream&>(discard) : out;
    written << '\n';
    const ExporterFilesRequest files{options.outputDir, options.filesPerExporter, options.debug};
    if (std::string filesProblem = SaveExporterFiles(fleet, report, files, written, err);
        !filesProblem.empty())
      return fail(filesProblem);
    if (!options.reportPath.empty()) {
      SaveFleetHtmlReport(options.reportPath, report, {DRAVIK_VERSION, options.debug});
      written << "Wrote " << EscapeControlBytes(options.reportPath) << '\n';
    }
  } catch (const FileCreateError& e) {
    return fail(e.English());
  }
  if (options.json) WriteFleetJsonReport(out, report, DRAVIK_VERSION);
  out << std::flush;
  if (!out) return fail("the report could not be written to standard output");
  return FleetExitStatus(report, options.strict);
}

}  // namespace

Command AddCheckCommand(CLI::App& app, const CliContext& context) {
  auto options = std::make_shared<CheckOptions>();
  options->timeFormatter = context.timeFormatter;
  options->progress = context.progress;

  CLI::App* check = app.add_subcommand("check", "Check a saved capture of an exporter's traffic");
  check
      ->add_option("FILE", options->capturePath, "the pcap or pcapng capture; - reads it from standard input")
      ->required()
      ->type_name("");
  check->add_option("--port", options->port, "the sFlow UDP port (default 6343)")
      ->transform(PortNumber(1))
      ->type_name("N");
  check->add_flag("--debug", options->debug, "also write Dravik_Debug.txt, one CSV line per checked item");
  check->add_flag(
      "--strict", options->strict,
      "exit with 1 on \"compatible for flows\" too: only an exporter passing all eight rules exits 0");
  check->add_flag("--json", options->json,
                  "print the whole report (capture, counters, senders, findings, health, verdict) as one "
                  "JSON document instead of text");
  check
      ->add_option("--report", options->reportPath,
                   "also write the report as one self-contained HTML file there (with --debug: with the "
                   "evidence appendix)")
      ->check(OutputFileName())
      ->type_name("FILE");
  check->add_flag("--by-exporter", options->byExporter,
                  "judge each exporter (UDP sender address) as if checked alone and print the fleet report: "
                  "a table worst first and a summary; --json and --report give the fleet document and page");
  check
      ->add_option("--exporter", options->exporters,
                   "judge only this sender (IPv4 or IPv6 address; repeat for more); implies --by-exporter")
      ->type_name("ADDR");
  check->add_flag("--files-per-exporter", options->filesPerExporter, FilesPerExporterHelp());
  check
      ->add_option("--output-dir", options->outputDir,
                   "the existing folder Dravik_Flows.txt and Dravik_Debug.txt go to (default: .)")
      ->type_name("DIR");
  check->footer(
      "Replays the capture through the checker and shows, for the eight compatibility rules, how many\n"
      "items passed and failed, the datagrams per sender and a verdict. Writes Dravik_Flows.txt (and\n"
      "with --debug Dravik_Debug.txt) into the output folder; with --report also an HTML report to hand on.\n"
      "\n"
      "Example: tcpdump -i eth0 -w - udp port 6343 | dravik-cli check -\n"
      "Ctrl-C, SIGTERM or SIGHUP end the input there: the report covers what was read.\n"
      "\n"
      "Exit status: 0 compatible or compatible for flows (1 with --strict), 1 usable with losses or not\n"
      "usable, 2 no data, an incomplete capture, or the capture could not be checked.\n"
      "By exporter, the status is the worst exporter's: that of the first row of the table, which lists\n"
      "not usable, then usable with losses, incomplete, no data, compatible for flows, compatible.\n"
      "Without --files-per-exporter no flow or debug file is written by exporter; where a finding was\n"
      "first seen keeps its packet number in the whole capture.");
  return {check, [options, &context] { return RunCheck(*options, context.out, context.err); }};
}

std::vector<std::string> ExporterAddresses(const std::vector<std::string>& given, std::string& problem) {
  std::vector<std::string> addresses;
  for (const std::string& text : given) {
    auto address = reception::ParseSenderAddress(text);
    if (!address) {
      problem = "--exporter needs an IPv4 or IPv6 address (no name, no port), not '" + text + "'";
      return {};
    }
    addresses.push_back(address->ToText());
  }
  return addresses;
}

}  // namespace dravik::cli
