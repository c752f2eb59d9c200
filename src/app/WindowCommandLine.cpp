#include "app/WindowCommandLine.h"

#include <CLI/CLI.hpp>
#include <ostream>

namespace dravik {

namespace {

constexpr const char* kProgramName = "dravik";

constexpr const char* kDescription =
    "Opens the Dravik window, which tells whether an sFlow exporter sends data that Veltrix can use.\n"
    "Pick a local address and UDP port, press Start and point the exporter's sFlow collector at\n"
    "them: every five seconds the window shows, for each of the eight compatibility rules, how many\n"
    "items passed and failed, the datagrams per sender and the last 1000 decoded flows.";

constexpr const char* kFooter =
    "Options of Qt, such as -platform offscreen, are passed on to Qt.\n"
    "\n"
    "Save Flows writes Dravik_Flows.txt into the current folder; Stop writes Dravik_Debug.txt there\n"
    "when Debug Log is ticked. The lookup files ethertype.txt and protocol.txt are read from the\n"
    "program's folder, else from ../share/dravik/ beside it. To check a saved capture from a\n"
    "terminal, see dravik-cli(1).";

}  // namespace

std::optional<int> AnswerWindowCommandLine(int argc, const char* const* argv, std::ostream& out,
                                           std::ostream& err) {
  CLI::App app(kDescription, kProgramName);
  const std::string version = std::string(kProgramName) + " " + DRAVIK_VERSION;
  app.set_version_flag("--version", version, "Print the version and exit");
  app.set_help_flag("-h,--help", "Print this help and exit");
  app.footer(kFooter);
  app.allow_extras();  // Qt's own options
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForVersion&) {
    out << version << '\n';
    return 0;
  } catch (const CLI::ParseError& e) {
    err << kProgramName << ": " << e.what() << " (see dravik --help)\n";
    return 2;
  }
  return std::nullopt;
}

}  // namespace dravik
