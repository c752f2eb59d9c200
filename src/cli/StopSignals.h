#pragma once

namespace dravik::cli {

/// Turns Ctrl-C (SIGINT) and SIGTERM into a descriptor that becomes readable, so that a command
/// waiting on its input can end cleanly with its report. A second signal ends the process at once
/// (status 128 + the signal number), writing nothing more. One instance at a time; the previous
/// handlers come back when it is destroyed.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  /// Readable once a stop signal has arrived.
  int Fd() const;
  /// The signal that asked to stop; 0 when none has.
  static int Received();
};

}  // namespace dravik::cli
