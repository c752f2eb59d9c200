#include "window/PortText.h"

namespace dravik {

namespace {

[[noreturn]] void NotAnInteger(std::string_view text) {
  throw PortTextError("''" + std::string(text) + "'' ist kein gültiger Integer-Wert");
}

int DigitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::int32_t TextToInt32(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i == text.size()) NotAnInteger(text);  // no digits at all

  // Decimal: the magnitude may reach 2^31 only for a negative value. Hexadecimal: any 32-bit pattern.
  const std::uint64_t limit = hex ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
  std::uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    int digit = DigitValue(text[i], hex);
    if (digit < 0) NotAnInteger(text);
    magnitude = magnitude * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
    if (magnitude > limit) NotAnInteger(text);
  }
  std::uint32_t bits = static_cast<std::uint32_t>(magnitude);
  if (negative) bits = 0u - bits;
  return static_cast<std::int32_t>(bits);
}

std::uint16_t PortFromText(std::string_view text) {
  std::int32_t value = TextToInt32(text);
  if (value < 0 || value > 65535) {
    throw PortTextError("Port \"" + std::string(text) +
                        "\" is not a UDP port: enter a number from 1 to 65535, or 0 to let the system "
                        "choose a free port.");
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace dravik
