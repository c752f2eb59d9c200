#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "nettypes/NoxNetworkTypesV6.h"

// Appenders for the flow and debug lines. They append to a caller's buffer so that building a
// line allocates nothing on a steady stream.
namespace dravik {

void AppendDecimal(std::string& out, std::uint64_t value);
/// digits upper-case hexadecimal digits with leading zeros (digits at most 8).
void AppendHex(std::string& out, std::uint32_t value, int digits);
/// "," and the decimal: one more column of a debug line.
void AppendField(std::string& line, std::uint64_t value);

/// What a flow line shows of one decoded TCP or UDP packet.
struct TFlowLineFields {
  TIPv4 Source{};
  std::uint16_t SourcePort = 0;
  TIPv4 Destination{};
  std::uint16_t DestinationPort = 0;
  std::uint8_t Protocol = 0;
  std::uint32_t Input = 0;
  std::uint32_t Output = 0;  // as read; a value with its top bit set shows as 0
  std::uint64_t Volume = 0;  // IP total length times the sample pool difference
};

/// Replaces out by the flow line, e.g. "10.1.2.3:51000->10.4.5.6:80 P:6 IF/OF:3/7 14:22:05 45000".
void FormatFlowLine(std::string& out, const TFlowLineFields& f, std::string_view timeText);

}  // namespace dravik
