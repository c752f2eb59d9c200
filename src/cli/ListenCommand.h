#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "cli/CommandLine.h"
#include "collect/OutputFiles.h"
#include "collect/TimeText.h"

namespace dravik::cli {

/// What `dravik-cli listen` is asked to do.
struct ListenOptions {
  /// Socket mode: the local address to bind (empty: 0.0.0.0; IPv6 texts and "::" too). Watch mode:
  /// only datagrams to this address (empty: any).
  std::string address;
  std::uint16_t port = kDefaultSFlowPort;  // 0 in socket mode: the system picks a free port
  /// Watch mode when set: capture on this interface ("any" for all) instead of binding the port.
  std::string interface;
  double durationSeconds = 0;  // end after this long; 0: no limit
  std::uint64_t count = 0;     // end after this many datagrams; 0: no limit
  double intervalSeconds = 5;  // live display refresh
  bool debug = false;          // also write "Dravik_Debug.txt"
  std::string outputDir = ".";
  bool strict = false;                 // "compatible for flows" exits with 1
  bool json = false;                   // JSON Lines per interval, then the final report as JSON
  std::string saveCapture;             // watch mode: also save what was seen as pcap here
  std::string reportPath;              // also write the HTML report there (empty: none)
  TimeFormatter timeFormatter;         // how time texts look; HH:MM:SS when empty
  bool terminal = false;               // out is a terminal: redraw the live view in place
  int stopFd = -1;                     // readable when the run should end (see StopSignals); -1: none
  std::string program = "dravik-cli";  // the executable, named in the remedy for a missing permission
  /// A verdict per exporter (UDP sender address) instead of one for everything received.
  bool byExporter = false;
  /// Judge only these senders (as reception names them; not empty implies byExporter); in watch mode the
  /// kernel filter drops the others.
  std::vector<std::string> exporters;
  /// By exporter: Dravik_Flows.txt (and with debug Dravik_Debug.txt) of each exporter into a folder of
  /// its own under outputDir, each exporter keeping its whole flow list; without it no file per exporter.
  bool filesPerExporter = false;
  /// Rows the terminal has room for (the live fleet table is cut to fit); 0: unknown.
  int terminalRows = 0;
};

/// Receives sFlow datagrams live, on a UDP socket or by watching an interface, and checks each one
/// as it arrives. Shows the counters every interval on out; ends at the duration, after count
/// datagrams, or when stopFd becomes readable; then prints the final report, writes
/// "Dravik_Flows.txt" (and "Dravik_Debug.txt" with debug) into outputDir and returns an ExitStatus.
/// A start-up problem (port taken, bad address or interface, no permission) is one line on err,
/// status 2, and nothing is written.
int RunListen(const ListenOptions& options, std::ostream& out, std::ostream& err);

}  // namespace dravik::cli

namespace dravik::cli {

/// Adds `dravik-cli listen` and its options; the run catches Ctrl-C and SIGTERM and redraws in
/// place when the report goes to a terminal.
Command AddListenCommand(CLI::App& app, const CliContext& context);

}  // namespace dravik::cli
