#include "nettypes/NoxNetworkTypesV6.h"

#include <charconv>
#include <cstring>

namespace dravik {

void AppendIPv4Text(std::string& out, const TIPv4& v4) {
  char buf[16];
  char* end = buf;
  for (int i = 0; i < 4; ++i) {
    if (i) *end++ = '.';
    end = std::to_chars(end, buf + sizeof buf, v4[i]).ptr;
  }
  out.append(buf, static_cast<std::size_t>(end - buf));
}

TNoxIP MakeNoxIPv4(const TIPv4& v4) {
  TNoxIP ip;
  std::memset(&ip, 0, sizeof ip);
  ip.v4 = v4;
  return ip;
}

std::string IPToStr(const TNoxIP& ip) {
  std::string out;
  if (ip.isv6 == 0) {
    TIPv4 v4;
    std::memcpy(v4.data(), reinterpret_cast<const unsigned char*>(&ip) + 2, 4);
    AppendIPv4Text(out, v4);
    return out;
  }
  TIPv6 w;
  std::memcpy(w.data(), reinterpret_cast<const unsigned char*>(&ip) + 2, sizeof w);

  // The run to compress is the rightmost one: scan from the last word towards the first.
  int runEnd = -1;  // last word of the run, inclusive
  int runStart = -1;
  for (int i = 7; i >= 0; --i) {
    if (w[i] == 0) {
      runEnd = i;
      runStart = i;
      while (runStart > 0 && w[runStart - 1] == 0) --runStart;
      break;
    }
  }

  char buf[8];
  auto appendWord = [&](std::uint16_t v) {
    auto res = std::to_chars(buf, buf + sizeof buf, v, 16);  // lowercase, locale independent
    out.append(buf, static_cast<std::size_t>(res.ptr - buf));
  };
  for (int i = 0; i < 8; ++i) {
    if (i == runStart) {
      out += "::";
      i = runEnd;
      continue;
    }
    if (i > 0 && i != runEnd + 1) out += ':';
    appendWord(w[i]);
  }
  return out;
}

}  // namespace dravik
