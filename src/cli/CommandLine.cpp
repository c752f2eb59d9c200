#include "cli/CommandLine.h"

#include <charconv>
#include <optional>
#include <ostream>

#include "cli/CheckCommand.h"
#include "environment/DisplayText.h"

namespace dravik::cli {

namespace {

constexpr const char* kUsage =
    "Usage: dravik-cli check FILE [--port N] [--debug] [--output-dir DIR]\n"
    "\n"
    "Replays a pcap or pcapng capture of an sFlow exporter's traffic through the checker and\n"
    "shows, for the eight compatibility rules, how many items passed and failed.\n"
    "\n"
    "  --port N          the sFlow UDP port (default 6343)\n"
    "  --debug           also write Dravik_Debug.txt, one CSV line per checked item\n"
    "  --output-dir DIR  where Dravik_Flows.txt and Dravik_Debug.txt go (default: .)\n"
    "\n"
    "Exit status: 0 every datagram passed all eight rules, 1 some rule failed,\n"
    "2 the capture could not be checked.\n";

std::optional<std::uint16_t> ParsePort(const std::string& text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           TimeFormatter timeFormatter, bool progress) {
  auto usageError = [&err](const std::string& message) {
    err << "dravik-cli: " << EscapeControlBytes(message) << " (see dravik-cli --help)\n";
    return kCannotCheck;
  };
  if (args.empty()) return usageError("no command given; the command is: check FILE");
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    out << kUsage;
    return 0;
  }
  if (args[0] != "check") return usageError("unknown command '" + args[0] + "'; the command is: check FILE");

  CheckOptions options;
  options.timeFormatter = std::move(timeFormatter);
  options.progress = progress;
  bool haveFile = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Both "--opt value" and "--opt=value".
    auto value = [&](const std::string& name) -> std::optional<std::string> {
      if (arg == name) {
        if (i + 1 >= args.size()) return std::nullopt;
        return args[++i];
      }
      return arg.substr(name.size() + 1);
    };
    auto is = [&arg](const std::string& name) { return arg == name || arg.rfind(name + "=", 0) == 0; };

    if (arg == "--help" || arg == "-h") {
      out << kUsage;
      return 0;
    } else if (arg == "--debug") {
      options.debug = true;
    } else if (is("--port")) {
      auto text = value("--port");
      if (!text) return usageError("--port needs a port number");
      auto port = ParsePort(*text);
      if (!port) return usageError("--port needs a number from 1 to 65535, not '" + *text + "'");
      options.port = *port;
    } else if (is("--output-dir")) {
      auto text = value("--output-dir");
      if (!text || text->empty()) return usageError("--output-dir needs a folder");
      options.outputDir = *text;
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
      return usageError("unknown option '" + arg + "'");
    } else if (!haveFile) {
      options.capturePath = arg;
      haveFile = true;
    } else {
      return usageError("only one capture file can be checked at a time, got '" + options.capturePath +
                        "' and '" + arg + "'");
    }
  }
  if (!haveFile) return usageError("check needs a capture file: dravik-cli check FILE");
  return RunCheck(options, out, err);
}

}  // namespace dravik::cli
