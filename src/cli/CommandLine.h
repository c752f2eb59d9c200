#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "collect/TimeText.h"

namespace CLI {
class App;
class Validator;
}  // namespace CLI

namespace dravik::cli {

/// What every command gets from the program: where it writes, and how it shows times and progress.
struct CliContext {
  std::ostream& out;
  std::ostream& err;
  TimeFormatter timeFormatter;  // how time texts look; HH:MM:SS when empty
  bool progress = false;        // progress lines on err (standard error is a terminal)
};

/// One subcommand of dravik-cli: its CLI11 subcommand, and what runs it once the command line has
/// been parsed into the options it bound. run returns the exit status.
struct Command {
  CLI::App* app = nullptr;
  std::function<int()> run;
};

/// Adds one subcommand and its options to the program's CLI::App. Each command's source file has
/// one (e.g. AddCheckCommand); the list of them is in CommandLine.cpp. The options are owned by the
/// returned run function; context outlives it.
using CommandRegistration = Command (*)(CLI::App& app, const CliContext& context);

/// The name, and the version text that --version prints ("dravik-cli 1.1.2").
extern const char* const kCliProgramName;
std::string CliVersionText();

/// path as one shell word, so that a command shown can be pasted as it is.
std::string ShellQuoted(const std::string& path);
/// Empty when dir (an --output-dir) is a folder; otherwise what is wrong with it and how to put it
/// right, in one line.
std::string OutputDirProblem(const std::string& dir);

/// A file a run writes: who names it ("--report", or "Dravik_Flows.txt in the output folder") and where.
struct OutputFile {
  std::string name;
  std::string path;
};
/// Empty when no two of the files are the same file; otherwise, in one line, which one names a file
/// another is written to, which it would replace. A file named by an option comes after the files
/// the run writes by itself, so that the option is the one told to change.
std::string SameOutputFileProblem(const std::vector<OutputFile>& files);
/// The files a check or live run writes into outputDir and to --report: the flow file (and with
/// debug the debug file) of one exporter, then the report. A fleet writes only its report there: its
/// files go into folders per exporter.
std::vector<OutputFile> RunOutputFiles(const std::string& outputDir, bool debug, bool fleet,
                                       const std::string& reportPath);
/// The --duration or --interval of a live command: seconds above 0 and at most kMaxLiveSeconds.
CLI::Validator SecondsAboveZero();
/// A UDP port from lowest (0 or 1) to 65535 in decimal, handed on without leading zeros, which the
/// conversion behind the option would take for octal ("06343" as 3299). Use with transform.
CLI::Validator PortNumber(unsigned lowest);
/// A file to write: an empty name (an unset variable in a script) is refused rather than taken for
/// no file, which would leave it unwritten without a word; so are a folder and a file in a folder
/// that does not exist, before the work whose result would have nowhere to go.
CLI::Validator OutputFileName();

/// The wall-clock time in UTC, ISO 8601 ("2026-12-14T18:44:30Z"): what the log lines of listen
/// and relay start with.
std::string UtcNowText();

/// Runs dravik-cli with its arguments (without the program name). --help, help COMMAND and
/// --version print on out and give 0; usage errors are one line on err and exit status 2.
/// timeFormatter and progress are passed on to the commands.
int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           TimeFormatter timeFormatter, bool progress);

}  // namespace dravik::cli
