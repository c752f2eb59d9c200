/*
 * Checks how time zone rules become a TTimeZoneInformation record, from three directions: a POSIX
 * rule text, the bytes of a zone file whose footer holds such a rule, and the local settings,
 * where a TZ value or a localtime file leads to one of the other two. Expected dates are built
 * with Switch for recurring dates and Date for dates of one year, then compared as whole records.
 * The real-zone and truncation tests read the system's tz database; the others build their zone
 * files in memory or in a temporary folder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "environment/TimeZoneRules.h"
#include "testsupport/EnvironmentSupport.h"

namespace dravik {
namespace {

using test::ReadBytes;
using test::TempFolder;
using test::WriteBytes;
using test::ZoneFileBytes;

const std::string kZoneInfo = "/usr/share/zoneinfo";
// A fixed clock keeps day-of-year rules independent of the day the tests run, and midsummer is far
// enough from New Year that no zone offset changes the year.
const TDateTime kMidsummer2026 = UnixMsToDateTime(1782043200000);  // 2026-06-21 12:00 UTC

// Builds a recurring date, in which wDay holds the week of the month (5 means the last) and wYear
// is not set. M3.5.0 with no time becomes Switch(3, 5, 0, 2): the last Sunday of March at the
// default 02:00.
TSystemTime Switch(int month, int week, int dayOfWeek, int hour, int minute = 0) {
  TSystemTime t;
  t.wMonth = static_cast<std::uint16_t>(month);
  t.wDay = static_cast<std::uint16_t>(week);
  t.wDayOfWeek = static_cast<std::uint16_t>(dayOfWeek);
  t.wHour = static_cast<std::uint16_t>(hour);
  t.wMinute = static_cast<std::uint16_t>(minute);
  return t;
}

struct ZoneCase {
  const char* zone;
  const char* footer;  // as in tzdata 2025
  // Minutes to add to local time to get UTC, so zones east of Greenwich are negative: Berlin at
  // UTC+1 has -60.
  int bias;
  // Added to bias while daylight time is in force; Lord Howe moves by only half an hour, hence
  // -30.
  int daylightBias;
  TSystemTime daylightDate;
  TSystemTime standardDate;
  const char* display;
};

class RealZoneRules : public testing::TestWithParam<ZoneCase> {};

TEST_P(RealZoneRules, FooterOfTheZoneFileMapsOntoTheRecord) {
  const ZoneCase& c = GetParam();
  auto zone = ReadZoneFile(kZoneInfo + "/" + c.zone);
  // Must be an ASSERT, because the lines below dereference zone.
  ASSERT_TRUE(zone) << kZoneInfo << "/" << c.zone << " is missing or unreadable (Debian package tzdata)";
  // Compared before the record, so that a changed tz database shows up as such and is not mistaken
  // for a mapping error.
  EXPECT_EQ(zone->footer, c.footer) << "the tz database's rules for " << c.zone << " changed";
  const TTimeZoneInformation& info = zone->info;
  EXPECT_EQ(info.Bias, c.bias);
  EXPECT_EQ(info.StandardBias, 0);
  EXPECT_EQ(info.DaylightBias, c.daylightBias);
  EXPECT_EQ(info.DaylightDate, c.daylightDate);
  EXPECT_EQ(info.StandardDate, c.standardDate);
  EXPECT_EQ(TimeZoneDisplayName(info, c.zone), c.display);
}

INSTANTIATE_TEST_SUITE_P(
    Tzdata, RealZoneRules,
    testing::Values(ZoneCase{"Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3", -60, -60, Switch(3, 5, 0, 2),
                             Switch(10, 5, 0, 3), "(UTC+01:00) Europe/Berlin"},
                    ZoneCase{"America/New_York", "EST5EDT,M3.2.0,M11.1.0", 300, -60, Switch(3, 2, 0, 2),
                             Switch(11, 1, 0, 2), "(UTC-05:00) America/New_York"},
                    // Southern hemisphere: daylight time starts in October and ends in April.
                    ZoneCase{"Australia/Sydney", "AEST-10AEDT,M10.1.0,M4.1.0/3", -600, -60,
                             Switch(10, 1, 0, 2), Switch(4, 1, 0, 3), "(UTC+10:00) Australia/Sydney"},
                    ZoneCase{"Asia/Kolkata", "IST-5:30", -330, 0, TSystemTime{}, TSystemTime{},
                             "(UTC+05:30) Asia/Kolkata"},
                    ZoneCase{"America/St_Johns", "NST3:30NDT,M3.2.0,M11.1.0", 210, -60, Switch(3, 2, 0, 2),
                             Switch(11, 1, 0, 2), "(UTC-03:30) America/St_Johns"},
                    ZoneCase{"Australia/Lord_Howe", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", -630, -30,
                             Switch(10, 1, 0, 2), Switch(4, 1, 0, 2), "(UTC+10:30) Australia/Lord_Howe"}),
    [](const testing::TestParamInfo<ZoneCase>& info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so Europe/Berlin
      // becomes Europe_Berlin.
      std::string name = info.param.zone;
      for (char& ch : name) {
        if (ch == '/') ch = '_';
      }
      return name;
    });

TEST(PosixRule, NamesAreTheAbbreviationsAndAZoneWithoutDaylightTimeHasZeroDates) {
  TTimeZoneInformation berlin = ParsePosixTimeZoneRule("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(TimeZoneNameText(berlin.StandardName), "CET");
  EXPECT_EQ(TimeZoneNameText(berlin.DaylightName), "CEST");

  // Angle brackets let an abbreviation contain digits and signs, and are not part of the name. The
  // offset after them counts west as positive, so -3:30 is 210 minutes east and Bias is -210.
  TTimeZoneInformation tehran = ParsePosixTimeZoneRule("<+0330>-3:30");
  EXPECT_EQ(TimeZoneNameText(tehran.StandardName), "+0330");
  EXPECT_EQ(TimeZoneNameText(tehran.DaylightName), "");
  EXPECT_EQ(tehran.Bias, -210);
  EXPECT_EQ(tehran.DaylightBias, 0);
  EXPECT_EQ(tehran.DaylightDate, TSystemTime{});
  EXPECT_EQ(tehran.StandardDate, TSystemTime{});
}

TEST(PosixRule, DaylightZoneWithoutDatesSwitchesLikeTheCLibrary) {
  TTimeZoneInformation info = ParsePosixTimeZoneRule("EST5EDT");
  // The rule text leaves the dates open; the expected ones are the current United States dates,
  // M3.2.0 and M11.1.0, with daylight time one hour ahead.
  EXPECT_EQ(info.DaylightDate, Switch(3, 2, 0, 2));
  EXPECT_EQ(info.StandardDate, Switch(11, 1, 0, 2));
  EXPECT_EQ(info.DaylightBias, -60);
}

TEST(PosixRule, SwitchTimesOutsideTheDayAreKeptExactly) {
  // Jerusalem switches at 26:00 of the fourth Thursday, Nuuk at -1:00 of the last Sunday.
  TTimeZoneInformation jerusalem = ParsePosixTimeZoneRule("IST-2IDT,M3.4.4/26,M10.5.0");
  // Hour 26 cannot be rewritten as 02:00 on the fourth Friday: in a month that starts on a Friday,
  // the day after the fourth Thursday (the 28th) is the fifth Friday.
  EXPECT_EQ(jerusalem.DaylightDate, Switch(3, 4, 4, 26));
  TTimeZoneInformation nuuk = ParsePosixTimeZoneRule("<-02>2<-01>,M3.5.0/-1,M10.5.0/0");
  // wHour is unsigned, so -1 is stored as 65535 and the cast brings the sign back.
  EXPECT_EQ(static_cast<std::int16_t>(nuuk.DaylightDate.wHour), -1);
  EXPECT_EQ(nuuk.DaylightDate.wMinute, 0);
  EXPECT_EQ(nuuk.StandardDate, Switch(10, 5, 0, 0));
  TTimeZoneInformation halfHourBack = ParsePosixTimeZoneRule("AAA3BBB,M3.5.0/-1:30,M10.5.0/2:30:15");
  EXPECT_EQ(static_cast<std::int16_t>(halfHourBack.DaylightDate.wHour), -1);
  // The minutes carry the sign too: -1:30 is -1 hour and -30 minutes, whereas -1 and +30 would
  // mean half an hour before midnight.
  EXPECT_EQ(static_cast<std::int16_t>(halfHourBack.DaylightDate.wMinute), -30);
  EXPECT_EQ(halfHourBack.StandardDate.wMinute, 30);
  EXPECT_EQ(halfHourBack.StandardDate.wSecond, 15);
}

TEST(PosixRule, NegativeDaylightSavingGivesAPositiveDaylightBias) {
  // Dublin's winter time is the "daylight" time of its rule.
  TTimeZoneInformation dublin = ParsePosixTimeZoneRule("IST-1GMT0,M10.5.0,M3.5.0/1");
  EXPECT_EQ(dublin.Bias, -60);
  // Bias plus DaylightBias is -60 + 60 = 0, which is GMT in winter. Daylight time therefore starts
  // in October and ends in March.
  EXPECT_EQ(dublin.DaylightBias, 60);
  EXPECT_EQ(dublin.DaylightDate, Switch(10, 5, 0, 2));
  EXPECT_EQ(dublin.StandardDate, Switch(3, 5, 0, 1));
}

TEST(PosixRule, MalformedOrInexpressibleRulesAreRejectedWithTheRuleInTheMessage) {
  // Among the reasons for rejection are a name shorter than three letters, a missing offset, a
  // month, week or weekday out of range, a second date left out, trailing text, an unclosed
  // bracket and an offset of 200 hours. The two day-of-year rules are well formed but need a year,
  // which this call does not pass.
  for (const char* rule : {"", "CE-1", "CET", "CET-1CEST,M13.1.0,M10.5.0", "CET-1CEST,M3.6.0,M10.5.0",
                           "CET-1CEST,M3.5.7,M10.5.0", "CET-1CEST,M3.5.0", "CET-1CEST,M3.5.0,M10.5.0/3x",
                           "<+03-3", "CET-1CEST,J60,J300", "CET-1CEST,59,300", "CET-200"}) {
    try {
      ParsePosixTimeZoneRule(rule);
      ADD_FAILURE() << "accepted \"" << rule << "\"";
    } catch (const std::invalid_argument& e) {
      // The quotes are part of the search, so the empty rule must appear as "" and cannot match
      // trivially.
      EXPECT_NE(std::string(e.what()).find(std::string("\"") + rule + "\""), std::string::npos) << e.what();
    }
  }
}

// Unlike in Switch, wDay is the day of the month here and wYear is set. The weekday follows from
// the date but must still be right, because whole records are compared.
TSystemTime Date(int year, int month, int day, int dayOfWeek, int hour, int minute = 0) {
  TSystemTime t = Switch(month, day, dayOfWeek, hour, minute);
  t.wYear = static_cast<std::uint16_t>(year);
  return t;
}

// The same rule is listed for a common year and a leap year to separate the two ways of counting:
// J60 is March 1 in both, while 59 is March 1 in 2026 and February 29 in 2028.
struct DayOfYearCase {
  const char* rule;
  int year;
  TSystemTime daylightDate;
  TSystemTime standardDate;
};

// Switches by day of the year become that year's dates. Jn never counts February 29; zero-based n
// does, and its day 365 of a common year is January 1 of the next.
const DayOfYearCase kDayOfYearCases[] = {
    {"XXX3YYY,J60/2,J300/2", 2026, Date(2026, 3, 1, 0, 2), Date(2026, 10, 27, 2, 2)},
    {"XXX3YYY,J60/2,J300/2", 2028, Date(2028, 3, 1, 3, 2), Date(2028, 10, 27, 5, 2)},
    {"XXX3YYY,J1,J365", 2028, Date(2028, 1, 1, 6, 2), Date(2028, 12, 31, 0, 2)},
    {"XXX3YYY,59,299", 2026, Date(2026, 3, 1, 0, 2), Date(2026, 10, 27, 2, 2)},
    {"XXX3YYY,59,299", 2028, Date(2028, 2, 29, 2, 2), Date(2028, 10, 26, 4, 2)},
    {"XXX3YYY,0/0,365/23:30", 2026, Date(2026, 1, 1, 4, 0), Date(2027, 1, 1, 5, 23, 30)},
    {"XXX3YYY,0/0,365/23:30", 2028, Date(2028, 1, 1, 6, 0), Date(2028, 12, 31, 0, 23, 30)},
    // Mixed with a recurring date; times outside the day kept as for Mm.w.d.
    {"XXX3YYY,M3.5.0,J300/26", 2026, Switch(3, 5, 0, 2), Date(2026, 10, 27, 2, 26)},
};

TEST(PosixRule, SwitchesByDayOfTheYearAreThatYearsDates) {
  for (const DayOfYearCase& c : kDayOfYearCases) {
    SCOPED_TRACE(std::string(c.rule) + " in " + std::to_string(c.year));
    const TTimeZoneInformation info = ParsePosixTimeZoneRule(c.rule, c.year);
    EXPECT_EQ(info.Bias, 180);
    EXPECT_EQ(info.DaylightBias, -60);
    EXPECT_EQ(TimeZoneNameText(info.StandardName), "XXX");
    EXPECT_EQ(info.DaylightDate, c.daylightDate);
    EXPECT_EQ(info.StandardDate, c.standardDate);
  }
  // Out of range, or not a day at all, even with a year.
  for (const char* rule :
       {"XXX3YYY,J0,J300", "XXX3YYY,J366,J300", "XXX3YYY,60,366", "XXX3YYY,J,J300", "XXX3YYY,J60/x,J300"}) {
    // Jn runs from 1 to 365 and the zero-based form from 0 to 365, so J0, J366 and 366 each lie
    // just outside.
    EXPECT_THROW(ParsePosixTimeZoneRule(rule, 2026), std::invalid_argument) << rule;
  }
}

TEST(ZoneFile, EveryTruncationOfARealZoneFileIsReadSafely) {
  std::string bytes = ReadBytes(kZoneInfo + "/Europe/Berlin");
  ASSERT_GT(bytes.size(), 100u) << "Europe/Berlin is missing (Debian package tzdata)";
  auto whole = ParseZoneFile(bytes);
  ASSERT_TRUE(whole);
  // Stops one byte short of the full length, since the whole file is valid and was accepted above.
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    auto part = ParseZoneFile(std::string_view(bytes).substr(0, length));
    // Before the footer's closing newline the rule is incomplete, so nothing may be reported.
    EXPECT_FALSE(part) << "length " << length;
  }
  // Random damage anywhere: any answer is fine, as long as reading ends.
  std::mt19937 random(2025);
  // The fixed seed makes a failing round repeatable. The result is ignored because damage may
  // leave a readable zone.
  for (int round = 0; round < 2000; ++round) {
    std::string damaged = bytes;
    for (int flips = 0; flips < 4; ++flips) damaged[random() % damaged.size()] = static_cast<char>(random());
    ParseZoneFile(damaged);
  }
}

TEST(ZoneFile, HugeCountsAndForeignFilesAreNotZones) {
  std::string bytes = ZoneFileBytes("CET-1CEST,M3.5.0,M10.5.0/3");
  std::string huge = bytes;
  // Bytes 20 to 43 of a zone file's header are its six four-byte counts. Each becomes 4294967295,
  // so block sizes computed from them in 32 bits would wrap and could appear to fit.
  for (int i = 20; i < 44; ++i) huge[i] = '\xff';
  EXPECT_FALSE(ParseZoneFile(huge));
  EXPECT_FALSE(ParseZoneFile("# tz zone descriptions\nDE\t+5230+01322\tEurope/Berlin\n"));
  // An offset of -2^31 seconds, which the format forbids, is no zone rather than a wrapped bias.
  EXPECT_FALSE(ParseZoneFile(ZoneFileBytes("", INT32_MIN, "BAD", '\0')));
  EXPECT_FALSE(ParseZoneFile(ZoneFileBytes("", INT32_MIN, "BAD")));

  TempFolder folder;
  // On Linux a folder can be opened like a file and fails only when read, so a successful open
  // proves nothing.
  EXPECT_FALSE(ReadZoneFile(folder.Str()));  // a folder
  EXPECT_FALSE(ReadZoneFile(folder.Str() + "/missing"));
}

TEST(ZoneFile, VersionOneFileAndEmptyFooterGiveTheLastFixedOffset) {
  // A version byte of zero marks the old format, which has no footer. The offset of 19800 seconds
  // east is 330 minutes, with the sign turned for Bias.
  auto v1 = ParseZoneFile(ZoneFileBytes("", 19800, "IST", '\0'));
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->info.Bias, -330);
  EXPECT_EQ(TimeZoneNameText(v1->info.StandardName), "IST");
  auto emptyFooter = ParseZoneFile(ZoneFileBytes("", -18000, "EST"));
  ASSERT_TRUE(emptyFooter);
  EXPECT_EQ(emptyFooter->info.Bias, 300);
  // A rule the record cannot express leaves the zone out rather than giving it wrong rules.
  EXPECT_FALSE(ParseZoneFile(ZoneFileBytes("XST3XDT,J60,J300", -10800, "XST")));
}

TEST(LocalSettings, ReadLikeTheCLibraryDoes) {
  TempFolder folder;
  // A private database makes the expected names and rules independent of the zones installed on
  // the machine.
  std::string tzdir = folder.Str() + "/zoneinfo";
  WriteBytes(tzdir + "/Europe/Berlin", ZoneFileBytes("CET-1CEST,M3.5.0,M10.5.0/3"));
  WriteBytes(tzdir + "/Universal", ZoneFileBytes("UTC0"));
  WriteBytes(folder.Path() / "copied-localtime", ZoneFileBytes("CET-1CEST,M3.5.0,M10.5.0/3"));
  // The target is relative to the link's own folder. The zone name can be read from this path,
  // which the copied file does not offer.
  std::filesystem::create_symlink("zoneinfo/Europe/Berlin", folder.Path() / "linked-localtime");

  struct Case {
    const char* tz;  // nullptr: TZ unset
    std::string localtime;
    const char* standardName;
    int bias;
  };
  // An unset TZ leads to the localtime file, while an empty one means Universal. Other values work
  // as a zone name, with or without a leading colon, or as a rule text; what is neither ends in
  // UTC with bias 0. A zone found by name carries that name in StandardName instead of its
  // abbreviation.
  const Case cases[] = {
      {nullptr, folder.Str() + "/linked-localtime", "Europe/Berlin", -60},
      {nullptr, folder.Str() + "/copied-localtime", "CET", -60},  // no name to be had: the abbreviation
      {nullptr, folder.Str() + "/missing", "UTC", 0},
      {"Europe/Berlin", "", "Europe/Berlin", -60},
      {":Europe/Berlin", "", "Europe/Berlin", -60},
      {"", "", "Universal", 0},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "", "CET", -60},
      {"XXX3YYY,J60/2,J300/2", "", "XXX", 180},  // switches by day of the year
      {"XXX3YYY,59,299", "", "XXX", 180},
      {"Mars/Olympus", "", "UTC", 0},  // neither a zone nor a rule
      {"XXX3YYY,J60,J366", "", "UTC", 0},
  };
  for (const Case& c : cases) {
    TTimeZoneInformation info = ReadLocalTimeZoneInformation(c.tz, c.localtime, tzdir, kMidsummer2026);
    SCOPED_TRACE(c.tz != nullptr ? std::string("TZ=") + c.tz : "localtime " + c.localtime);
    EXPECT_EQ(TimeZoneNameText(info.StandardName), c.standardName);
    EXPECT_EQ(info.Bias, c.bias);
  }

  // An absolute TZ path names its zone by the part below the database folder.
  std::string absolute = tzdir + "/Europe/Berlin";
  EXPECT_EQ(TimeZoneNameText(
                ReadLocalTimeZoneInformation(absolute.c_str(), "", tzdir, kMidsummer2026).StandardName),
            "Europe/Berlin");
  // The file is not below the database folder given here, so the name has to come from the
  // zoneinfo folder within the path itself.
  EXPECT_EQ(
      TimeZoneNameText(
          ReadLocalTimeZoneInformation(absolute.c_str(), "", "/elsewhere", kMidsummer2026).StandardName),
      "Europe/Berlin");
}

TEST(LocalSettings, DayOfYearSwitchesAreOfTheYearLocalStandardTimeIsIn) {
  // 2027-01-01 01:00 UTC is still 2026 three hours west of Greenwich, already 2027 one hour east.
  const TDateTime newYear = UnixMsToDateTime(1798765200000);
  // At this moment the zone's clock reads 22:00 on December 31, 2026. No database exists at /none,
  // so the text is taken as a rule.
  const TTimeZoneInformation west = ReadLocalTimeZoneInformation("XXX3YYY,J60,J300", "", "/none", newYear);
  EXPECT_EQ(west.DaylightDate, Date(2026, 3, 1, 0, 2));
  // An offset of -2 puts the clock at 03:00 on January 1, 2027, so the same J60 falls on a Monday
  // instead of a Sunday.
  const TTimeZoneInformation east = ReadLocalTimeZoneInformation("XXX-2YYY,J60,J300", "", "/none", newYear);
  EXPECT_EQ(east.DaylightDate, Date(2027, 3, 1, 1, 2));
}

TEST(LocalSettings, ClockReadingsBeyondTheCalendarGiveItsEnds) {
  struct Case {
    TDateTime now;
    int year;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // NaN gives 1899, the year of TDateTime's day zero, and not 1970 as the 0 from DateTimeToUnixMs
  // might suggest.
  const Case cases[] = {{inf, 9999}, {1e300, 9999}, {-inf, 1}, {-1e300, 1}, {std::nan(""), 1899}};
  for (const Case& c : cases) {
    const TTimeZoneInformation info = ReadLocalTimeZoneInformation("XXX3YYY,J60,J300", "", "/none", c.now);
    EXPECT_EQ(info.DaylightDate.wYear, c.year) << c.now;
    EXPECT_EQ(info.DaylightDate.wMonth, 3) << c.now;
    EXPECT_EQ(info.DaylightDate.wDay, 1) << c.now;
  }
}

TEST(TimeZoneName, CutToThirtyOneCharactersAndComparedUpToTheNull) {
  TTimeZoneName name;
  SetTimeZoneName(name, "America/Argentina/ComodRivadavia");  // 32 characters
  EXPECT_EQ(TimeZoneNameText(name), "America/Argentina/ComodRivadavi");
  // The array has 32 elements and the last is kept for the null, which is why a 32-character name
  // loses its final letter.
  EXPECT_EQ(name[31], u'\0');
  // Reuses the array that held a longer name, so leftovers after the new null must not show. The
  // emoji takes two UTF-16 units and has to come back as one UTF-8 character.
  SetTimeZoneName(name, "Zürich 😀");
  EXPECT_EQ(TimeZoneNameText(name), "Zürich 😀");
  EXPECT_EQ(name[1], u'ü');
}

TEST(TimeZoneName, SameRulesIgnoresNamesAndSameNamesComparesBoth) {
  TTimeZoneInformation a = ParsePosixTimeZoneRule("CET-1CEST,M3.5.0,M10.5.0/3");
  TTimeZoneInformation b = ParsePosixTimeZoneRule("MEZ-1MESZ,M3.5.0,M10.5.0/3");
  EXPECT_TRUE(SameTimeZoneRules(a, b));
  EXPECT_FALSE(SameTimeZoneRulesAndNames(a, b));
  // Copies one name at a time to show that a difference in either is enough to make the comparison
  // fail.
  b.StandardName = a.StandardName;
  EXPECT_FALSE(SameTimeZoneRulesAndNames(a, b));  // daylight names still differ
  b.DaylightName = a.DaylightName;
  EXPECT_TRUE(SameTimeZoneRulesAndNames(a, b));
  // The hour was 3; one changed field in one switch date already makes the rules differ.
  b.StandardDate.wHour = 2;
  EXPECT_FALSE(SameTimeZoneRules(a, b));
}

}  // namespace
}  // namespace dravik
