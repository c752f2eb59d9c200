/*
 * Turns several JSON reports into one fleet report and an exit status. The command set-up binds
 * the command line to a shared options object and returns a callback, which starts the merge once
 * parsing has filled that object. The merge reads each file whole, compares it with those accepted
 * before it, then parses it and adds it to the sum. The first refusal ends the run, and output
 * starts only after the last file is in, so a refused input leaves no partial report. The HTML
 * file is saved first, then the text or JSON goes to the output stream.
 */
#include "cli/MergeCommand.h"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <utility>

#include "environment/DisplayText.h"
#include "report/FleetHtmlReport.h"
#include "report/FleetJsonReport.h"
#include "report/FleetTextReport.h"
#include "report/ReportMerge.h"
#include "report/ReportReader.h"
#include "report/TextFile.h"

namespace dravik::cli {

namespace {

constexpr const char* kProgramName = "dravik-cli";
// A fleet without data also ends with 2, so the status alone does not tell a refusal apart; the
// line on err does.
constexpr int kCannotMerge = 2;

/// Which file a path names, so the same file given twice (by two names, too) is noticed.
struct FileId {
  // Inode numbers are unique only within one file system, so the device is needed too. stat
  // follows symbolic links, so a link and its target give the same pair, as do two hard links.
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

/// The whole file, or a one-line reason why it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& text, FileId& id, std::string& problem) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    problem = std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    problem = "is a folder, not a report file";
    return false;
  }
  id = {st.st_dev, st.st_ino};
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    problem = std::strerror(errno);
    return false;
  }
  std::ostringstream buffer;
  // An empty file inserts nothing, which sets failbit on buffer but not on in: the result is then
  // an empty text and true, and judging it is left to the parser.
  buffer << in.rdbuf();
  if (in.bad()) {
    problem = "could not be read to its end";
    return false;
  }
  text = std::move(buffer).str();
  return true;
}

}  // namespace

int RunMerge(const MergeOptions& options, std::ostream& out, std::ostream& err) {
  // Returns the status so that a caller can report and leave in one statement. Paths can hold
  // control bytes, hence the escaping of the whole message.
  auto fail = [&err](const std::string& message) {
    err << kProgramName << ": " << EscapeControlBytes(message) << '\n';
    return kCannotMerge;
  };
  // The HTML page would replace a report given to merge.
  if (!options.reportPath.empty()) {
    for (const std::string& path : options.files) {
      if (std::string problem =
              SameOutputFileProblem({{"a report merged", path}, {"--report", options.reportPath}});
          !problem.empty())
        return fail(problem);
    }
  }
  TFleetMerge merge;
  // Grows in step with contents, one entry per accepted file, and a refusal returns at once. An
  // index here is therefore also the index in options.files: if the third path matches entry 0,
  // the message names options.files[0]. Skipping a file instead of returning would break that.
  std::vector<FileId> read;
  // A copy of a report (copied off a host twice, say) is the same text: its figures would count
  // twice as well. Every run's text differs, by its times if nothing else.
  std::vector<std::pair<std::size_t, std::size_t>> contents;  // size and hash of each text
  for (const std::string& path : options.files) {
    std::string text, problem;
    FileId id;
    if (!ReadWholeFile(path, text, id, problem)) return fail(path + ": " + problem);
    // Its figures would count twice.
    if (const auto same = std::find(read.begin(), read.end(), id); same != read.end())
      return fail(path + ": given twice (the same file as " + options.files[same - read.begin()] + ")");
    // Compared after the file identity, since a path given twice would match here too and be
    // called a copy.
    const std::pair content{text.size(), std::hash<std::string>{}(text)};
    if (const auto same = std::find(contents.begin(), contents.end(), content); same != contents.end())
      return fail(path + ": the same report as " + options.files[same - contents.begin()] +
                  " (a copy of it): its figures would count twice");
    read.push_back(id);
    contents.push_back(content);
    try {
      merge.Add(ReadReportDocument(text), path);
    } catch (const TReportDocumentError& e) {
      return fail(path + ": " + e.what());
    }
  }
  const TFleetReport& fleet = merge.Report();

  // Saved before anything goes to out, so a file that cannot be created ends with status 2 and no
  // report printed.
  try {
    if (!options.reportPath.empty()) SaveFleetHtmlReport(options.reportPath, fleet, {DRAVIK_VERSION});
  } catch (const FileCreateError& e) {
    return fail(e.English());
  }
  if (options.json)
    WriteFleetJsonReport(out, fleet, DRAVIK_VERSION);
  else
    WriteFleetTextReport(out, fleet);
  // Left out with --json, where out must hold a single JSON document and nothing else.
  if (!options.reportPath.empty() && !options.json)
    out << "Wrote " << EscapeControlBytes(options.reportPath) << '\n';
  // A failed write, on a full disk for instance, may show only when the buffer is flushed, so the
  // flush must come before the test of out.
  out << std::flush;
  if (!out) return fail("the report could not be written to standard output");
  return FleetExitStatus(fleet, options.strict);
}

Command AddMergeCommand(CLI::App& app, const CliContext& context) {
  // CLI11 keeps references to these fields and fills them while parsing, after this function has
  // returned. Shared ownership through the callback keeps them alive until then.
  auto options = std::make_shared<MergeOptions>();
  CLI::App* merge = app.add_subcommand(
      "merge", "Merge the JSON reports of several collector hosts or days into one fleet report");
  // A name without dashes makes this a positional argument, and the vector behind it takes any
  // number of paths.
  merge
      ->add_option("FILE", options->files,
                   "JSON reports: of check --json, of listen --json (its last line), or of a fleet check "
                   "(--by-exporter --json)")
      ->required()
      ->type_name("");
  merge->add_flag("--json", options->json, "print the fleet report as one JSON document instead of text");
  merge
      ->add_option("--report", options->reportPath,
                   "also write the fleet report as one self-contained HTML file there")
      ->check(OutputFileName())
      ->type_name("FILE");
  merge->add_flag(
      "--strict", options->strict,
      "exit with 1 on \"compatible for flows\" too: only exporters passing all eight rules exit 0");
  merge->footer(
      "Each exporter (by address) seen in several reports is merged: its counters, sampled packets,\n"
      "senders, findings and health are added, and its verdict is judged again from the sums, as one\n"
      "check over all the inputs would judge it. A report of a single check stands for the exporter it\n"
      "checked (the sender rule 2 compared with). A file that is not such a report, or of another\n"
      "format version, is refused with the reason.\n"
      "\n"
      "Example: dravik-cli merge host1.json host2.json --report fleet.html\n"
      "\n"
      "Exit status: that of the worst exporter, as check gives it: 0 compatible or compatible for flows\n"
      "(1 with --strict), 1 usable with losses or not usable, 2 no data or incomplete; 2 also when there\n"
      "is no exporter or a file could not be merged.");
  // The callback holds its own share of options but only a reference to context, which must
  // outlive the returned command.
  return {merge, [options, &context] { return RunMerge(*options, context.out, context.err); }};
}

}  // namespace dravik::cli
