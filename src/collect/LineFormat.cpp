#include "collect/LineFormat.h"

#include <charconv>

namespace dravik {

void AppendDecimal(std::string& out, std::uint64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

void AppendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char buf[8];
  for (int i = digits - 1; i >= 0; --i) {
    buf[i] = kDigits[value & 0xF];
    value >>= 4;
  }
  out.append(buf, static_cast<std::size_t>(digits));
}

void AppendField(std::string& line, std::uint64_t value) {
  line += ',';
  AppendDecimal(line, value);
}

void FormatFlowLine(std::string& out, const TFlowLineFields& f, std::string_view timeText) {
  out.clear();
  AppendIPv4Text(out, f.Source);
  out += ':';
  AppendDecimal(out, f.SourcePort);
  out += "->";
  AppendIPv4Text(out, f.Destination);
  out += ':';
  AppendDecimal(out, f.DestinationPort);
  out += " P:";
  AppendDecimal(out, f.Protocol);
  out += " IF/OF:";
  AppendDecimal(out, f.Input);
  out += '/';
  AppendDecimal(out, (f.Output & 0x80000000u) ? 0 : f.Output);  // a top-bit "special" output shows as 0
  out += ' ';
  out += timeText;
  out += ' ';
  AppendDecimal(out, f.Volume);
}

}  // namespace dravik
