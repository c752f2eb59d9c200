#pragma once

#include <string>
#include <string_view>

namespace dravik {

/// A name from the user or the network (a file name, a command-line value, a sender's text) made
/// safe to show inside a one-line message: control bytes become escapes (\n, \r, \t, \x1b, \x7f),
/// C1 control characters and bytes that are not UTF-8 become \xNN per byte, and everything else,
/// backslashes included, is kept as it is. Escaping twice changes nothing more, so a whole message
/// line may be escaped again where it is printed.
std::string EscapeControlBytes(std::string_view name);

}  // namespace dravik
