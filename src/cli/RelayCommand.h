#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "cli/CommandLine.h"
#include "collect/TimeText.h"

namespace dravik::cli {

class StopSignals;

/// Room for copies of datagrams waiting for the relay's self-check: a burst of some 10,000
/// datagrams of 400 bytes, in and out.
inline constexpr std::uint64_t kDefaultCheckBufferBytes = 8u << 20;
inline constexpr std::uint64_t kMinCheckBufferBytes = 4096;
inline constexpr std::uint64_t kMaxCheckBufferBytes = 1u << 30;

/// What `dravik-cli relay` is asked to do.
struct RelayOptions {
  std::string listen;                 // ADDR:PORT to receive on (only that address is bound)
  std::string to;                     // HOST:PORT to send to
  std::vector<std::string> fixes;     // --fix names, added to the sound fixes (no-NAME, none)
  std::vector<std::string> agentMap;  // V6=V4 entries
  std::vector<std::string> allow;     // senders accepted; empty: the first one seen
  bool dryRun = false;                // rewrite and check, send nothing
  std::string fromCapture;            // with dryRun: read the exporter's datagrams from this capture
  double rate = 0;                    // datagrams per second at most; 0: no limit
  double durationSeconds = 0;         // end after this long; 0: no limit
  std::uint64_t count = 0;            // end after this many datagrams received; 0: no limit
  double intervalSeconds = 5;         // one line in and out side by side this often
  std::uint64_t checkBufferBytes = kDefaultCheckBufferBytes;  // copies waiting for the self-check
  TimeFormatter timeFormatter;                                // how time texts look; HH:MM:SS when empty
  int stopFd = -1;                                            // readable when the run should end; -1: none
  StopSignals* stopSignals = nullptr;  // the stop signals; a stop then ends a capture read from a pipe
};

/// Receives an exporter's datagrams on one address, rewrites each with the chosen fixes and sends
/// one datagram out per datagram in, to one destination. What comes in and what goes out are each
/// checked as `check` would; every interval and at the end the two verdicts are shown side by side
/// with the fixes applied and the datagrams left alone and why. With dryRun nothing is sent; with
/// fromCapture the datagrams come from a capture. Start-up problems are one line on err, status 2.
/// Status of a dry run: as check's for the output's verdict (0 compatible or compatible for flows, 1
/// losses or not usable, 2 no data or incomplete); of a relay: 0, or 2 when nothing arrived or nothing
/// that arrived was relayed. A stop signal ends a dry run over a capture as its end would.
int RunRelay(const RelayOptions& options, std::ostream& out, std::ostream& err);

/// Adds `dravik-cli relay` and its options; the run catches Ctrl-C and SIGTERM.
Command AddRelayCommand(CLI::App& app, const CliContext& context);

}  // namespace dravik::cli
