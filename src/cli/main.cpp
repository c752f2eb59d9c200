// dravik-cli: checks a saved capture of an sFlow exporter's traffic from the command line.

#include <unistd.h>

#include <clocale>
#include <csignal>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli/CommandLine.h"
#include "collect/TimeText.h"
#include "environment/DisplayText.h"
#include "nettypes/FieldResolver.h"

int main(int argc, char** argv) {
  // Time texts follow the user's locale, as in the window; numbers do not: "--duration 1.5" and the
  // figures printed read the same for a user whose locale writes a decimal comma, and for scripts.
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_NUMERIC, "C");
  std::ios::sync_with_stdio(false);
  // A closed pipe behind standard output (`| head -1`) is an error to handle, not a silent death: the
  // commands stop printing, still write their files, and say so in one line.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  // The findings name Ethernet types and IP protocols from the lookup files beside the program;
  // without them the numbers are shown alone.
  dravik::InitNoxNetworkTypesV6();
  try {
    return dravik::cli::RunCli(args, std::cout, std::cerr, dravik::LocaleLongTimeFormatter(),
                               isatty(STDERR_FILENO) == 1);
  } catch (const std::exception& e) {  // e.g. out of memory: still one line and status 2
    std::cerr << "dravik-cli: " << dravik::EscapeControlBytes(e.what()) << '\n';
    return 2;
  }
}
