/*
 * Turns the first SIGINT or SIGTERM into a byte in a pipe that a waiting loop can poll. The
 * constructor installs the handler and the destructor restores the previous ones. The state is
 * global because a signal handler receives no object.
 */
#include "cli/StopSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

#include "report/TextFile.h"

namespace dravik::cli {

namespace {

int g_pipe[2] = {-1, -1};
volatile std::sig_atomic_t g_signal = 0;
struct sigaction g_oldInt {};
struct sigaction g_oldTerm {};

extern "C" void OnStopSignal(int signal) {
  if (g_signal != 0) {
    // The second one: at once, nothing more written, and no half-saved file left behind.
    RemovePendingTemporaryFiles();
    // 128 + signal: SIGINT, number 2, gives status 130.
    _exit(128 + signal);
  }
  g_signal = signal;
  const char byte = 1;
  [[maybe_unused]] ssize_t written = ::write(g_pipe[1], &byte, 1);
}

}  // namespace

StopSignals::StopSignals() {
  // The pipe comes first because the handler writes to it; non-blocking keeps that write from
  // stalling the interrupted program.
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot create the stop pipe");
  g_signal = 0;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &g_oldInt);
  ::sigaction(SIGTERM, &action, &g_oldTerm);
}

StopSignals::~StopSignals() {
  ::sigaction(SIGINT, &g_oldInt, nullptr);
  ::sigaction(SIGTERM, &g_oldTerm, nullptr);
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

int StopSignals::Fd() const { return g_pipe[0]; }

int StopSignals::Received() { return g_signal; }

}  // namespace dravik::cli
