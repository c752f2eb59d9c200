/*
 * Checks the format settings derived from system locales: the settings of named locales, the
 * choice of locale names from a config file or the environment, and the translation of C library
 * time patterns into the codes of the settings record. The table of locales runs through one
 * parameterised test, which skips a locale that is not installed. The lookup test writes its own
 * config file and sets the environment variables it depends on, so that the settings of the
 * machine do not decide the result.
 */
#include <gtest/gtest.h>
#include <locale.h>

#include <array>
#include <string>

#include "environment/LocaleFormats.h"
#include "environment/ZetGlobals.h"
#include "testsupport/EnvironmentSupport.h"

namespace dravik {
namespace {

using test::ScopedEnv;
using test::TempFolder;
using test::WriteBytes;

// newlocale gives a null handle for a locale it cannot load, and a handle it does give must be
// freed. The locale of the process stays as it is.
bool Installed(const char* name) {
  locale_t locale = newlocale(LC_ALL_MASK, name, nullptr);
  if (locale == nullptr) return false;
  freelocale(locale);
  return true;
}

// This has to be a macro, since GTEST_SKIP returns from the function it stands in; inside a helper
// function it would leave the helper and the test would run on.
#define REQUIRE_LOCALE(name)                                                \
  if (!Installed(name))                                                     \
  GTEST_SKIP() << "locale " << name << " is not installed on this system; " \
               << "scripts/setup-locales.sh generates it (Debian package locales)"

// The three places are time, numeric and monetary, in that order; here one locale fills them all.
TFormatSettings Formats(const std::string& locale) { return LocaleFormatSettings({locale, locale, locale}); }

struct LocaleCase {
  // Used as the test name, where GoogleTest takes only letters, digits and underscores, so a
  // locale name such as en_US.UTF-8 would not do.
  const char* test;
  const char* locale;
  const char* shortDate;
  const char* longDate;
  const char* longTime;
  const char* shortTime;
  char32_t dateSeparator;
  char32_t timeSeparator;
  const char* am;
  const char* pm;
  char32_t decimal;
  char32_t thousands;
  // The separator that SanitizeFormatSettings must leave in place of the one above.
  char32_t thousandsSanitised;
  char32_t list;
  const char* currency;
  int currencyFormat;
  int negCurrFormat;
  int currencyDecimals;
  // A sample of the twelve names, at indexes 0, 1, 2 and 11; März, février and décembre also show
  // that letters outside ASCII survive.
  std::array<const char*, 4> januaryFebruaryMarchDecember;
  // Index 0 must be Sunday and index 6 Saturday, so a week that starts on Monday would show up
  // here.
  std::array<const char*, 3> sunShortSundaySaturday;
};

// The locales the set-up installs (scripts/setup-locales.sh); C is always there.
const LocaleCase kLocaleCases[] = {
    {"C",
     "C",
     "mm/dd/yy",
     "ddd mmm d yyyy",
     "hh:nn:ss",
     "hh:nn",
     U'/',
     U':',
     "AM",
     "PM",
     U'.',
     U'\0',  // C groups no digits
     U' ',
     U',',
     "",
     0,
     0,
     2,
     {"January", "February", "March", "December"},
     {"Sun", "Sunday", "Saturday"}},
    {"EnglishUnitedStates",
     "en_US.UTF-8",
     "mm/dd/yyyy",
     "ddd dd mmm yyyy",
     "hh:nn:ss ampm",
     "hh:nn ampm",
     U'/',
     U':',
     "AM",
     "PM",
     U'.',
     U',',
     U',',
     U',',
     "$",
     0,  // $1
     1,  // -$1
     2,
     {"January", "February", "March", "December"},
     {"Sun", "Sunday", "Saturday"}},
    {"GermanGermany",
     "de_DE.UTF-8",
     "dd.mm.yyyy",
     "ddd dd mmm yyyy",
     "hh:nn:ss",
     "hh:nn",
     U'.',
     U':',
     "",
     "",
     U',',
     U'.',
     U'.',
     U';',
     "€",
     3,  // 1 €
     8,  // -1 €
     2,
     {"Januar", "Februar", "März", "Dezember"},
     {"So", "Sonntag", "Samstag"}},
    {"FrenchFrance",
     "fr_FR.UTF-8",
     "dd/mm/yyyy",
     "ddd dd mmm yyyy",
     "hh:nn:ss",
     "hh:nn",
     U'/',
     U':',
     "",
     "",
     U',',
     U'\u202F',  // narrow no-break space, a plain space once sanitised
     U' ',
     U';',
     "€",
     3,
     8,
     2,
     {"janvier", "février", "mars", "décembre"},
     {"dim.", "dimanche", "samedi"}},
};

class LocaleFormatsOf : public testing::TestWithParam<LocaleCase> {};

TEST_P(LocaleFormatsOf, Locale) {
  const LocaleCase& c = GetParam();
  // The C locale is part of the C library itself, so its case needs no check and is not skipped.
  if (std::string(c.locale) != "C") {
    REQUIRE_LOCALE(c.locale);
  }
  const TFormatSettings f = Formats(c.locale);
  EXPECT_EQ(f.ShortDateFormat, c.shortDate);
  EXPECT_EQ(f.LongDateFormat, c.longDate);
  EXPECT_EQ(f.LongTimeFormat, c.longTime);
  EXPECT_EQ(f.ShortTimeFormat, c.shortTime);
  EXPECT_EQ(f.DateSeparator, c.dateSeparator);
  EXPECT_EQ(f.TimeSeparator, c.timeSeparator);
  EXPECT_EQ(f.TimeAMString, c.am);
  EXPECT_EQ(f.TimePMString, c.pm);
  EXPECT_EQ(f.DecimalSeparator, c.decimal);
  EXPECT_EQ(f.ThousandSeparator, c.thousands);
  EXPECT_EQ(f.ListSeparator, c.list);
  EXPECT_EQ(f.CurrencyString, c.currency);
  EXPECT_EQ(f.CurrencyFormat, c.currencyFormat);
  EXPECT_EQ(f.NegCurrFormat, c.negCurrFormat);
  EXPECT_EQ(f.CurrencyDecimals, c.currencyDecimals);
  EXPECT_EQ(f.TwoDigitYearCenturyWindow, 50);
  const auto& months = c.januaryFebruaryMarchDecember;
  EXPECT_EQ(f.LongMonthNames[0], months[0]);
  EXPECT_EQ(f.LongMonthNames[1], months[1]);
  EXPECT_EQ(f.LongMonthNames[2], months[2]);
  EXPECT_EQ(f.LongMonthNames[11], months[3]);
  EXPECT_EQ(f.ShortDayNames[0], c.sunShortSundaySaturday[0]);
  EXPECT_EQ(f.LongDayNames[0], c.sunShortSundaySaturday[1]);
  EXPECT_EQ(f.LongDayNames[6], c.sunShortSundaySaturday[2]);

  // Sanitising changes the record in place. The missing separator of C and the narrow no-break
  // space of French both become a plain space, while the comma and the full stop stay.
  TFormatSettings sanitised = f;
  SanitizeFormatSettings(sanitised);
  EXPECT_EQ(sanitised.ThousandSeparator, c.thousandsSanitised);
  EXPECT_EQ(sanitised.DecimalSeparator, c.decimal);  // every decimal mark here is acceptable
}

INSTANTIATE_TEST_SUITE_P(LocaleFormats, LocaleFormatsOf, testing::ValuesIn(kLocaleCases),
                         [](const testing::TestParamInfo<LocaleCase>& info) {
                           return std::string(info.param.test);
                         });

// An unknown locale is not an error: the whole record must equal that of C.
TEST(LocaleFormats, LocaleThatIsNotInstalledCountsAsC) { EXPECT_EQ(Formats("xx_YY.UTF-8"), Formats("C")); }

TEST(LocaleFormats, CategoriesComeFromTheirOwnLocales) {
  REQUIRE_LOCALE("de_DE.UTF-8");
  // German fills the numeric place alone, so the decimal comma is German while the date order and
  // the empty currency sign are those of C.
  TFormatSettings mixed = LocaleFormatSettings({"C", "de_DE.UTF-8", "C"});
  EXPECT_EQ(mixed.ShortDateFormat, "mm/dd/yy");
  EXPECT_EQ(mixed.DecimalSeparator, U',');
  EXPECT_EQ(mixed.CurrencyString, "");
}

TEST(SystemLocale, ConfigFileFirstWithLcAllAboveCategoryAboveLang) {
  TempFolder folder;
  const std::string config = folder.Str() + "/locale";
  // LANG names a locale that the config file does not, so a value taken from the environment too
  // early would show as French. The LC variables are removed because one set on the machine would
  // override LANG once the file is missing.
  ScopedEnv lang("LANG", "fr_FR.UTF-8");
  ScopedEnv all("LC_ALL", std::nullopt);
  ScopedEnv time("LC_TIME", std::nullopt);
  ScopedEnv numeric("LC_NUMERIC", std::nullopt);
  ScopedEnv monetary("LC_MONETARY", std::nullopt);

  // The file has a comment line and a quoted value to get past. LC_TIME has its own entry, and the
  // other two categories fall back to LANG.
  WriteBytes(config, "#  File generated by update-locale\nLANG=de_DE.UTF-8\nLC_TIME=\"en_US.UTF-8\"\n");
  TSystemLocaleNames names = ReadSystemLocaleNames(config);
  EXPECT_EQ(names.time, "en_US.UTF-8");
  EXPECT_EQ(names.numeric, "de_DE.UTF-8");
  EXPECT_EQ(names.monetary, "de_DE.UTF-8");

  // LC_ALL wins over LANG although it comes later in the file, and the export prefix and single
  // quotes are not part of the name.
  WriteBytes(config, "LANG=de_DE.UTF-8\nexport LC_ALL='C.UTF-8'\n");
  names = ReadSystemLocaleNames(config);
  EXPECT_EQ(names.time, "C.UTF-8");
  EXPECT_EQ(names.numeric, "C.UTF-8");

  // Without the file: the environment, and C when it names nothing either.
  names = ReadSystemLocaleNames(folder.Str() + "/missing");
  EXPECT_EQ(names.time, "fr_FR.UTF-8");
  ScopedEnv noLang("LANG", std::nullopt);
  names = ReadSystemLocaleNames(folder.Str() + "/missing");
  EXPECT_EQ(names.numeric, "C");
}

TEST(FormatCodes, CLibraryFormatsInTheRecordsCodes) {
  const std::pair<const char*, const char*> cases[] = {
      {"%d.%m.%Y", "dd.mm.yyyy"},
      {"%-d. %B %Y", "d. mmmm yyyy"},
      {"%e %b %y", "d mmm yy"},
      {"%A, %d %h", "dddd, dd mmm"},
      {"%I:%M:%S %p", "hh:nn:ss ampm"},
      {"%k:%-M", "h:n"},
      {"%Hh%M", "hh\"h\"nn"},  // literal letters are quoted
      {"%Y年%m月%d日", "yyyy年mm月dd日"},
      {"%OH:%EM %Z %j%%", "hh:nn  %"},  // modifiers skipped, zone and day of year have no code
  };
  for (const auto& [posix, record] : cases) EXPECT_EQ(ConvertPosixTimeFormat(posix), record) << posix;
}

}  // namespace
}  // namespace dravik
