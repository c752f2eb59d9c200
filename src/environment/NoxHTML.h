#pragma once

// The HTML character table: for every single-byte character code the text that stands for it in
// HTML output (a named or numeric character reference, or nothing where the character is written
// unchanged).

#include <array>
#include <cstdint>
#include <string_view>

namespace dravik {

/// A text of 0 to 10 single-byte characters in a fixed slot: a length byte and room for 10.
struct THtmlCharText {
  std::uint8_t length;
  char chars[10];

  std::string_view view() const { return {chars, length}; }
};
static_assert(sizeof(THtmlCharText) == 11, "one slot is a length byte and 10 characters");

/// Indexed by character code 0 to 255; all empty before BuildHtmlCharTable, then fixed.
extern std::array<THtmlCharText, 256> HtmlCharTable;
static_assert(sizeof(HtmlCharTable) == 256 * 11, "the table is one block of 256 slots");

/// The character codes that have a named row, side by side with HtmlEntityNames.
extern const std::array<std::uint16_t, 100> HtmlEntityCodes;
/// The reference text of each row of HtmlEntityCodes (at most 10 characters).
extern const std::array<std::string_view, 100> HtmlEntityNames;

/// Start-up step: fills HtmlCharTable. A code with a named row gets that row's text; other codes
/// below 32 or above 126 get "&#<code>;"; the remaining printable ASCII codes stay empty.
void BuildHtmlCharTable();

}  // namespace dravik
