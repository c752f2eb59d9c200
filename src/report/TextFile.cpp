#include "report/TextFile.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "collect/OutputFiles.h"
#include "environment/DisplayText.h"

namespace dravik {

namespace {
constexpr std::size_t kFlushSize = 1 << 16;

std::atomic<bool> g_namedTemporaryForTesting{false};

mode_t CurrentUmask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// ---------------------------------------------------------------------------------------------
// Named temporary files removed on a termination signal. Slots are claimed and released by the
// writers; the handler reads them and uses only async-signal-safe calls (unlinkat, sigaction, raise).

struct PendingName {
  std::atomic<bool> claimed{false};
  std::atomic<int> dirFd{-1};  // -1 while the name is not (or no longer) valid
  char name[NAME_MAX + 1] = {};
};
constexpr std::size_t kPendingSlots = 32;
std::array<PendingName, kPendingSlots> g_pending;

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
struct sigaction g_previous[NSIG];

}  // namespace

void RemovePendingTemporaryFiles() {
  for (PendingName& pending : g_pending) {
    const int dirFd = pending.dirFd.load();
    if (dirFd >= 0) unlinkat(dirFd, pending.name, 0);
  }
}

namespace {

void RemovePendingOnSignal(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  const struct sigaction& previous = g_previous[signal];
  if (previous.sa_handler == SIG_IGN) {
    errno = savedErrno;  // the program ignored it before: still nothing happens
    return;
  }
  if (previous.sa_handler != SIG_DFL) {
    // The program handles the signal itself (e.g. to stop cleanly): it goes on, and so do the writers.
    if (previous.sa_flags & SA_SIGINFO)
      previous.sa_sigaction(signal, info, context);
    else
      previous.sa_handler(signal);
    errno = savedErrno;
    return;
  }
  // The signal ends the program: remove the temporary files, then let it take its default course.
  RemovePendingTemporaryFiles();
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  sigaction(signal, &defaultAction, nullptr);
  raise(signal);  // delivered as soon as the handler returns
  errno = savedErrno;
}

/// Puts the handler in place for every termination signal where it is not already, keeping the
/// disposition it replaces: the program may have set its own since the last save.
void InstallSignalHandlers() {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  for (int signal : kTerminationSignals) {
    struct sigaction current {};
    sigaction(signal, nullptr, &current);
    if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == RemovePendingOnSignal) continue;
    struct sigaction action {};
    action.sa_sigaction = RemovePendingOnSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int other : kTerminationSignals) sigaddset(&action.sa_mask, other);
    sigaction(signal, &action, &g_previous[signal]);
  }
}

/// Claims a slot for name in the folder dirFd; -1 when all are taken (the name is then only
/// removed by the writer itself).
int ClaimPendingSlot(int dirFd, const std::string& name) {
  if (name.size() > NAME_MAX) return -1;
  InstallSignalHandlers();
  for (std::size_t i = 0; i < kPendingSlots; ++i) {
    bool expected = false;
    if (!g_pending[i].claimed.compare_exchange_strong(expected, true)) continue;
    std::memcpy(g_pending[i].name, name.c_str(), name.size() + 1);
    g_pending[i].dirFd.store(dirFd);
    return static_cast<int>(i);
  }
  return -1;
}

void ReleasePendingSlot(int slot) {
  if (slot < 0) return;
  g_pending[static_cast<std::size_t>(slot)].dirFd.store(-1);
  g_pending[static_cast<std::size_t>(slot)].claimed.store(false);
}

// ---------------------------------------------------------------------------------------------

/// name + ".tmp" + six random letters and digits.
std::string TemporaryName(const std::string& name) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char random[6] = {};
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    static std::atomic<unsigned> counter{0};
    unsigned value = static_cast<unsigned>(getpid()) * 2654435761u + counter++;
    for (unsigned char& r : random) r = static_cast<unsigned char>(value >>= 5);
  }
  std::string temp = name + ".tmp";
  for (unsigned char r : random) temp += kChars[r % (sizeof kChars - 1)];
  return temp;
}

/// Opens a folder for openat and renameat. A path too long for one system call is walked one
/// component at a time.
int OpenFolder(const std::string& path) {
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 || errno != ENAMETOOLONG) return fd;
  fd = ::open(path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t start = 0; fd >= 0 && start < path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      const std::string component = path.substr(start, end - start);
      const int next = ::openat(fd, component.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      const int err = errno;
      ::close(fd);
      fd = next;
      errno = err;
    }
    start = end + 1;
  }
  return fd;
}

}  // namespace

std::string AbsolutePathForMessages(const std::string& path) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  if (!ec) return absolute.lexically_normal().string();
  // The current folder has no path any more (it was removed): the system still has the one it had.
  std::error_code linkError;
  std::string folder = std::filesystem::read_symlink("/proc/self/cwd", linkError).string();
  if (linkError || folder.empty() || folder.front() != '/') return path;
  constexpr std::string_view kRemoved = " (deleted)";
  struct stat st {};
  if (folder.size() > kRemoved.size() && folder.ends_with(kRemoved) && ::stat(".", &st) == 0 &&
      st.st_nlink == 0)
    folder.resize(folder.size() - kRemoved.size());
  return (std::filesystem::path(folder) / path).lexically_normal().string();
}

void TTextFileWriter::UseNamedTemporaryForTesting(bool on) { g_namedTemporaryForTesting = on; }

TTextFileWriter::TTextFileWriter(const std::string& path, std::string shownAs)
    : m_shown(shownAs.empty() ? path : std::move(shownAs)) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  m_name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (m_name.empty() || m_name == "." || m_name == "..") fail(EISDIR);
  m_dirFd = OpenFolder(folder);
  if (m_dirFd < 0) fail(errno);

  // A saved file gets the usual permissions, or those of the regular file it replaces; a link in
  // its place is looked at, never followed, and set-id bits are never passed on.
  struct stat st {};
  mode_t mode = 0666 & ~CurrentUmask();
  if (::fstatat(m_dirFd, m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISREG(st.st_mode))
      mode = st.st_mode & 0777;
    else if (S_ISDIR(st.st_mode))
      fail(EISDIR);
    else if (!S_ISLNK(st.st_mode))
      fail("it is not a regular file (a FIFO, socket or device): name a regular file");
  }
  if (!g_namedTemporaryForTesting) m_fd = ::openat(m_dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (m_fd < 0) {
    // File systems without unnamed files answer with one of these; other errors are real ones.
    if (!g_namedTemporaryForTesting && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) fail(errno);
    createNamedTemporary();
  }
  ::fchmod(m_fd, mode);
  m_buffer.reserve(kFlushSize + 256);
}

void TTextFileWriter::createNamedTemporary() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    m_tempName = TemporaryName(m_name);
    // Claimed before the file exists, so that no moment passes in which a signal would orphan it.
    m_pendingSlot = ClaimPendingSlot(m_dirFd, m_tempName);
    m_fd = ::openat(m_dirFd, m_tempName.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (m_fd >= 0) return;
    const int err = errno;
    ReleasePendingSlot(m_pendingSlot);
    m_pendingSlot = -1;
    m_tempName.clear();
    if (err != EEXIST) fail(err);
  }
  fail(EEXIST);
}

void TTextFileWriter::forgetTemporaryName() {
  ReleasePendingSlot(m_pendingSlot);
  m_pendingSlot = -1;
  m_tempName.clear();
}

TTextFileWriter::~TTextFileWriter() {
  if (m_fd >= 0) ::close(m_fd);
  if (!m_tempName.empty()) ::unlinkat(m_dirFd, m_tempName.c_str(), 0);
  forgetTemporaryName();
  if (m_dirFd >= 0) ::close(m_dirFd);
}

FileCreateError::FileCreateError(const std::string& shown, const std::string& reason)
    : std::runtime_error("Datei \"" + EscapeControlBytes(shown) + "\" kann nicht erstellt werden. " + reason),
      m_shown(EscapeControlBytes(shown)),
      m_reason(reason) {}

std::string FileCreateError::English() const {
  return "cannot write the file \"" + m_shown + "\": " + m_reason;
}

void TTextFileWriter::fail(int err) { fail(std::strerror(err)); }

void TTextFileWriter::fail(const std::string& reason) { throw FileCreateError(m_shown, reason); }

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

void TTextFileWriter::WriteBytes(const void* data, std::size_t size) {
  m_buffer.append(static_cast<const char*>(data), size);
  if (m_buffer.size() >= kFlushSize) flush();
}

void TTextFileWriter::Commit() {
  flush();
  if (::fsync(m_fd) != 0) fail(errno);
  if (m_tempName.empty()) {
    // An unnamed file gets a name only now, for the moment between link and rename.
    const std::string temp = TemporaryName(m_name);
    m_pendingSlot = ClaimPendingSlot(m_dirFd, temp);
    const std::string self = "/proc/self/fd/" + std::to_string(m_fd);
    int rc = ::linkat(AT_FDCWD, self.c_str(), m_dirFd, temp.c_str(), AT_SYMLINK_FOLLOW);
    if (rc != 0 && errno == ENOENT)
      rc = ::linkat(m_fd, "", m_dirFd, temp.c_str(), AT_EMPTY_PATH);  // no /proc
    if (rc != 0) {
      const int err = errno;
      forgetTemporaryName();
      fail(err);
    }
    m_tempName = temp;
  }
  const int fd = m_fd;
  m_fd = -1;
  if (::close(fd) != 0) fail(errno);
  if (::renameat(m_dirFd, m_tempName.c_str(), m_dirFd, m_name.c_str()) != 0) fail(errno);
  forgetTemporaryName();
}

void SaveLinesToFile(const std::string& path, const TLineList& lines, const std::string& shownAs) {
  TTextFileWriter file(path, shownAs);
  for (std::string_view line : lines) file.WriteLine(line);
  file.Commit();
}

void SaveLinesToFile(const std::string& path, const TFlowList& flows, const std::string& shownAs) {
  TTextFileWriter file(path, shownAs);
  for (const std::string& line : flows) file.WriteLine(line);
  file.Commit();
}

void SaveLinesToFile(const std::string& path, const std::vector<std::string>& lines,
                     const std::string& shownAs) {
  TTextFileWriter file(path, shownAs);
  for (const std::string& line : lines) file.WriteLine(line);
  file.Commit();
}

std::string DroppedDebugLinesNotice(std::uint64_t dropped, std::size_t kept) {
  return std::string(kExceptionPrefix) + std::to_string(dropped) +
         " older debug lines were dropped; the newest " + std::to_string(kept) + " are kept";
}

void SaveDebugListToFile(const std::string& path, const TLineList& debugList, const std::string& shownAs) {
  TTextFileWriter file(path, shownAs);
  if (debugList.Dropped() > 0) {
    file.WriteLine(kDebugHeaderLine);
    file.WriteLine(DroppedDebugLinesNotice(debugList.Dropped(), debugList.Count()));
  }
  for (std::string_view line : debugList) file.WriteLine(line);
  file.Commit();
}

}  // namespace dravik
