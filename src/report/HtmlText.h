#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dravik {

/// Appends text to HTML (or inline SVG) as character data or a quoted attribute value: the five
/// markup characters become references, and control characters, which no page should carry,
/// become a visible \xNN. Other bytes pass unchanged, so UTF-8 text stays readable; a malformed
/// sequence can only show as a replacement character, never as markup.
void AppendHtmlEscaped(std::string& out, std::string_view text);
std::string HtmlEscaped(std::string_view text);

/// value with `decimals` digits after a "." whatever the program's locale: a decimal comma would
/// break the SVG geometry it is written into and mix two notations on one page.
std::string FixedDecimal(double value, int decimals);

/// At most maxBytes of UTF-8 text, cut before a whole character and marked with "…" when cut.
std::string ShortenedUtf8(std::string_view text, std::size_t maxBytes);

}  // namespace dravik
