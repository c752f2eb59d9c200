#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "environment/DateTime.h"

namespace dravik {

/// A moment as eight 16-bit fields. In a time-zone rule with wYear 0 the moment recurs every year:
/// wMonth 1-12, wDay the week of the month (1-4, 5 for the last), wDayOfWeek 0 (Sunday) to 6; with
/// wYear set it is that one date (wDay the day of the month, wDayOfWeek its weekday). In both,
/// wHour:wMinute:wSecond the local time of the switch. A zone's rule may name a time outside one day
/// (26:00 is two hours into the next day); a negative time such as -1:00 is kept exactly, each of the
/// three fields holding its negative value as a 16-bit two's complement.
struct TSystemTime {
  std::uint16_t wYear = 0;
  std::uint16_t wMonth = 0;
  std::uint16_t wDayOfWeek = 0;
  std::uint16_t wDay = 0;
  std::uint16_t wHour = 0;
  std::uint16_t wMinute = 0;
  std::uint16_t wSecond = 0;
  std::uint16_t wMilliseconds = 0;

  bool operator==(const TSystemTime&) const = default;
};

/// A null-terminated UTF-16 name of at most 31 characters.
using TTimeZoneName = std::array<char16_t, 32>;

/// The rules of one time zone. Biases are in minutes, with UTC = local time + Bias (+ DaylightBias
/// while daylight saving time is on). DaylightDate is the switch to daylight saving time (given in
/// standard time), StandardDate the switch back (given in daylight time); a zone without daylight
/// saving time has both dates and DaylightBias zero.
struct TTimeZoneInformation {
  std::int32_t Bias = 0;
  TTimeZoneName StandardName{};
  TSystemTime StandardDate;
  std::int32_t StandardBias = 0;
  TTimeZoneName DaylightName{};
  TSystemTime DaylightDate;
  std::int32_t DaylightBias = 0;
};

/// Stores text (UTF-8) as a null-terminated UTF-16 name, cut to 31 UTF-16 characters.
void SetTimeZoneName(TTimeZoneName& name, std::string_view text);
/// The name up to its first null character, as UTF-8.
std::string TimeZoneNameText(const TTimeZoneName& name);

/// True when the two records have equal Bias, StandardBias, DaylightBias, StandardDate and DaylightDate.
bool SameTimeZoneRules(const TTimeZoneInformation& a, const TTimeZoneInformation& b);
/// SameTimeZoneRules, and equal StandardName and DaylightName (exact, up to the first null).
bool SameTimeZoneRulesAndNames(const TTimeZoneInformation& a, const TTimeZoneInformation& b);

/// The record of a POSIX TZ rule string such as "CET-1CEST,M3.5.0,M10.5.0/3" (the form at the end
/// of every compiled tz database file): StandardName and DaylightName are the two abbreviations.
/// A daylight zone without rules switches on the second Sunday of March and the first Sunday of
/// November at 2:00, as the C library does. A switch by day of the year (Jn, or zero-based n),
/// which no recurring date of the record can express, needs a year: it becomes that year's date as
/// an absolute switch date (wYear set, wDay the day of the month, wDayOfWeek its weekday), right for
/// that year only. Throws std::invalid_argument for a malformed string and for a rule by day of the
/// year without a year.
TTimeZoneInformation ParsePosixTimeZoneRule(std::string_view rule, std::optional<int> year = std::nullopt);

/// What a compiled tz database file (TZif) says about a zone's current rules.
struct TZoneFileRules {
  std::string footer;         // the POSIX rule string at the end; empty in version 1 files
  TTimeZoneInformation info;  // from the footer, else the offset in force after the last transition
};

/// Reads a compiled tz database file. Empty when the file cannot be read, is not a TZif file
/// (tables, leap-second lists) or ends in a rule the record cannot express; a malformed file never
/// crashes the reader.
std::optional<TZoneFileRules> ReadZoneFile(const std::string& path);
/// The same for the bytes of such a file.
std::optional<TZoneFileRules> ParseZoneFile(std::string_view bytes);

/// The folder of the tz database: the TZDIR environment variable when set and not empty, else
/// /usr/share/zoneinfo. No trailing "/".
std::string TimeZoneDatabaseFolder();

/// The zone name of a zone file path: the part below tzdir, else the part after the last
/// "zoneinfo/" folder, else empty. A symbolic link is followed one step first, so /etc/localtime
/// linked to .../zoneinfo/Europe/Berlin gives "Europe/Berlin".
std::string ZoneNameOfPath(const std::string& path, const std::string& tzdir);

/// The computer's current time-zone rules, read like the catalogue reads its zones. tzValue is the
/// TZ environment variable (nullptr when unset, then localtimePath is read). A named zone carries
/// its name ("Europe/Berlin") as StandardName, a bare rule string its standard abbreviation; a
/// value the C library would not understand either gives UTC, as the C library does. A bare rule
/// string with switch dates by day of the year gets the dates of the year its standard time is in
/// at nowUtc.
TTimeZoneInformation ReadLocalTimeZoneInformation(const char* tzValue, const std::string& localtimePath,
                                                  const std::string& tzdir, TDateTime nowUtc);

/// "(UTC+01:00) Europe/Berlin": the offset from UTC in standard time, then the zone's name.
std::string TimeZoneDisplayName(const TTimeZoneInformation& info, const std::string& englishName);

}  // namespace dravik
