#pragma once

#include <ctime>
#include <functional>
#include <string>

#include "environment/DateTime.h"

namespace dravik {

/// Formats the time of day of a broken-down UTC time into out (replacing its contents).
using TimeFormatter = std::function<void(const std::tm& utc, std::string& out)>;

/// The host's long time format: the current C locale's LC_TIME time format (nl_langinfo(T_FMT)),
/// read once when called; HH:MM:SS where the locale offers none.
TimeFormatter LocaleLongTimeFormatter();
/// Always HH:MM:SS with leading zeros.
TimeFormatter FixedTimeFormatter();

/// The time text of a date-time, cached per whole second: the text changes once a second, so the
/// formatter runs at most once a second on a steady stream.
class TTimeTextCache {
 public:
  explicit TTimeTextCache(TimeFormatter formatter);
  const std::string& Text(TDateTime utc);

 private:
  TimeFormatter m_formatter;
  long long m_second = 0;
  bool m_valid = false;
  std::string m_text;
};

}  // namespace dravik
