#pragma once

class QCoreApplication;

namespace dravik {

/// From now on SIGTERM, SIGINT and SIGHUP end the message loop as closing the window does: the
/// window goes, the shared units shut down, and the exit status is 0. Called once the window is
/// shown, so a caught SIGTERM (see /proc/<pid>/status, SigCgt) also tells that the window is up.
void QuitOnTerminationSignals(QCoreApplication& app);

}  // namespace dravik
