#include "report/TextFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "environment/DisplayText.h"
#include "report/OutputFiles.h"

namespace dravik {

namespace {
constexpr std::size_t kFlushSize = 1 << 16;

std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

mode_t CurrentUmask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}
}  // namespace

TTextFileWriter::TTextFileWriter(const std::string& path) : m_path(AbsolutePath(path)) {
  m_tempPath = m_path + ".tmpXXXXXX";
  m_fd = mkstemp(m_tempPath.data());
  if (m_fd < 0) {
    m_tempPath.clear();
    fail(errno);
  }
  // mkstemp creates 0600; a saved file gets the usual permissions (or those of the file it replaces).
  struct stat st {};
  mode_t mode = (::stat(m_path.c_str(), &st) == 0) ? (st.st_mode & 07777) : (0666 & ~CurrentUmask());
  fchmod(m_fd, mode);
  m_buffer.reserve(kFlushSize + 256);
}

TTextFileWriter::~TTextFileWriter() {
  if (m_fd >= 0) ::close(m_fd);
  if (!m_tempPath.empty()) ::unlink(m_tempPath.c_str());
}

void TTextFileWriter::fail(int err) {
  throw FileCreateError("Datei \"" + EscapeControlBytes(m_path) + "\" kann nicht erstellt werden. " +
                        std::strerror(err));
}

void TTextFileWriter::flush() {
  const char* p = m_buffer.data();
  std::size_t left = m_buffer.size();
  while (left > 0) {
    ssize_t n = ::write(m_fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  m_buffer.clear();
}

void TTextFileWriter::WriteLine(std::string_view line) {
  m_buffer.append(line);
  m_buffer.append("\r\n", 2);
  if (m_buffer.size() >= kFlushSize) flush();
}

void TTextFileWriter::Commit() {
  flush();
  if (::fsync(m_fd) != 0) fail(errno);
  int fd = m_fd;
  m_fd = -1;
  if (::close(fd) != 0) fail(errno);
  if (std::rename(m_tempPath.c_str(), m_path.c_str()) != 0) fail(errno);
  m_tempPath.clear();
}

void SaveLinesToFile(const std::string& path, const TLineList& lines) {
  TTextFileWriter file(path);
  for (std::string_view line : lines) file.WriteLine(line);
  file.Commit();
}

void SaveLinesToFile(const std::string& path, const std::vector<std::string>& lines) {
  TTextFileWriter file(path);
  for (const std::string& line : lines) file.WriteLine(line);
  file.Commit();
}

std::string DroppedDebugLinesNotice(std::uint64_t dropped, std::size_t kept) {
  return std::string(kExceptionPrefix) + std::to_string(dropped) +
         " older debug lines were dropped; the newest " + std::to_string(kept) + " are kept";
}

void SaveDebugListToFile(const std::string& path, const TLineList& debugList) {
  TTextFileWriter file(path);
  if (debugList.Dropped() > 0) {
    file.WriteLine(kDebugHeaderLine);
    file.WriteLine(DroppedDebugLinesNotice(debugList.Dropped(), debugList.Count()));
  }
  for (std::string_view line : debugList) file.WriteLine(line);
  file.Commit();
}

}  // namespace dravik
