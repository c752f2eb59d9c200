#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "cli/CommandLine.h"

namespace dravik::cli {

/// What `dravik-cli merge` is asked to do.
struct MergeOptions {
  std::vector<std::string> files;  // JSON reports of check, listen or a fleet check
  bool json = false;               // the fleet JSON document on out, instead of the text
  bool strict = false;             // "compatible for flows" exits with 1
  std::string reportPath;          // also write the fleet HTML report there (empty: none)
};

/// Reads every file as a report document and writes one fleet report of their exporters, merged by
/// address, on out (text or JSON) and with reportPath as HTML. A file that cannot be read, is not
/// such a document or is of another format version is one line on err naming it, and status 2.
/// Otherwise the status of the fleet: that of its worst exporter (2 when there is none).
int RunMerge(const MergeOptions& options, std::ostream& out, std::ostream& err);

/// Adds `merge FILE... [--json] [--report FILE] [--strict]` to dravik-cli.
Command AddMergeCommand(CLI::App& app, const CliContext& context);

}  // namespace dravik::cli
