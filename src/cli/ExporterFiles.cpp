/*
 * Gives each exporter of a fleet run a folder of its own and writes its flow list, and on request
 * its debug list, there. SaveExporterFiles drives the work: it turns each address of the report
 * into a folder name, joins that to the output folder, makes the folder and saves the lists of
 * that exporter's checker. Problems travel as text, an empty string meaning success, and file
 * errors thrown while saving are turned into such text. The summary and the warning come only
 * after the last exporter is saved.
 */
#include "cli/ExporterFiles.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ostream>

#include "base/Plural.h"
#include "cli/CommandLine.h"
#include "collect/OutputFiles.h"
#include "environment/DisplayText.h"
#include "fleet/FleetRun.h"
#include "report/FleetReport.h"
#include "report/TextFile.h"

namespace dravik::cli {

namespace {

/// "Dravik_Flows.txt" or "Dravik_Flows.txt and Dravik_Debug.txt".
std::string FileNames(bool debug) {
  return std::string(kFlowsFileName) + (debug ? std::string(" and ") + kDebugFileName : std::string());
}

/// Makes the folder unless it is there; empty, or why it cannot be used.
std::string MakeFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
    return "cannot create the folder " + folder + ": " + std::strerror(errno);
  // EEXIST says only that the name is taken, perhaps by a plain file, so what stands there is
  // looked up. stat follows links: a link to a folder passes.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0)
    return "cannot use the folder " + folder + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return folder + " is in the way of an exporter's folder and is not a folder";
  return {};
}

}  // namespace

std::string ExporterFolderName(const std::string& address) {
  std::string name;
  // The unsigned type matters: isalnum is undefined for negative values, which a plain char above
  // 127 can give. "fe80::1%eth0" becomes "fe80__1_eth0".
  for (unsigned char c : address)
    name += std::isalnum(c) || c == '.' || c == '-' ? static_cast<char>(c) : '_';
  // Never a name the file system gives a meaning of its own ("", ".", "..").
  if (name.find_first_not_of('.') == std::string::npos) name.insert(0, "_");
  return name;
}

std::string FilesPerExporterHelp() {
  return "with --by-exporter: write " + FileNames(false) + " (and with --debug " + kDebugFileName +
         ") of each exporter, with its whole flow list, into a folder per exporter under the output folder; "
         "each exporter then keeps its " +
         std::to_string(FlowLinesPerExporter(true)) + " newest flow lines (not " +
         std::to_string(FlowLinesPerExporter(false)) +
         ") and with --debug all its debug lines in memory until the end";
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  // Tested first because back() needs a non-empty string.
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string SaveExporterFiles(TFleetRun& fleet, const TFleetReport& report,
                              const ExporterFilesRequest& request, std::ostream& written, std::ostream& err) {
  if (!request.filesPerExporter) {
    written << "No file per exporter written (--files-per-exporter writes " << FileNames(request.debug)
            << " of each exporter into a folder of its own)\n";
    return {};
  }
  // With no exporters neither file nor summary line results; front() below relies on this return.
  if (report.Exporters.empty()) return {};
  std::uint64_t flowLines = 0;
  std::size_t droppingDebug = 0;  // exporters whose debug file lost its oldest lines
  std::string firstDropNotice;
  try {
    // Worst first, as the table: should the disk fill up, the exporters that matter most are saved.
    for (const TFleetExporter& e : report.Exporters) {
      const std::string folder = JoinPath(request.outputDir, ExporterFolderName(e.Address));
      if (std::string problem = MakeFolder(folder); !problem.empty()) return problem;
      // The report must be of this same fleet: the run found for the address is dereferenced
      // without a test.
      const TSFlowThread& checker = fleet.RunOf(e.Address)->Checker();
      SaveLinesToFile(JoinPath(folder, kFlowsFileName), checker.Flows());
      flowLines += checker.Flows().Count();
      if (!request.debug) continue;
      const std::string debugPath = JoinPath(folder, kDebugFileName);
      const TLineList& debug = checker.DebugList();
      SaveDebugListToFile(debugPath, debug);
      // The count rises only for exporters that dropped lines, and only the first of them sets the
      // notice. With three such exporters the warning quotes the first and adds "2 more
      // exporters".
      if (debug.Dropped() > 0 && droppingDebug++ == 0) {
        // The notice the debug file carries, without its "Exception: " marker.
        firstDropNotice = DroppedDebugLinesNotice(debug.Dropped(), debug.Count());
        // rfind from position 0 can match only at the start, so the marker is cut nowhere else.
        if (firstDropNotice.rfind(kExceptionPrefix, 0) == 0)
          firstDropNotice.erase(0, kExceptionPrefix.size());
        firstDropNotice = debugPath + ": " + firstDropNotice;
      }
    }
  } catch (const FileCreateError& e) {
    // Leaves before the summary, which therefore never claims files that were not all written.
    return e.English();
  }
  // The report lists the worst exporter first, so the front one names the folder to open first.
  const std::string worst = JoinPath(request.outputDir, ExporterFolderName(report.Exporters.front().Address));
  written << "Wrote " << FileNames(request.debug) << " of ";
  if (report.Exporters.size() == 1) {
    written << "1 exporter into " << EscapeControlBytes(worst) << " ("
            << Plural(flowLines, "flow line", "flow lines") << ")\n";
  } else {
    written << report.Exporters.size() << " exporters into a folder each under "
            << EscapeControlBytes(request.outputDir) << " (" << flowLines
            << " flow lines in all; the worst exporter's folder: " << EscapeControlBytes(worst) << ")\n";
  }
  if (droppingDebug > 0) {
    err << kCliProgramName << ": warning: " << EscapeControlBytes(firstDropNotice);
    if (droppingDebug > 1)
      err << " (and so in the debug files of " << Plural(droppingDebug - 1, "more exporter", "more exporters")
          << ")";
    err << '\n';
  }
  return {};
}

}  // namespace dravik::cli
