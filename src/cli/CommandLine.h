#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "report/TimeText.h"

namespace dravik::cli {

/// Runs dravik-cli with its arguments (without the program name). Usage errors are one line on
/// err and exit status 2. timeFormatter and progress are passed on to the check command.
int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           TimeFormatter timeFormatter, bool progress);

}  // namespace dravik::cli
