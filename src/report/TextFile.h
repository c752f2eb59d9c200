#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "collect/FlowList.h"
#include "collect/LineList.h"

namespace dravik {

/// A file that could not be created or written. what() is the window's message, e.g.
/// Datei "/home/u/Dravik_Flows.txt" kann nicht erstellt werden. Permission denied
/// and English() the command line's: cannot write the file "/home/u/Dravik_Flows.txt": Permission denied
class FileCreateError : public std::runtime_error {
 public:
  /// shown: the file's name as given or shown (control bytes are escaped here); reason: why, in English.
  FileCreateError(const std::string& shown, const std::string& reason);
  std::string English() const;

 private:
  std::string m_shown;
  std::string m_reason;
};

/// Writes a text file line by line, every line ended by CR LF, no byte-order mark. The text goes to
/// a temporary file in the target's folder, which replaces the target only on Commit: a failure
/// never leaves a half-written or emptied file in place of the old one, and nothing is left behind.
/// The temporary file has no name where the file system allows (O_TMPFILE), so that not even a
/// killed program leaves it behind; elsewhere it is named and removed on SIGINT, SIGTERM, SIGHUP,
/// SIGQUIT and SIGPIPE before the signal takes its course. The folder is opened once and the file
/// worked on relative to it, so that folders whose absolute path exceeds PATH_MAX work.
/// A symbolic link in the target's place is replaced, never followed; a target that is neither a
/// regular file nor a link (a FIFO, a device, a folder) is refused. A replaced regular file passes
/// on its permission bits, never set-user-id, set-group-id or sticky bits.
class TTextFileWriter {
 public:
  /// shownAs names the file in messages; empty: path as given. Throws FileCreateError when the
  /// file cannot be created.
  explicit TTextFileWriter(const std::string& path, std::string shownAs = {});
  ~TTextFileWriter();  // removes the temporary file unless committed
  TTextFileWriter(const TTextFileWriter&) = delete;
  TTextFileWriter& operator=(const TTextFileWriter&) = delete;

  void WriteLine(std::string_view line);
  /// Appends bytes as they are (for binary files, e.g. a capture).
  void WriteBytes(const void* data, std::size_t size);
  /// Flushes and renames the text into place. Throws FileCreateError on failure.
  void Commit();

  /// Tests only: a named temporary file even where an unnamed one is possible.
  static void UseNamedTemporaryForTesting(bool on);

 private:
  [[noreturn]] void fail(int err);
  [[noreturn]] void fail(const std::string& reason);
  void flush();
  void createNamedTemporary();
  void forgetTemporaryName();

  std::string m_shown;     // the file's name in messages
  std::string m_name;      // the target's name within its folder
  int m_dirFd = -1;        // the target's folder
  int m_fd = -1;           // the temporary file
  std::string m_tempName;  // the temporary file's name while it has one
  int m_pendingSlot = -1;  // its entry among the names removed on a termination signal
  std::string m_buffer;
};

/// Removes the named temporary files of saves under way. Async-signal-safe: for a signal handler that
/// ends the program itself (e.g. at a second Ctrl-C) while a save may be under way.
void RemovePendingTemporaryFiles();

/// The absolute, normalised form of path (path itself when the current folder is unknown); the
/// window names and opens its files so. When the current folder has been removed, the path it had:
/// a folder made again in its place is written into, and while there is none the error names it.
std::string AbsolutePathForMessages(const std::string& path);

/// Saves lines to path (see TTextFileWriter). An empty list gives a file of 0 bytes.
void SaveLinesToFile(const std::string& path, const TLineList& lines, const std::string& shownAs = {});
void SaveLinesToFile(const std::string& path, const TFlowList& flows, const std::string& shownAs = {});
void SaveLinesToFile(const std::string& path, const std::vector<std::string>& lines,
                     const std::string& shownAs = {});

/// Saves the debug list. When older lines were dropped to bound its size, the file begins with the
/// header line and a line saying how many were dropped, before the lines that were kept.
void SaveDebugListToFile(const std::string& path, const TLineList& debugList,
                         const std::string& shownAs = {});
/// The line that reports dropped debug lines.
std::string DroppedDebugLinesNotice(std::uint64_t dropped, std::size_t kept);

}  // namespace dravik
