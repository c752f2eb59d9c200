#include "cli/StopSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

#include "report/TextFile.h"

namespace dravik::cli {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

int g_pipe[2] = {-1, -1};
volatile std::sig_atomic_t g_signal = 0;
volatile std::sig_atomic_t g_inputFd = -1;
volatile std::sig_atomic_t g_nullFd = -1;
struct sigaction g_old[NSIG];

extern "C" void OnStopSignal(int signal) {
  if (g_signal != 0) {
    // Only Ctrl-C again aborts: at once, nothing more written, and no half-saved file left behind.
    if (signal != SIGINT) return;
    RemovePendingTemporaryFiles();
    _exit(128 + signal);
  }
  g_signal = signal;
  // A read that restarts after this handler finds /dev/null in its descriptor's place: end of file.
  if (g_inputFd >= 0 && g_nullFd >= 0) ::dup2(g_nullFd, g_inputFd);
  const char byte = 1;
  [[maybe_unused]] ssize_t written = ::write(g_pipe[1], &byte, 1);
}

}  // namespace

StopSignals::StopSignals() {
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot create the stop pipe");
  g_signal = 0;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // One handler at a time, so that two signals at once cannot both take the first stop.
  for (int signal : kStopSignals) sigaddset(&action.sa_mask, signal);
  action.sa_flags = SA_RESTART;
  for (int signal : kStopSignals) ::sigaction(signal, &action, &g_old[signal]);
}

StopSignals::~StopSignals() {
  for (int signal : kStopSignals) ::sigaction(signal, &g_old[signal], nullptr);
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
  g_inputFd = -1;
  if (g_nullFd >= 0) ::close(g_nullFd);
  g_nullFd = -1;
}

int StopSignals::Fd() const { return g_pipe[0]; }

int StopSignals::Received() { return g_signal; }

void StopSignals::EndInputOnStop(int fd) {
  if (g_nullFd < 0) g_nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  g_inputFd = fd;
  // A stop that came before the input was known still ends it.
  if (g_signal != 0 && g_nullFd >= 0) ::dup2(g_nullFd, fd);
}

}  // namespace dravik::cli
