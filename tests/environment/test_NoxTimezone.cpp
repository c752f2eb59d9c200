/*
 * Exercises building, reading and freeing the time-zone catalogue, which lives in the globals
 * SystemTimeZones, TimeZoneDisplayNames, TimeZoneEnglishNames and LocalTimeZone. The fixture
 * writes a small tz database into a temporary folder, points TZDIR and TZ at the wanted setup and
 * builds the catalogue from it. Later tests go through InitNoxTimezone and FinalizeNoxTimezone
 * instead, with an empty, a missing and the system's own database. Because the globals outlive a
 * test, a successful build has to be followed by a release. The last test compares NowUTC with the
 * system clock under several zones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "environment/NoxTimezone.h"
#include "testsupport/EnvironmentSupport.h"

namespace dravik {
namespace {

using test::ScopedEnv;
using test::TempFolder;
using test::WriteBytes;
using test::ZoneFileBytes;

const std::string kSameRulesAsBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
// Two names that agree in the 31 characters a standard name holds.
const std::string kLongNameA = "Test/Long_Zone_Name_Shared_Start_A";
// Both names have 34 characters and are cut to "Test/Long_Zone_Name_Shared_Star", so as standard
// names they are equal and just the English names differ.
const std::string kLongNameB = "Test/Long_Zone_Name_Shared_Start_B";

// A small tz database: three zones with Berlin's rules, one west and one east of them, two long
// names that share their first 31 characters, and the files that are not zones.
class CatalogueTest : public testing::Test {
 protected:
  void SetUp() override {
    Zone("Test/Alpha", kSameRulesAsBerlin);
    Zone("Test/Beta", kSameRulesAsBerlin);
    Zone("Test/Gamma", "EST5EDT,M3.2.0,M11.1.0");
    Zone("Test/Delta", "<+0530>-5:30");
    Zone(kLongNameA, "<-03>3");
    Zone(kLongNameB, "<-03>3");
    Zone("posix/Test/Alpha", kSameRulesAsBerlin);
    Zone("right/Test/Alpha", kSameRulesAsBerlin);
    Zone("posixrules", "EST5EDT,M3.2.0,M11.1.0");
    WriteBytes(m_tzdir.Path() / "zone.tab", "DE\t+5230+01322\tTest/Alpha\n");
  }
  // The catalogue is global and would survive the fixture. A later test such as the one with the
  // missing folder expects SystemTimeZones to be empty and would fail on a leftover.
  void TearDown() override { FreeTimeZoneCatalogue(); }

  void Zone(const std::string& name, const std::string& rule) {
    WriteBytes(m_tzdir.Path() / name, ZoneFileBytes(rule));
  }

  // Builds the catalogue of the small database with TZ as given.
  void Build(const char* tz) {
    ScopedEnv tzdir("TZDIR", m_tzdir.Str());
    // A null tz becomes nullopt, which keeps "unset" apart from "set to an empty text"; making a
    // std::string from a null pointer would be undefined.
    ScopedEnv zone("TZ", tz != nullptr ? std::optional<std::string>(tz) : std::nullopt);
    BuildTimeZoneCatalogue();
  }

  TempFolder m_tzdir;
};

TEST_F(CatalogueTest, ZonesSortedByBiasWithBothNameListsInTheSameOrder) {
  Build("UTC0");
  ASSERT_TRUE(SystemTimeZones);
  ASSERT_EQ(SystemTimeZones->Count(), 6u);  // the copies, posixrules and zone.tab are not zones
  // Order is west to east, by falling Bias: 300 for Gamma, 180 for the long names, -60 for Alpha
  // and Beta, -330 for Delta. Zones with equal Bias stand in name order.
  const std::vector<std::string> english = {"Test/Gamma", kLongNameA,  kLongNameB,
                                            "Test/Alpha", "Test/Beta", "Test/Delta"};
  EXPECT_EQ(TimeZoneEnglishNames, english);
  ASSERT_EQ(TimeZoneDisplayNames.size(), english.size());
  EXPECT_EQ(TimeZoneDisplayNames.front(), "(UTC-05:00) Test/Gamma");
  EXPECT_EQ(TimeZoneDisplayNames[3], "(UTC+01:00) Test/Alpha");
  EXPECT_EQ(TimeZoneDisplayNames.back(), "(UTC+05:30) Test/Delta");
}

TEST_F(CatalogueTest, DaylightNamesAreEmptiedAndTheOtherNamesKept) {
  Build("UTC0");
  for (std::size_t i = 0; i < SystemTimeZones->Count(); ++i) {
    const TTimeZoneEntry& entry = SystemTimeZones->Item(i);
    EXPECT_EQ(TimeZoneNameText(entry.TimeZoneInformation.DaylightName), "") << entry.EnglishName;
    // The prefix "(UTC+01:00) " is 12 characters long with its space, so the rest has to be the
    // English name.
    EXPECT_EQ(entry.DisplayName.substr(12), entry.EnglishName);
  }
  // SystemTimeZones has its own order: Test/Alpha is first here, while TimeZoneEnglishNames starts
  // with Test/Gamma. An index into the name lists must therefore not be used with Item.
  const TTimeZoneEntry& alpha = SystemTimeZones->Item(0);
  ASSERT_EQ(alpha.EnglishName, "Test/Alpha");
  EXPECT_EQ(TimeZoneNameText(alpha.TimeZoneInformation.StandardName), "Test/Alpha");
  EXPECT_EQ(alpha.TimeZoneInformation.DaylightBias, -60);  // the rules themselves stay
}

struct LocalCase {
  const char* tz;
  std::string expected;  // English name of LocalTimeZone
};

class LocalZoneMatching : public CatalogueTest, public testing::WithParamInterface<LocalCase> {};

TEST_P(LocalZoneMatching, PicksTheLastMatchOrAStandAloneEntry) {
  Build(GetParam().tz);
  ASSERT_NE(LocalTimeZone, nullptr);
  EXPECT_EQ(LocalTimeZone->EnglishName, GetParam().expected);
}

// Test names may hold just letters, digits and underscores, so cases are named by their index and
// not by the TZ text with its slashes and commas.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalZoneMatching,
    testing::Values(
        // Set to a registered zone: that zone, found by rules and name.
        LocalCase{"Test/Alpha", "Test/Alpha"}, LocalCase{":Test/Beta", "Test/Beta"},
        // Several zones share the rules and the (cut) standard name: the last in catalogue order.
        LocalCase{"Test/Long_Zone_Name_Shared_Start_A", kLongNameB},
        // A bare rule string names no zone: the last zone with the same rules.
        LocalCase{"XYZ-1ABC,M3.5.0,M10.5.0/3", "Test/Beta"},
        // Rules nobody has: the stand-alone entry.
        LocalCase{"QQQ-13:17", "LocalTime"}),
    [](const testing::TestParamInfo<LocalCase>& info) { return "Case" + std::to_string(info.index); });

TEST_F(CatalogueTest, RuleByDayOfTheYearIsTheComputersZoneNotUtc) {
  Build("XXX3YYY,J60/2,J300/2");
  ASSERT_NE(LocalTimeZone, nullptr);
  EXPECT_EQ(LocalTimeZone->EnglishName, "LocalTime");
  const TTimeZoneInformation& info = LocalTimeZone->TimeZoneInformation;
  EXPECT_EQ(info.Bias, 180);
  EXPECT_EQ(info.DaylightBias, -60);
  // A filled year marks a fixed date instead of a yearly recurring one. The exact year depends on
  // the clock, so it is not compared. Day 60 without leap days is March 1 and day 300 is October
  // 27 (273 days end September).
  EXPECT_NE(info.DaylightDate.wYear, 0);  // this year's dates
  EXPECT_EQ(info.DaylightDate.wMonth, 3);
  EXPECT_EQ(info.DaylightDate.wDay, 1);
  EXPECT_EQ(info.StandardDate.wMonth, 10);
  EXPECT_EQ(info.StandardDate.wDay, 27);
}

TEST_F(CatalogueTest, StandAloneEntryHoldsTheCurrentSettingsAndIsInNoList) {
  Build("QQQ-13:17");
  ASSERT_NE(LocalTimeZone, nullptr);
  EXPECT_EQ(LocalTimeZone->DisplayName, "Local Time");
  // 13 hours 17 minutes are 797 minutes, negative because the zone is east of Greenwich. No zone
  // of the small database has this Bias.
  EXPECT_EQ(LocalTimeZone->TimeZoneInformation.Bias, -797);
  EXPECT_EQ(TimeZoneNameText(LocalTimeZone->TimeZoneInformation.StandardName), "QQQ");
  EXPECT_EQ(std::count(TimeZoneDisplayNames.begin(), TimeZoneDisplayNames.end(), "Local Time"), 0);
  EXPECT_EQ(std::count(TimeZoneEnglishNames.begin(), TimeZoneEnglishNames.end(), "LocalTime"), 0);
}

TEST(Catalogue, EmptyDatabaseIsNoErrorAndGivesTheStandAloneEntry) {
  TempFolder empty;
  ScopedEnv tzdir("TZDIR", empty.Str());
  ScopedEnv tz("TZ", "Europe/Berlin");
  InitNoxTimezone();
  EXPECT_EQ(SystemTimeZones->Count(), 0u);
  EXPECT_TRUE(TimeZoneDisplayNames.empty());
  EXPECT_TRUE(TimeZoneEnglishNames.empty());
  ASSERT_NE(LocalTimeZone, nullptr);
  EXPECT_EQ(LocalTimeZone->EnglishName, "LocalTime");
  FinalizeNoxTimezone();
  // LocalTimeZone is a plain pointer to test against null, so it has to be reset together with the
  // catalogue and not left pointing at a released entry.
  EXPECT_EQ(LocalTimeZone, nullptr);
  EXPECT_FALSE(SystemTimeZones);
}

TEST(Catalogue, MissingDatabaseFolderFailsTheStartUpStepWithItsPrefix) {
  TempFolder folder;
  std::string missing = folder.Str() + "/no-zoneinfo";
  ScopedEnv tzdir("TZDIR", missing);
  try {
    InitNoxTimezone();
    // By default FAIL records the failure and returns from the test; it does not throw, so the
    // handler below sees just what InitNoxTimezone throws.
    FAIL() << "the step started without a tz database";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "init NoxTimezone: the time-zone database folder \"" + missing +
                  "\" cannot be read: No such file or directory (set TZDIR to the folder of the tz database, "
                  "normally /usr/share/zoneinfo from the package tzdata)");
  }
  EXPECT_FALSE(SystemTimeZones);
  EXPECT_EQ(LocalTimeZone, nullptr);
}

TEST(Catalogue, SystemDatabaseFindsAComputerSetToEuropeBerlin) {
  ScopedEnv tzdir("TZDIR", std::nullopt);
  ScopedEnv tz("TZ", "Europe/Berlin");
  InitNoxTimezone();
  // A lower bound, not an exact count, because the number of zones changes with the installed
  // tzdata.
  ASSERT_GT(SystemTimeZones->Count(), 300u)
      << "the system's tz database looks incomplete (Debian package tzdata)";
  EXPECT_EQ(TimeZoneDisplayNames.size(), SystemTimeZones->Count());
  EXPECT_EQ(TimeZoneEnglishNames.size(), SystemTimeZones->Count());
  ASSERT_NE(LocalTimeZone, nullptr);
  EXPECT_EQ(LocalTimeZone->EnglishName, "Europe/Berlin");
  EXPECT_EQ(LocalTimeZone->DisplayName, "(UTC+01:00) Europe/Berlin");
  EXPECT_EQ(TimeZoneDisplayNames.front().substr(0, 11), "(UTC-12:00)");
  EXPECT_EQ(TimeZoneDisplayNames.back().substr(0, 11), "(UTC+14:00)");
  // Reads the sign at position 4, the hours at 5 and the minutes at 8. The sign is applied to the
  // whole sum, so "-03:30" gives -210 and not -150.
  auto eastMinutes = [](const std::string& display) {  // "(UTC+05:30) ..."
    int minutes = std::stoi(display.substr(5, 2)) * 60 + std::stoi(display.substr(8, 2));
    return display[4] == '-' ? -minutes : minutes;
  };
  for (std::size_t i = 1; i < TimeZoneDisplayNames.size(); ++i) {
    // Neighbours may be equal, since many zones share one offset.
    EXPECT_LE(eastMinutes(TimeZoneDisplayNames[i - 1]), eastMinutes(TimeZoneDisplayNames[i]))
        << TimeZoneDisplayNames[i];
  }
  FinalizeNoxTimezone();
}

// NowUTC must fall between two readings of the system clock. If the zone leaked into the result,
// Pacific/Kiritimati would move it by 14 hours, far outside that span.
TEST(NowUTCClock, SameInstantWhateverTheComputersZone) {
  auto systemNow = [] {
    using namespace std::chrono;
    return UnixMsToDateTime(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  };
  for (const char* zone : {"Pacific/Kiritimati", "America/Adak", "UTC0"}) {
    ScopedEnv tz("TZ", zone);
    TDateTime before = systemNow();
    TDateTime now = NowUTC();
    TDateTime after = systemNow();
    EXPECT_GE(now, before) << zone;
    EXPECT_LE(now, after) << zone;
  }
}

}  // namespace
}  // namespace dravik
