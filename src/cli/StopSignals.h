#pragma once

namespace dravik::cli {

/// Turns Ctrl-C (SIGINT), SIGTERM and SIGHUP into a descriptor that becomes readable, so that a
/// command waiting on its input can end cleanly with its report. Further SIGTERM and SIGHUP count as
/// the same stop (`timeout` signals both the program and its group; a dropped session may hang up
/// more than once); only a Ctrl-C after a stop ends the process at once (status 130), writing
/// nothing more. One instance at a time; the previous handlers come back when it is destroyed.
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
  /// From the stop on, reading fd gives end of file at once (it is pointed at /dev/null), also for a
  /// read already waiting: a command reading its input to the end then ends with what it read.
  void EndInputOnStop(int fd);
};

}  // namespace dravik::cli
