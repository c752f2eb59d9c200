#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>

#include "collect/OutputFiles.h"
#include "report/FleetReport.h"

namespace dravik {
class TFleetRun;
}  // namespace dravik

// The files a fleet run writes per exporter, the same for check and listen: the folder names, the
// writing, and the one line that sums up what was written.

namespace dravik::cli {

/// The refusal of --files-per-exporter without a fleet to write them for.
inline constexpr const char* kFilesPerExporterNeedsFleet =
    "--files-per-exporter needs --by-exporter (or --exporter ADDR)";

/// The --help text of --files-per-exporter, and what it costs in memory.
std::string FilesPerExporterHelp();

/// The flow lines each exporter of a fleet keeps: its files carry the whole list; otherwise a short
/// one for the report, so that thousands of exporters stay within memory.
constexpr std::size_t FlowLinesPerExporter(bool filesPerExporter) {
  return filesPerExporter ? kMaxFlowLines : kFleetFlowLinesPerExporter;
}

/// The folder an exporter's files go to, made from its address: letters, digits, '.' and '-' kept,
/// everything else ('/', ':', '%', ...) becomes '_', e.g. "2001_db8__1" for 2001:db8::1.
std::string ExporterFolderName(const std::string& address);

/// dir/name, without a doubled '/'; name alone when dir is empty.
std::string JoinPath(const std::string& dir, const std::string& name);

/// What a fleet run writes per exporter at its end.
struct ExporterFilesRequest {
  std::string outputDir;          // the existing folder the exporters' folders go into
  bool filesPerExporter = false;  // false: nothing is written, and the summary line says how to have it
  bool debug = false;             // Dravik_Debug.txt beside each Dravik_Flows.txt
};

/// Writes Dravik_Flows.txt (and with debug Dravik_Debug.txt) of every exporter of report into a
/// folder of its own under outputDir, making the folder where needed, and one line on written that
/// sums them up, so that a fleet of thousands stays one line; a warning line on err when exporters
/// dropped debug lines. Without filesPerExporter writes nothing but a line saying how to have them.
/// Returns empty, or one line saying what could not be written (the files written until then stay).
std::string SaveExporterFiles(TFleetRun& fleet, const TFleetReport& report,
                              const ExporterFilesRequest& request, std::ostream& written, std::ostream& err);

}  // namespace dravik::cli
