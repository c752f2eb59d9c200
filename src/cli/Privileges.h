#pragma once

#include <string>

namespace dravik::cli {

/// Gives up every privilege once the socket or the capture is open, for the rest of the run: what
/// arrives from the network and the files written are then handled with the rights of the user who
/// started the program. Started with sudo (real user root, SUDO_UID and SUDO_GID set), the process
/// becomes that user with his groups, so the files it writes are his; otherwise it keeps its user
/// and drops every capability (root then has no more rights than the owner of uid 0's files).
/// Returns an empty string, or one line saying why the privileges could not be dropped.
std::string DropPrivileges();

}  // namespace dravik::cli
