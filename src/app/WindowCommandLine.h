#pragma once

#include <iosfwd>
#include <optional>

namespace dravik {

/// Answers `dravik --help` and `dravik --version` before anything else of the program starts, so
/// neither needs a display. Returns the exit status when the command line was answered, and nothing
/// when the window is to open. Every other argument is left for Qt (e.g. -platform offscreen).
std::optional<int> AnswerWindowCommandLine(int argc, const char* const* argv, std::ostream& out,
                                           std::ostream& err);

}  // namespace dravik
