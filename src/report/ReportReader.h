#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "report/ReportModel.h"

// Reading back the JSON documents this program writes (a check document of `check --json` or of a
// `listen --json` line, and the fleet document of `--by-exporter --json`) into report models, so
// that reports written on several collector hosts or days can be merged and rendered again.

namespace dravik {

/// A document that cannot be read: the message is one line saying what is wrong with it (the
/// caller adds the file's name).
class TReportDocumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// One exporter of a document with its report, judged again from its figures.
struct TReadExporter {
  std::string Address;
  TReportModel Model;
};

/// What one document holds.
struct TReportDocument {
  bool Fleet = false;          // a fleet document (else a check document)
  std::string ProgramVersion;  // the "dravik_version" that wrote it
  /// The whole input the document was written from, with its times.
  TCheckSource Source;
  TDateTime Start = 0, End = 0;
  /// A check document holds one exporter: the sender rule 2 compared with (its remembered source),
  /// or the first sender when none was remembered; none when no datagram was checked.
  std::vector<TReadExporter> Exporters;
  std::uint64_t OtherExporters = 0;
  bool OtherExportersAtLeast = false;
  std::uint64_t OtherExportersDatagrams = 0;
};

/// Reads a document from its text. JSON Lines (the output of `listen --json`) is read by its last
/// line, which holds the whole run. Throws TReportDocumentError for malformed JSON, a JSON value that
/// is not such a document, another format version, or a member of the wrong type.
TReportDocument ReadReportDocument(std::string_view text);

}  // namespace dravik
