// dravik-cli: checks a saved capture of an sFlow exporter's traffic from the command line.

#include <unistd.h>

#include <clocale>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli/CommandLine.h"
#include "collect/TimeText.h"
#include "environment/DisplayText.h"
#include "nettypes/FieldResolver.h"

int main(int argc, char** argv) {
  // Time texts follow the user's locale, as in the window.
  std::setlocale(LC_ALL, "");
  std::ios::sync_with_stdio(false);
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
