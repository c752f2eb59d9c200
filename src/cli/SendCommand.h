#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "cli/CommandLine.h"

namespace dravik::cli {

/// What `dravik-cli send` is asked to do.
struct SendOptions {
  std::string to;       // HOST[:PORT], [IPv6]:PORT or a bare IPv6 address
  std::string profile;  // empty: compatible
  // Numbers as the user gave them; RunSend checks them.
  std::string rate = "1000";         // datagrams per second
  std::string duration;              // seconds; 10 when neither this nor count is given
  std::string count;                 // datagrams
  std::string agent;                 // agent address the datagrams carry (IPv4 or IPv6), empty: the profile's
  std::string fromCapture;           // send the sFlow payloads of this capture instead of a profile
  std::string capturePort = "6343";  // the sFlow port in that capture
  std::string exporters;             // a fleet of this many exporters from loopback addresses; empty: one
  bool listProfiles = false;
  bool listExporters = false;  // print the fleet's exporters (address, profile, agent) and send nothing
  /// Set from elsewhere (a signal handler, a test) to end the run early; it still reports.
  const std::atomic<bool>* stop = nullptr;
};

inline constexpr double kDefaultSendSeconds = 10;
inline constexpr double kMaxSendRate = 1'000'000;
inline constexpr double kMaxSendSeconds = 365.0 * 24 * 3600;
/// A fleet's exporters send from 127.0.0.1 on: 127.0.X.Y with Y from 1 to 254 and X from 0 to 255.
inline constexpr std::size_t kMaxSendExporters = 256 * 254;

/// The source address of the exporter at place k (from 0) of a fleet: 127.0.0.1 to 127.0.0.254,
/// then 127.0.1.1 and on; in host byte order.
std::uint32_t FleetSourceAddress(std::size_t k);

/// A destination to send to, resolved.
struct Destination {
  sockaddr_storage address{};
  socklen_t length = 0;
  std::string text;  // 127.0.0.1:6343, [::1]:6343
  bool IsV6() const { return address.ss_family == AF_INET6; }
};

/// Parses HOST[:PORT] (port 6343 when left out; [IPv6]:PORT, or a bare IPv6 address without one)
/// and resolves a host name. On failure, the message says what is wrong in one line.
std::optional<Destination> ParseDestination(const std::string& text, std::string& error);
/// A rate in datagrams per second: a number above 0 and at most kMaxSendRate.
std::optional<double> ParseRate(const std::string& text, std::string& error);

/// Sends datagrams of a profile (or of a capture) to the destination at the rate, until the
/// count, the duration or the capture's end; then prints what was sent on out. Problems are one
/// line on err. Exit status: 0 all sent, 1 some were refused or not sent, 2 bad input or no sending
/// possible at all.
int RunSend(const SendOptions& options, std::ostream& out, std::ostream& err);

/// Adds `send --to HOST[:PORT] [--profile NAME[,NAME...]|all] [--exporters N] [--rate R]
/// [--duration S | --count N] [--agent A] [--from-capture FILE] [--capture-port N] [--list-profiles]`
/// to dravik-cli.
Command AddSendCommand(CLI::App& app, const CliContext& context);

/// Prints every profile with what it sends and what a check reports for it.
void PrintProfiles(std::ostream& out);

}  // namespace dravik::cli
