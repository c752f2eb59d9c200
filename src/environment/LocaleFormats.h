#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace dravik {

/// Number and date formats of a locale. Texts are UTF-8; a character is one code point, U+0000 for
/// none. Date and time formats use these codes: d dd ddd dddd (day, two digits, short and long day
/// name), m mm mmm mmmm (month likewise), yy yyyy, h hh (hour; 12-hour when ampm appears), n nn
/// (minute), s ss (second), ampm (TimeAMString/TimePMString); "/" and ":" are the date and time
/// separators, text in double quotes is literal.
struct TFormatSettings {
  std::string CurrencyString;
  std::uint8_t CurrencyFormat = 0;  // 0 "$1", 1 "1$", 2 "$ 1", 3 "1 $"
  std::uint8_t CurrencyDecimals = 0;
  char32_t DateSeparator = 0;
  char32_t TimeSeparator = 0;
  char32_t ListSeparator = 0;
  std::string ShortDateFormat;
  std::string LongDateFormat;
  std::string TimeAMString;
  std::string TimePMString;
  std::string ShortTimeFormat;
  std::string LongTimeFormat;
  std::array<std::string, 12> ShortMonthNames;  // January first
  std::array<std::string, 12> LongMonthNames;
  std::array<std::string, 7> ShortDayNames;  // Sunday first
  std::array<std::string, 7> LongDayNames;
  char32_t ThousandSeparator = 0;
  char32_t DecimalSeparator = 0;
  std::uint16_t TwoDigitYearCenturyWindow = 0;
  std::uint8_t NegCurrFormat =
      0;  // 0 "($1)" to 15 "(1 $)", the sign and symbol placements of negative amounts

  bool operator==(const TFormatSettings&) const = default;
};

/// The locale names the system is configured with, one per category the record draws on.
struct TSystemLocaleNames {
  std::string time;      // dates, times, month and day names, AM/PM
  std::string numeric;   // decimal and thousands separators
  std::string monetary;  // currency symbol, decimals and placement
};

/// The system's configured locale: the assignments of configPath (/etc/default/locale: LC_ALL, then
/// LC_TIME / LC_NUMERIC / LC_MONETARY, then LANG), else the same variables of the environment, else "C".
TSystemLocaleNames ReadSystemLocaleNames(const std::string& configPath);

/// The formats of the given locales, read with the C library's locale queries and converted to
/// the record's codes and to UTF-8. A locale that is not installed counts as "C", as it does for
/// the C library. Separators are not sanitised here.
TFormatSettings LocaleFormatSettings(const TSystemLocaleNames& names);

/// A C library date or time format ("%d.%m.%Y", "%I:%M:%S %p") in the record's codes
/// ("dd.mm.yyyy", "hh:nn:ss ampm"). Conversions without a code (time zone, day of the year) are
/// left out; %r, %R, %T, %D and %F must be expanded before.
std::string ConvertPosixTimeFormat(std::string_view posixFormat);

/// The first code point of UTF-8 text, U+0000 for empty text.
char32_t FirstCodePoint(std::string_view utf8);
/// A code point as UTF-8 (empty for U+0000).
std::string CodePointText(char32_t cp);

}  // namespace dravik
