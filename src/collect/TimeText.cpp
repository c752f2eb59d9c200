#include "collect/TimeText.h"

#include <langinfo.h>

#include <clocale>

namespace dravik {

namespace {
void FormatFixed(const std::tm& t, std::string& out) {
  char buf[9] = {char('0' + t.tm_hour / 10), char('0' + t.tm_hour % 10), ':',
                 char('0' + t.tm_min / 10),  char('0' + t.tm_min % 10),  ':',
                 char('0' + t.tm_sec / 10),  char('0' + t.tm_sec % 10),  0};
  out.assign(buf, 8);
}
}  // namespace

TimeFormatter FixedTimeFormatter() { return FormatFixed; }

TimeFormatter LocaleLongTimeFormatter() {
  const char* fmt = nl_langinfo(T_FMT);
  std::string format = fmt ? fmt : "";
  if (format.empty()) return FormatFixed;
  return [format](const std::tm& t, std::string& out) {
    char buf[128];
    std::size_t n = std::strftime(buf, sizeof buf, format.c_str(), &t);
    if (n == 0) {
      FormatFixed(t, out);
      return;
    }
    out.assign(buf, n);
  };
}

TTimeTextCache::TTimeTextCache(TimeFormatter formatter)
    : m_formatter(formatter ? std::move(formatter) : FixedTimeFormatter()) {}

const std::string& TTimeTextCache::Text(TDateTime utc) {
  const long long second = UnixSecondOfMs(DateTimeToUnixMs(utc));
  if (!m_valid || second != m_second) {
    std::time_t tt = static_cast<std::time_t>(second);
    std::tm t{};
    gmtime_r(&tt, &t);
    m_formatter(t, m_text);
    m_second = second;
    m_valid = true;
  }
  return m_text;
}

}  // namespace dravik
