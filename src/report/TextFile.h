#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "report/LineList.h"

namespace dravik {

/// A file that could not be created or written. The message is the one users see, e.g.
/// Datei "/home/u/Dravik_Flows.txt" kann nicht erstellt werden. Permission denied
class FileCreateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Writes a text file line by line, every line ended by CR LF, no byte-order mark. The text goes to
/// a temporary file beside the target, which replaces the target only on Commit: a failure never
/// leaves a half-written or emptied file in place of the old one.
class TTextFileWriter {
 public:
  /// Throws FileCreateError when the file cannot be created.
  explicit TTextFileWriter(const std::string& path);
  ~TTextFileWriter();  // removes the temporary file unless committed
  TTextFileWriter(const TTextFileWriter&) = delete;
  TTextFileWriter& operator=(const TTextFileWriter&) = delete;

  void WriteLine(std::string_view line);
  /// Flushes and renames the text into place. Throws FileCreateError on failure.
  void Commit();

 private:
  [[noreturn]] void fail(int err);
  void flush();

  std::string m_path;      // absolute path of the target
  std::string m_tempPath;  // the temporary file beside it
  int m_fd = -1;
  std::string m_buffer;
};

/// Saves lines to path (see TTextFileWriter). An empty list gives a file of 0 bytes.
void SaveLinesToFile(const std::string& path, const TLineList& lines);
void SaveLinesToFile(const std::string& path, const std::vector<std::string>& lines);

/// Saves the debug list. When older lines were dropped to bound its size, the file begins with the
/// header line and a line saying how many were dropped, before the lines that were kept.
void SaveDebugListToFile(const std::string& path, const TLineList& debugList);
/// The line that reports dropped debug lines.
std::string DroppedDebugLinesNotice(std::uint64_t dropped, std::size_t kept);

}  // namespace dravik
