#pragma once

// Runs a program (e.g. dravik-cli) as a real child process with its standard output and error on pipes, so
// tests can wait for what it prints, send it signals and collect its exit status.

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace dravik::test {

class ChildProcess {
 public:
  struct Options {
    bool dropNetRaw = false;  // start without CAP_NET_RAW even when the test runs as root
    bool readOutput = true;   // false: nobody reads standard output, so it fills up and blocks
    int userId = -1;          // run as this user (and the group of the same number) when the test is root
    int sudoId = -1;          // as if started with sudo by this user: SUDO_UID and SUDO_GID (group = user)
    bool ownGroup = false;  // leads a process group of its own, for signals to the group (as `timeout` sends)
    bool inputPipe = false;     // standard input is a pipe the test writes with WriteInput
    bool outputClosed = false;  // standard output is a pipe whose reader is gone (`| head` that has ended)
  };

  ChildProcess(const std::vector<std::string>& args, Options options) : m_readOutput(options.readOutput) {
    int out[2], err[2], in[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (options.inputPipe && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    m_pid = ::fork();
    if (m_pid < 0) throw std::runtime_error("fork");
    if (m_pid == 0) {
      if (options.ownGroup) ::setpgid(0, 0);
      // The test's own handling of signals must not carry over (an ignored SIGPIPE would).
      for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) ::signal(signal, SIG_DFL);
      if (in[0] >= 0) ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      // Dropped from the bounding set, the capability cannot come back with the exec, even for root.
      if (options.dropNetRaw) ::prctl(PR_CAPBSET_DROP, CAP_NET_RAW, 0, 0, 0);
      // Whether the test itself runs under sudo must not change what the child does.
      ::unsetenv("SUDO_UID");
      ::unsetenv("SUDO_GID");
      ::unsetenv("SUDO_USER");
      if (options.sudoId >= 0) {
        ::setenv("SUDO_UID", std::to_string(options.sudoId).c_str(), 1);
        ::setenv("SUDO_GID", std::to_string(options.sudoId).c_str(), 1);
      }
      if (options.userId >= 0 && ::getuid() == 0) {
        const auto id = static_cast<unsigned>(options.userId);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0)
          ::_exit(126);
      }
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (options.ownGroup) ::setpgid(m_pid, m_pid);  // set on both sides, so no signal to the group misses it
    ::close(out[1]);
    ::close(err[1]);
    m_out = out[0];
    m_err = err[0];
    if (in[0] >= 0) {
      ::close(in[0]);
      m_in = in[1];
    }
    if (options.outputClosed) {
      ::close(m_out);
      m_out = -1;
    }
  }
  ChildProcess(const std::vector<std::string>& args) : ChildProcess(args, Options{}) {}
  ~ChildProcess() {
    if (m_pid > 0 && !m_reaped) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) ::close(m_out);
    if (m_err >= 0) ::close(m_err);
    CloseInput();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// Reads until standard error (or output) holds `text`; false after timeoutMs or at the end.
  bool WaitForErr(const std::string& text, int timeoutMs = 10000) {
    return waitFor(m_errText, text, timeoutMs);
  }
  bool WaitForOut(const std::string& text, int timeoutMs = 10000) {
    return waitFor(m_outText, text, timeoutMs);
  }

  void Signal(int signal) const { ::kill(m_pid, signal); }
  /// To the process group the child leads (Options::ownGroup), as `timeout` and a terminal send.
  void SignalGroup(int signal) const { ::kill(-m_pid, signal); }

  /// Writes all of bytes to the child's standard input (Options::inputPipe).
  void WriteInput(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = ::write(m_in, p, size);
      if (n <= 0) throw std::runtime_error("cannot write to the child's standard input");
      p += n;
      size -= static_cast<std::size_t>(n);
    }
  }
  /// Bytes written to standard input that the child has not read yet.
  std::size_t UnreadInputBytes() const {
    int bytes = 0;
    if (m_in < 0 || ::ioctl(m_in, FIONREAD, &bytes) != 0) return 0;
    return static_cast<std::size_t>(bytes);
  }
  void CloseInput() {
    if (m_in >= 0) ::close(m_in);
    m_in = -1;
  }
  /// Whether the child sleeps, waiting (e.g. for more input), from its state in /proc.
  bool Sleeping() const {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(m_pid));
    std::FILE* f = std::fopen(path, "r");
    if (!f) return false;
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    const char* state = read ? std::strrchr(line, ')') : nullptr;  // the state follows the name
    return state && state[1] == ' ' && state[2] == 'S';
  }
  pid_t Pid() const { return m_pid; }
  /// Bytes of standard output waiting in the pipe, not yet read.
  std::size_t UnreadOutputBytes() const {
    int bytes = 0;
    if (m_out < 0 || ::ioctl(m_out, FIONREAD, &bytes) != 0) return 0;
    return static_cast<std::size_t>(bytes);
  }

  /// True while the process has not ended.
  bool Running() {
    if (m_reaped) return false;
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_reaped = true;
      m_status = decode(status);
    }
    return !m_reaped;
  }

  /// Reads the rest of the output and waits for the end: the exit status, or 128 + the signal that
  /// ended it; -1 when it has not ended within timeoutMs (it is then killed).
  int Wait(int timeoutMs = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end && open()) pump(50);
    while (Running() && std::chrono::steady_clock::now() < end) ::usleep(10000);
    if (Running()) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
      m_reaped = true;
      return -1;
    }
    return m_status;
  }

  const std::string& Out() const { return m_outText; }
  const std::string& Err() const { return m_errText; }

 private:
  static int decode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
  }

  bool waitFor(const std::string& buffer, const std::string& text, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (buffer.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end || !open()) return false;
      pump(50);
    }
    return true;
  }

  bool open() const { return (m_readOutput && m_out >= 0) || m_err >= 0; }

  void pump(int timeoutMs) {
    pollfd fds[2] = {{m_readOutput ? m_out : -1, POLLIN, 0}, {m_err, POLLIN, 0}};
    if (::poll(fds, 2, timeoutMs) <= 0) return;
    readInto(fds[0], m_out, m_outText);
    readInto(fds[1], m_err, m_errText);
  }
  static void readInto(const pollfd& p, int& fd, std::string& text) {
    if (fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
    char buffer[65536];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else {
      ::close(fd);
      fd = -1;
    }
  }

  pid_t m_pid = -1;
  int m_out = -1;
  int m_err = -1;
  int m_in = -1;
  bool m_readOutput = true;
  bool m_reaped = false;
  int m_status = -1;
  std::string m_outText;
  std::string m_errText;
};

/// The user and group ids and the effective and permitted capabilities of a running process, from
/// /proc: its "Uid:", "Gid:", "CapPrm:" and "CapEff:" lines.
inline std::string IdsAndCapabilities(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string kept;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) == 0 || line.rfind("Gid:", 0) == 0 || line.rfind("CapEff:", 0) == 0 ||
        line.rfind("CapPrm:", 0) == 0)
      kept += line + '\n';
  }
  return kept;
}

}  // namespace dravik::test
