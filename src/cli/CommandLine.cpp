#include "cli/CommandLine.h"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <ostream>
#include <string>

#include "cli/CheckCommand.h"
#include "cli/ExporterFiles.h"
#include "cli/ListenCommand.h"
#include "cli/MergeCommand.h"
#include "cli/Pacer.h"
#include "cli/RelayCommand.h"
#include "cli/SendCommand.h"
#include "collect/OutputFiles.h"
#include "environment/DisplayText.h"
#include "environment/NoxTimezone.h"

namespace dravik::cli {

const char* const kCliProgramName = "dravik-cli";

/// path as one shell word, so that the command shown can be pasted as it is.
std::string ShellQuoted(const std::string& path) {
  const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](unsigned char c) {
    return std::isalnum(c) || std::strchr("/._-+,:@%=", c) != nullptr;
  });
  if (plain) return path;
  std::string quoted = "'";
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

/// Empty when dir is a folder; otherwise what is wrong with it and how to put it right.
std::string OutputDirProblem(const std::string& dir) {
  if (dir.empty()) return "--output-dir needs the name of a folder (. for this one), not an empty text";
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? "" : "the output folder " + dir + " is not a folder";
  }
  if (errno == ENOENT) {
    return "the output folder " + dir + " does not exist; create it with: mkdir -p " + ShellQuoted(dir);
  }
  return "cannot use the output folder " + dir + ": " + std::strerror(errno);
}

CLI::Validator OutputFileName() {
  return CLI::Validator(
      [](const std::string& text) -> std::string {
        if (text.empty()) return "needs the name of a file to write, not an empty text";
        // Told before the work, not after a long check whose report then has nowhere to go.
        std::error_code ec;
        if (std::filesystem::is_directory(text, ec))
          return "needs the name of a file to write, not the folder " + text + " (e.g. " +
                 (std::filesystem::path(text) / "report.html").string() + ")";
        const std::string folder = std::filesystem::path(text).parent_path().string();
        if (folder.empty() || std::filesystem::is_directory(folder, ec)) return {};
        const bool exists = std::filesystem::exists(folder, ec);
        if (ec) return {};  // what cannot be looked at here is told when it is written
        if (exists) return "cannot write " + text + ": " + folder + " is not a folder";
        return "cannot write " + text + ": the folder " + folder +
               " does not exist; create it with: mkdir -p " + ShellQuoted(folder);
      },
      "", "file name");
}

std::string SameOutputFileProblem(const std::vector<OutputFile>& files) {
  // Compared as absolute paths with links resolved as far as they exist: ./report.html and
  // report.html, or a folder reached by a link, are the same file.
  const auto where = [](const std::string& path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec).lexically_normal();
    std::filesystem::path p = std::filesystem::weakly_canonical(absolute, ec);
    return ec ? absolute : p;
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (where(files[i].path) != where(files[j].path)) continue;
      const bool option = files[j].name.starts_with("--");
      return files[i].name + " " + files[i].path + " is the same file as " + files[j].name +
             (option ? " " + files[j].path : std::string()) + ", which it would replace: give " +
             files[i].name + " another file";
    }
  }
  return {};
}

std::vector<OutputFile> RunOutputFiles(const std::string& outputDir, bool debug, bool fleet,
                                       const std::string& reportPath) {
  std::vector<OutputFile> files;
  if (!fleet) {
    files.push_back(
        {std::string(kFlowsFileName) + " in the output folder", JoinPath(outputDir, kFlowsFileName)});
    if (debug)
      files.push_back(
          {std::string(kDebugFileName) + " in the output folder", JoinPath(outputDir, kDebugFileName)});
  }
  if (!reportPath.empty()) files.push_back({"--report", reportPath});
  return files;
}

CLI::Validator PortNumber(unsigned lowest) {
  return CLI::Validator(
      [lowest](std::string& text) -> std::string {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size() || value < lowest || value > 65535)
          return "needs a number from " + std::to_string(lowest) + " to 65535, not '" + text + "'";
        text = std::to_string(value);
        return {};
      },
      "", "port number");
}

CLI::Validator SecondsAboveZero() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        std::size_t used = 0;
        double value = 0;
        try {
          value = std::stod(text, &used);
        } catch (const std::exception&) {
          used = 0;
        }
        if (used == 0 || used != text.size() || !std::isfinite(value) || value <= 0 ||
            value > kMaxLiveSeconds)
          return "needs a number of seconds above 0 and at most 31536000 (365 days), not '" + text + "'";
        return {};
      },
      "", "seconds");
}

namespace {

// Every command of dravik-cli, in the order the help lists them. A new command adds its
// registration function here; its options and its run stay in its own source file.
const CommandRegistration kCommands[] = {
    AddCheckCommand, AddSendCommand, AddListenCommand, AddRelayCommand, AddMergeCommand,
};

constexpr const char* kDescription =
    "dravik-cli tells whether an sFlow exporter sends data that Veltrix can use: every sFlow\n"
    "version 5 datagram is judged by eight compatibility rules.";

constexpr const char* kFooter =
    "Run 'dravik-cli help COMMAND' or 'dravik-cli COMMAND --help' for the options of a command.\n"
    "\n"
    "Exit status of check, listen and merge, by the verdict: 0 compatible or compatible for flows\n"
    "(1 with --strict), 1 usable with losses or not usable, 2 no data, incomplete, or the command\n"
    "could not be done (the reason is printed on standard error). send and relay: see their help.";

/// The names of the commands, for "no command given" and "unknown command".
std::string CommandNames(const CLI::App& app) {
  std::string names;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    names += (names.empty() ? "" : ", ") + sub->get_name();
  }
  return names;
}

}  // namespace

std::string CliVersionText() { return std::string(kCliProgramName) + " " + DRAVIK_VERSION; }

std::string UtcNowText() {
  const std::int64_t ms = DateTimeToUnixMs(NowUTC());
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           TimeFormatter timeFormatter, bool progress) {
  const CliContext context{out, err, std::move(timeFormatter), progress};

  CLI::App app(kDescription, kCliProgramName);
  app.set_version_flag("--version", CliVersionText(), "Print the version and exit");
  app.set_help_flag("-h,--help", "Print this help and exit");
  app.footer(kFooter);
  app.require_subcommand(0, 1);
  app.get_formatter()->label("SUBCOMMAND", "COMMAND");
  app.get_formatter()->label("Positionals", "Arguments");

  std::vector<Command> commands;
  for (CommandRegistration add : kCommands) {
    Command command = add(app, context);
    command.app->set_help_flag("-h,--help", "Print this help and exit");
    command.app->group("Commands");
    commands.push_back(std::move(command));
  }

  CLI::App* help = app.add_subcommand("help", "Print the help of a command, or this help");
  std::string helpTopic;
  help->group("Commands");
  help->add_option("COMMAND", helpTopic, "the command to explain")->type_name("");

  // The command that was being parsed when an error came: it names the help to see.
  auto usageError = [&](const std::string& message) {
    std::string see = kCliProgramName;
    for (const CLI::App* sub : app.get_subcommands()) see += " " + sub->get_name();
    err << kCliProgramName << ": " << EscapeControlBytes(message) << " (see " << see << " --help)\n";
    return kCannotCheck;
  };

  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help();  // the help of the command given, if any
    return 0;
  } catch (const CLI::CallForVersion&) {
    out << CliVersionText() << '\n';
    return 0;
  } catch (const CLI::ExtrasError& e) {
    // A first word that is no command and no option is a mistyped command.
    if (app.get_subcommands().empty() && !args.empty() && !args[0].empty() && args[0][0] != '-') {
      return usageError("unknown command '" + args[0] + "'; the commands are: " + CommandNames(app));
    }
    return usageError(e.what());
  } catch (const CLI::ParseError& e) {
    return usageError(e.what());
  }

  if (app.get_subcommands().empty()) {
    return usageError("no command given; the commands are: " + CommandNames(app));
  }
  if (help->parsed()) {
    app.clear();  // the overview, not the help of the help command
    if (helpTopic.empty()) {
      out << app.help();
      return 0;
    }
    const auto& all = app.get_subcommands([](const CLI::App*) { return true; });
    auto topic = std::find_if(all.begin(), all.end(),
                              [&helpTopic](const CLI::App* sub) { return sub->get_name() == helpTopic; });
    if (topic == all.end()) {
      return usageError("unknown command '" + helpTopic + "'; the commands are: " + CommandNames(app));
    }
    out << (*topic)->help(kCliProgramName);
    return 0;
  }
  for (const Command& command : commands) {
    if (command.app->parsed()) return command.run();
  }
  return usageError("no command given; the commands are: " + CommandNames(app));
}

}  // namespace dravik::cli
