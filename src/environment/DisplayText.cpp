#include "environment/DisplayText.h"

#include <cstddef>
#include <cstdint>

#include "base/Utf8.h"

namespace dravik {

namespace {

void AppendHexEscape(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0xF];
}

/// Length of the well-formed UTF-8 character at text[i] that is shown as it is, or 0 when the
/// byte there is escaped.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
  const Utf8Char c = DecodeUtf8(text, i);
  // C1 controls (U+0080 to U+009F) move a terminal's cursor as the C0 ones do.
  if (!c.valid || c.cp <= 0x9F) return 0;
  return c.length;
}

}  // namespace

std::string EscapeControlBytes(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\n') {
      out += "\\n", ++i;
    } else if (c == '\r') {
      out += "\\r", ++i;
    } else if (c == '\t') {
      out += "\\t", ++i;
    } else if (c < 0x80) {
      AppendHexEscape(out, c), ++i;
    } else if (std::size_t length = Utf8SequenceLength(name, i)) {
      out.append(name.substr(i, length));
      i += length;
    } else {
      AppendHexEscape(out, c), ++i;
    }
  }
  return out;
}

}  // namespace dravik
