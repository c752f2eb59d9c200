#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "cli/CommandLine.h"
#include "collect/OutputFiles.h"
#include "collect/TimeText.h"

namespace dravik::cli {

/// Exit statuses of the check command.
enum ExitStatus : int {
  kAllPassed = 0,    // every datagram passed all eight rules
  kRulesFailed = 1,  // some rule failed, or a datagram could not be decoded
  kCannotCheck = 2,  // the capture could not be checked or the results not saved
};

/// What `dravik-cli check` is asked to do.
struct CheckOptions {
  std::string capturePath;
  std::uint16_t port = kDefaultSFlowPort;
  bool debug = false;  // also write "Dravik_Debug.txt"
  bool json = false;   // the report as one JSON document on out, instead of text
  std::string outputDir = ".";
  std::string reportPath;       // also write the HTML report there (empty: none)
  TimeFormatter timeFormatter;  // how time texts look; HH:MM:SS when empty
  bool progress = false;        // progress lines on err while reading
};

/// Replays a capture through the checker: every UDP payload to the sFlow port goes to the checker
/// in capture order, with its capture time as the checker's clock. Prints the rule table, the
/// senders and a verdict on out, writes "Dravik_Flows.txt" (and "Dravik_Debug.txt" with debug) into
/// outputDir, and reports every problem as one line on err. Returns an ExitStatus.
int RunCheck(const CheckOptions& options, std::ostream& out, std::ostream& err);

/// Adds `check FILE [--port N] [--debug] [--output-dir DIR]` to dravik-cli.
Command AddCheckCommand(CLI::App& app, const CliContext& context);

}  // namespace dravik::cli
