#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dravik {

/// Port text that is not an integer, or an integer that is no UDP port. The message is the one the
/// user sees.
class PortTextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Converts text to a 32-bit signed integer: leading spaces, an optional sign, then decimal digits or
/// hexadecimal digits after "$", "x" or "0x" (letters in either case); nothing may follow the digits.
/// Decimal values must lie in -2147483648..2147483647; hexadecimal ones may use all 32 bits
/// ("$FFFFFFFF" is -1). Throws PortTextError "''<text>'' ist kein gültiger Integer-Wert" otherwise.
std::int32_t TextToInt32(std::string_view text);

/// The UDP port of the port text: TextToInt32, then the value must lie in 0..65535 (0 lets the
/// system choose). Throws PortTextError with a message naming the text and the valid range.
std::uint16_t PortFromText(std::string_view text);

}  // namespace dravik
