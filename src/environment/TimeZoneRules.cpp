#include "environment/TimeZoneRules.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "base/ByteView.h"
#include "base/Utf8.h"

namespace dravik {

namespace {

namespace fs = std::filesystem;

// Zone files are a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t kMaxZoneFileSize = 1 << 20;
constexpr int kMaxRuleHours = 167;  // the tz extension of POSIX rule times: -167..167 hours

// --- POSIX rule strings ---------------------------------------------------------------------

class RuleCursor {
 public:
  explicit RuleCursor(std::string_view text) : m_text(text) {}

  bool AtEnd() const { return m_pos >= m_text.size(); }
  char Peek() const { return AtEnd() ? '\0' : m_text[m_pos]; }
  bool Take(char c) {
    if (Peek() != c || AtEnd()) return false;
    ++m_pos;
    return true;
  }

  [[noreturn]] void Fail(const std::string& what) const {
    throw std::invalid_argument("time-zone rule \"" + std::string(m_text) + "\": " + what);
  }

  // An abbreviation: three or more letters, or any run of letters, digits, '+' and '-' in <>.
  std::string Name() {
    std::string name;
    if (Take('<')) {
      while (!AtEnd() && Peek() != '>') {
        char c = m_text[m_pos++];
        if (!IsAlnum(c) && c != '+' && c != '-') Fail("bad character in a quoted name");
        name += c;
      }
      if (!Take('>')) Fail("a quoted name lacks its closing '>'");
      if (name.empty()) Fail("empty quoted name");
      return name;
    }
    while (!AtEnd() && IsAlpha(Peek())) name += m_text[m_pos++];
    if (name.size() < 3) Fail("a zone abbreviation needs at least three letters");
    return name;
  }

  // [+-]hh[:mm[:ss]] in seconds.
  int Duration(const char* what) {
    int sign = 1;
    if (Take('-')) {
      sign = -1;
    } else {
      Take('+');
    }
    int hours = Number(3, what);
    int minutes = 0;
    int seconds = 0;
    if (Take(':')) {
      minutes = Number(2, what);
      if (Take(':')) seconds = Number(2, what);
    }
    if (hours > kMaxRuleHours || minutes > 59 || seconds > 59) Fail(std::string(what) + " out of range");
    return sign * (hours * 3600 + minutes * 60 + seconds);
  }

  int Number(int maxDigits, const char* what) {
    if (!IsDigit(Peek())) Fail(std::string("a number is missing in ") + what);
    int value = 0;
    for (int digits = 0; digits < maxDigits && IsDigit(Peek()); ++digits)
      value = value * 10 + (m_text[m_pos++] - '0');
    return value;
  }

  // Mm.w.d[/time], or with a year also Jn[/time] and n[/time].
  TSystemTime SwitchDate(std::optional<int> year) {
    if (Peek() == 'J' || IsDigit(Peek())) {
      if (!year) Fail("rules by day of the year are not supported");
      return DayOfYearSwitch(*year);
    }
    if (!Take('M')) Fail("a switch date must have the form Mm.w.d");
    int month = Number(2, "the month");
    if (!Take('.')) Fail("'.' expected after the month");
    int week = Number(1, "the week");
    if (!Take('.')) Fail("'.' expected after the week");
    int day = Number(1, "the day of the week");
    if (month < 1 || month > 12 || week < 1 || week > 5 || day > 6) Fail("switch date out of range");
    TSystemTime result;
    result.wMonth = static_cast<std::uint16_t>(month);
    result.wDay = static_cast<std::uint16_t>(week);
    result.wDayOfWeek = static_cast<std::uint16_t>(day);
    SetSwitchTime(result, SwitchTime());
    return result;
  }

 private:
  // Jn counts 1 to 365 and never February 29 (J60 is always March 1); n counts 0 to 365 with
  // February 29, so 365 of a common year is January 1 of the next. The record holds the date of the
  // given year as an absolute switch date.
  TSystemTime DayOfYearSwitch(int year) {
    using namespace std::chrono;
    const bool julian = Take('J');
    const int number = Number(3, "the day of the year");
    if (julian ? (number < 1 || number > 365) : number > 365) Fail("day of the year out of range");
    int daysAfterJanuaryFirst = julian ? number - 1 : number;
    if (julian && std::chrono::year(year).is_leap() && number >= 60) ++daysAfterJanuaryFirst;
    const sys_days day = sys_days(std::chrono::year(year) / January / 1) + days(daysAfterJanuaryFirst);
    const year_month_day date(day);
    TSystemTime result;
    result.wYear = static_cast<std::uint16_t>(static_cast<int>(date.year()));
    result.wMonth = static_cast<std::uint16_t>(static_cast<unsigned>(date.month()));
    result.wDay = static_cast<std::uint16_t>(static_cast<unsigned>(date.day()));
    result.wDayOfWeek = static_cast<std::uint16_t>(weekday(day).c_encoding());
    SetSwitchTime(result, SwitchTime());
    return result;
  }

  int SwitchTime() { return Take('/') ? Duration("the switch time") : 2 * 3600; }

  static void SetSwitchTime(TSystemTime& date, int time) {
    // The three parts carry the sign of the whole time (two's complement when negative).
    date.wHour = static_cast<std::uint16_t>(time / 3600);
    date.wMinute = static_cast<std::uint16_t>(time / 60 % 60);
    date.wSecond = static_cast<std::uint16_t>(time % 60);
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool IsAlnum(char c) { return IsDigit(c) || IsAlpha(c); }

  std::string_view m_text;
  std::size_t m_pos = 0;
};

// The calendar year of a date-time, within years 1 to 9999 (what a 16-bit wYear and the calendar
// arithmetic hold): a moment beyond them counts as its nearest end, NaN as date-time 0. Unclamped,
// the conversion to a day count would be undefined for NaN, infinities and huge values.
int YearOf(TDateTime moment) {
  using namespace std::chrono;
  constexpr double kFirstDay = -693593.0;  // 0001-01-01
  constexpr double kLastDay = 2958465.0;   // 9999-12-31
  moment = std::isnan(moment) ? 0.0 : std::clamp(std::floor(moment), kFirstDay, kLastDay);
  const sys_days day = sys_days(1899y / December / 30) + days(static_cast<long long>(moment));
  return static_cast<int>(year_month_day(day).year());
}

// A TZ rule string of the computer's own zone. Switch dates by day of the year become dates of the
// year the zone's standard time is in now.
TTimeZoneInformation ParseLocalRule(std::string_view rule, TDateTime nowUtc) {
  const int utcYear = YearOf(nowUtc);
  TTimeZoneInformation info = ParsePosixTimeZoneRule(rule, utcYear);
  const int localYear = YearOf(nowUtc - info.Bias / (24.0 * 60));
  return localYear == utcYear ? info : ParsePosixTimeZoneRule(rule, localYear);
}

TTimeZoneInformation UtcInformation(std::string_view name) {
  TTimeZoneInformation info;
  SetTimeZoneName(info.StandardName, name);
  return info;
}

// --- TZif files ------------------------------------------------------------------------------

struct TzifCounts {
  std::uint64_t isut, isstd, leap, time, type, chars;
};

constexpr std::uint64_t kTzifHeaderSize = 44;

std::optional<TzifCounts> ReadTzifHeader(const ByteView& bytes, std::uint64_t offset) {
  const auto header = bytes.sub(offset, kTzifHeaderSize);
  if (!header || header->text(0, 4) != "TZif") return std::nullopt;
  TzifCounts c{};
  std::uint64_t* const fields[] = {&c.isut, &c.isstd, &c.leap, &c.time, &c.type, &c.chars};
  for (std::uint64_t i = 0; i < std::size(fields); ++i) {
    const auto count = header->u32be(20 + 4 * i);
    if (!count) return std::nullopt;
    *fields[i] = *count;
  }
  return c;
}

// 32-bit counts: the sum stays far below 2^64.
std::uint64_t TzifDataSize(const TzifCounts& c, std::uint64_t timeSize) {
  return c.time * timeSize + c.time + c.type * 6 + c.chars + c.leap * (timeSize + 4) + c.isstd + c.isut;
}

// The offset in force after the last transition (type 0 when there is none), as a fixed zone.
// block holds exactly the data that follows one header.
std::optional<TTimeZoneInformation> LastTypeInformation(const ByteView& block, const TzifCounts& c,
                                                        std::uint64_t timeSize) {
  if (c.type == 0) return std::nullopt;
  const std::uint64_t typesAt = c.time * timeSize + c.time;
  std::uint64_t typeIndex = 0;
  if (c.time > 0) {
    const auto lastIndex = block.u8(typesAt - 1);
    if (!lastIndex) return std::nullopt;
    typeIndex = *lastIndex;
  }
  if (typeIndex >= c.type) return std::nullopt;
  const auto utoffBits = block.u32be(typesAt + typeIndex * 6);
  const auto abbrIndex = block.u8(typesAt + typeIndex * 6 + 5);
  const auto chars = block.text(typesAt + c.type * 6, c.chars);
  if (!utoffBits || !abbrIndex || !chars) return std::nullopt;
  const auto utoff = static_cast<std::int32_t>(*utoffBits);
  if (utoff == INT32_MIN) return std::nullopt;  // forbidden by the format; its negation would overflow
  std::string abbreviation;
  if (*abbrIndex < chars->size())
    abbreviation = std::string(chars->substr(*abbrIndex, chars->find('\0', *abbrIndex) - *abbrIndex));
  TTimeZoneInformation info;
  info.Bias = -utoff / 60;
  SetTimeZoneName(info.StandardName, abbreviation);
  return info;
}

fs::path FollowOneLink(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(path, ec)) return path;
  fs::path target = fs::read_symlink(path, ec);
  if (ec) return path;
  if (target.is_relative()) target = path.parent_path() / target;
  return target.lexically_normal();
}

}  // namespace

void SetTimeZoneName(TTimeZoneName& name, std::string_view text) {
  name.fill(u'\0');
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size() && out + 1 < name.size();) {
    const Utf8Char c = DecodeUtf8(text, i);
    i += c.length;
    char32_t cp = c.cp;
    if (cp >= 0x10000) {
      if (out + 2 >= name.size()) break;  // a surrogate pair is never cut in half
      cp -= 0x10000;
      name[out++] = static_cast<char16_t>(0xD800 + (cp >> 10));
      name[out++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      name[out++] = static_cast<char16_t>(cp);
    }
  }
}

std::string TimeZoneNameText(const TTimeZoneName& name) {
  std::string text;
  for (std::size_t i = 0; i < name.size() && name[i] != u'\0'; ++i) {
    char32_t cp = name[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (name[++i] - 0xDC00);
    }
    AppendUtf8(text, cp);
  }
  return text;
}

bool SameTimeZoneRules(const TTimeZoneInformation& a, const TTimeZoneInformation& b) {
  return a.Bias == b.Bias && a.StandardBias == b.StandardBias && a.DaylightBias == b.DaylightBias &&
         a.StandardDate == b.StandardDate && a.DaylightDate == b.DaylightDate;
}

bool SameTimeZoneRulesAndNames(const TTimeZoneInformation& a, const TTimeZoneInformation& b) {
  return SameTimeZoneRules(a, b) && TimeZoneNameText(a.StandardName) == TimeZoneNameText(b.StandardName) &&
         TimeZoneNameText(a.DaylightName) == TimeZoneNameText(b.DaylightName);
}

TTimeZoneInformation ParsePosixTimeZoneRule(std::string_view rule, std::optional<int> year) {
  RuleCursor cursor(rule);
  TTimeZoneInformation info;
  SetTimeZoneName(info.StandardName, cursor.Name());
  // POSIX offsets count west of Greenwich positive, the same sign as Bias.
  int standardOffset = cursor.Duration("the standard offset");
  info.Bias = standardOffset / 60;
  if (cursor.AtEnd()) return info;

  SetTimeZoneName(info.DaylightName, cursor.Name());
  int daylightOffset = standardOffset - 3600;
  if (!cursor.AtEnd() && cursor.Peek() != ',') daylightOffset = cursor.Duration("the daylight offset");
  info.DaylightBias = (daylightOffset - standardOffset) / 60;
  if (cursor.AtEnd()) {
    info.DaylightDate = RuleCursor("M3.2.0").SwitchDate(std::nullopt);
    info.StandardDate = RuleCursor("M11.1.0").SwitchDate(std::nullopt);
    return info;
  }
  if (!cursor.Take(',')) cursor.Fail("',' expected before the switch dates");
  info.DaylightDate = cursor.SwitchDate(year);
  if (!cursor.Take(',')) cursor.Fail("',' expected between the switch dates");
  info.StandardDate = cursor.SwitchDate(year);
  if (!cursor.AtEnd()) cursor.Fail("unexpected text after the switch dates");
  return info;
}

std::optional<TZoneFileRules> ParseZoneFile(std::string_view data) {
  const ByteView bytes(data);
  auto v1 = ReadTzifHeader(bytes, 0);
  if (!v1) return std::nullopt;
  const char version = data[4];
  const auto v1Block = bytes.sub(kTzifHeaderSize, TzifDataSize(*v1, 4));
  if (!v1Block) return std::nullopt;

  TZoneFileRules rules;
  if (version == '\0') {
    auto info = LastTypeInformation(*v1Block, *v1, 4);
    if (!info) return std::nullopt;
    rules.info = *info;
    return rules;
  }
  const std::uint64_t v2Header = kTzifHeaderSize + v1Block->size();
  auto v2 = ReadTzifHeader(bytes, v2Header);
  if (!v2) return std::nullopt;
  const auto v2Block = bytes.sub(v2Header + kTzifHeaderSize, TzifDataSize(*v2, 8));
  if (!v2Block) return std::nullopt;
  auto fixed = LastTypeInformation(*v2Block, *v2, 8);

  // The footer is a rule between two newlines, possibly empty; without both the file is cut short.
  const std::uint64_t footerAt = v2Header + kTzifHeaderSize + v2Block->size();
  if (bytes.u8(footerAt) != std::uint8_t{'\n'}) return std::nullopt;
  std::string_view rest = data.substr(footerAt + 1);
  std::size_t end = rest.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  rules.footer = std::string(rest.substr(0, end));
  if (!rules.footer.empty()) {
    try {
      rules.info = ParsePosixTimeZoneRule(rules.footer);
      return rules;
    } catch (const std::invalid_argument&) {
      return std::nullopt;  // current rules the record cannot express (none in today's database)
    }
  }
  if (!fixed) return std::nullopt;
  rules.info = *fixed;
  return rules;
}

std::optional<TZoneFileRules> ReadZoneFile(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size > kMaxZoneFileSize) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ParseZoneFile(bytes);
}

std::string TimeZoneDatabaseFolder() {
  const char* dir = std::getenv("TZDIR");
  std::string folder = (dir != nullptr && *dir != '\0') ? dir : "/usr/share/zoneinfo";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

std::string ZoneNameOfPath(const std::string& path, const std::string& tzdir) {
  fs::path target = FollowOneLink(fs::path(path)).lexically_normal();
  fs::path below = target.lexically_relative(fs::path(tzdir).lexically_normal());
  if (!below.empty() && *below.begin() != ".." && below != ".") return below.generic_string();
  std::string text = target.generic_string();
  std::size_t at = text.rfind("zoneinfo/");
  if (at == std::string::npos) return {};
  return text.substr(at + 9);
}

TTimeZoneInformation ReadLocalTimeZoneInformation(const char* tzValue, const std::string& localtimePath,
                                                  const std::string& tzdir, TDateTime nowUtc) {
  if (tzValue == nullptr) {
    auto zone = ReadZoneFile(localtimePath);
    if (!zone) return UtcInformation("UTC");
    std::string name = ZoneNameOfPath(localtimePath, tzdir);
    if (!name.empty()) SetTimeZoneName(zone->info.StandardName, name);
    return zone->info;
  }
  // The C library's reading of TZ: empty means Universal, a leading ':' only marks a file name, a
  // name is looked up as a file first and read as a rule string otherwise.
  std::string_view tz = tzValue;
  if (tz.empty()) tz = "Universal";
  if (tz.front() == ':') tz.remove_prefix(1);
  if (tz.empty()) return UtcInformation("UTC");
  bool absolute = tz.front() == '/';
  std::string path = absolute ? std::string(tz) : tzdir + "/" + std::string(tz);
  if (auto zone = ReadZoneFile(path)) {
    std::string name = absolute ? ZoneNameOfPath(path, tzdir) : std::string(tz);
    if (!name.empty()) SetTimeZoneName(zone->info.StandardName, name);
    return zone->info;
  }
  try {
    return ParseLocalRule(tz, nowUtc);
  } catch (const std::invalid_argument&) {
    return UtcInformation("UTC");
  }
}

std::string TimeZoneDisplayName(const TTimeZoneInformation& info, const std::string& englishName) {
  int east = -info.Bias;
  char sign = east < 0 ? '-' : '+';
  if (east < 0) east = -east;
  char offset[24];
  std::snprintf(offset, sizeof offset, "(UTC%c%02d:%02d) ", sign, east / 60, east % 60);
  return offset + englishName;
}

}  // namespace dravik
