#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "cli/CommandLine.h"
#include "collect/OutputFiles.h"
#include "collect/TimeText.h"

namespace dravik::cli {

/// Exit statuses of the check command.
enum ExitStatus : int {
  kAllPassed = 0,    // compatible, or compatible for flows without --strict
  kRulesFailed = 1,  // usable with losses, not usable, or compatible for flows with --strict
  kCannotCheck = 2,  // the capture could not be checked or the results not saved
};

/// What `dravik-cli check` is asked to do.
struct CheckOptions {
  std::string capturePath;
  std::uint16_t port = kDefaultSFlowPort;
  bool debug = false;   // also write "Dravik_Debug.txt"
  bool json = false;    // the report as one JSON document on out, instead of text
  bool strict = false;  // "compatible for flows" exits with 1
  std::string outputDir = ".";
  std::string reportPath;       // also write the HTML report there (empty: none)
  TimeFormatter timeFormatter;  // how time texts look; HH:MM:SS when empty
  bool progress = false;        // progress lines on err while reading
  /// One verdict per exporter (UDP sender address) and the fleet report instead of one verdict.
  bool byExporter = false;
  /// Judge only these senders (as given; IPv4 or IPv6 addresses); not empty implies byExporter.
  std::vector<std::string> exporters;
  /// By exporter: Dravik_Flows.txt (and Dravik_Debug.txt) of each exporter into a folder of its own
  /// under outputDir, with the whole flow list; without it no file per exporter is written.
  bool filesPerExporter = false;
};

/// --exporter values (of check and listen) as reception names senders (::ffff:192.0.2.1 is
/// 192.0.2.1); empty with one line naming the bad value in problem otherwise.
std::vector<std::string> ExporterAddresses(const std::vector<std::string>& given, std::string& problem);

/// Replays a capture through the checker: every UDP payload to the sFlow port goes to the checker
/// in capture order, with its capture time as the checker's clock. Prints the rule table, the
/// senders and a verdict on out, writes "Dravik_Flows.txt" (and "Dravik_Debug.txt" with debug) into
/// outputDir, and reports every problem as one line on err. Returns an ExitStatus. By exporter,
/// each sender is checked as if alone and the fleet report is printed; the status is the worst
/// exporter's (the first of the table).
int RunCheck(const CheckOptions& options, std::ostream& out, std::ostream& err);

/// Adds `check FILE [--port N] [--debug] [--output-dir DIR]` to dravik-cli.
Command AddCheckCommand(CLI::App& app, const CliContext& context);

}  // namespace dravik::cli
