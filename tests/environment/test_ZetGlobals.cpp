/*
 * Checks the process-wide globals, which InitZetGlobals fills and FinalizeZetGlobals empties,
 * together with the helpers for test versions, format settings, temp folder, library detection and
 * registry root. Tests of the globals share one fixture, since the globals are state that lasts
 * from one test to the next in the process. The helper tests call their functions directly and
 * need no start-up. Init takes an optional executable path, so folder layouts can be tested
 * without a program at that place.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "environment/NoxTimezone.h"
#include "environment/ZetGlobals.h"
#include "testsupport/EnvironmentSupport.h"

namespace dravik {
namespace {

using test::ScopedEnv;
using test::TempFolder;
using test::WriteBytes;

class GlobalsTest : public testing::Test {
 protected:
  // Runs after each fixture test, even one that has already finalized or whose init threw, so a
  // second or early finalize has to be harmless.
  void TearDown() override { FinalizeZetGlobals(); }
};

TEST_F(GlobalsTest, RunningExecutableWithTheVersionNote) {
  // The two clock readings bracket the init call, which lets StartTimeUTC be checked without
  // knowing its exact value.
  TDateTime before = NowUTC();
  InitZetGlobals();
  TDateTime after = NowUTC();
  std::string self = RunningExecutablePath();

  EXPECT_EQ(ProductName, "Veltrix");
  // The + 1 keeps the slash: "/a/b/prog" gives "/a/b/". Folder globals can then be joined to names
  // by plain concatenation.
  EXPECT_EQ(ExeFolder, self.substr(0, self.rfind('/') + 1));
  EXPECT_EQ(DataFolder, "/var/lib/Nox/Veltrix/");
  EXPECT_EQ(VersionText, "1.1.2.0");
  EXPECT_EQ(FullVersionText, "Veltrix 1.1.2.0 [Development]");
  EXPECT_EQ(FileVersionMS, 0x00010001u);
  EXPECT_EQ(FileVersionLS, 0x00020000u);
  EXPECT_GE(StartTimeUTC, before);
  EXPECT_LE(StartTimeUTC, after);
  EXPECT_TRUE(GlobalsLock);
  EXPECT_EQ(SystemFormatSettingsCopy, SystemFormatSettings);
  EXPECT_EQ(ConfigFileName, "Veltrix Configuration.dat");
  EXPECT_EQ(CopyrightYear, "2013");
}

// The given path is used as text, so the folders follow from it although nothing exists there.
// Program files lie beside the executable, while written data stays under the fixed data folder
// wherever the program runs from.
TEST_F(GlobalsTest, RunFromAToolsFolder) {
  InitZetGlobals("/opt/tools/dravik");  // no such file: no version either
  EXPECT_EQ(ExeFolder, "/opt/tools/");
  for (const std::string* path :
       {&WebRootPath, &LookupsPath, &LibrariesPath, &LanguagesPath, &CustomSensorsPath, &NotificationsPath,
        &DownloadPath, &WebImagesPath, &MailTemplatesPath, &CustomExePath, &CustomScriptsPath,
        &NotificationSoundsPath, &CustomLookupsPath}) {
    EXPECT_TRUE(path->starts_with("/opt/tools/")) << *path;
  }
  for (const std::string* path : {&LogsPath, &DatabasePath, &ScreenshotsPath}) {
    EXPECT_TRUE(path->starts_with("/var/lib/Nox/Veltrix/")) << *path;
  }
  EXPECT_EQ(LookupsPath, "/opt/tools/" + LookupsSubDir);
  EXPECT_EQ(CustomLookupsPath, "/opt/tools/" + LookupsSubDir + CustomSubDir);
  EXPECT_EQ(WebImagesPath, "/opt/tools/" + WebRootSubDir + WebImagesSubDir);
  EXPECT_EQ(DownloadPath, "/opt/tools/" + DownloadSubDir);
  EXPECT_NE(DownloadPath.back(), '/');  // the one folder name without a trailing separator
  EXPECT_FALSE(LibrariesPresent);
  EXPECT_EQ(FileVersionMS, 0u);
  EXPECT_EQ(FileVersionLS, 0u);
  // What follows the prefix depends on the time of day, so only the prefix is fixed here and the
  // full text is built from the value itself.
  EXPECT_TRUE(VersionText.starts_with("test.")) << VersionText;
  EXPECT_EQ(FullVersionText, "Veltrix " + VersionText + " [Development]");
}

TEST_F(GlobalsTest, ThirtyOfTheThirtyOneFolderNamesEndInTheSeparator) {
  InitZetGlobals("/opt/tools/dravik");
  const std::string* names[] = {&DataSubDir,
                                &WebRootSubDir,
                                &WebImagesSubDir,
                                &WebScriptsSubDir,
                                &WebStylesSubDir,
                                &LogsSubDir,
                                &SensorLogsSubDir,
                                &WebServerLogsSubDir,
                                &DatabaseSubDir,
                                &HistoryDataSubDir,
                                &LookupsSubDir,
                                &CustomSubDir,
                                &ReportsSubDir,
                                &ReportPdfSubDir,
                                &LibrariesSubDir,
                                &BackupSubDir,
                                &ScreenshotsSubDir,
                                &CustomSensorsSubDir,
                                &CustomExeSubDir,
                                &CustomScriptsSubDir,
                                &NotificationsSubDir,
                                &NotificationSoundsSubDir,
                                &NotificationExeSubDir,
                                &LanguagesSubDir,
                                &DownloadSubDir,
                                &MailTemplatesSubDir,
                                &InstallersSubDir,
                                &SupportDataSubDir,
                                &CacheSubDir,
                                &MapTilesSubDir,
                                &ChartCacheSubDir};
  // Counting instead of checking each name leaves room for the one exception, DownloadSubDir, but
  // a second name without a separator makes the total 29 and fails.
  int withSeparator = 0;
  for (const std::string* name : names) {
    ASSERT_FALSE(name->empty());
    if (name->back() == '/') ++withSeparator;
  }
  EXPECT_EQ(std::size(names), 31u);
  EXPECT_EQ(withSeparator, 30);
}

TEST_F(GlobalsTest, ShutdownReleasesTheLockAndResetsEveryValue) {
  InitZetGlobals();
  FinalizeZetGlobals();
  EXPECT_FALSE(GlobalsLock);
  // The TempFolder global is qualified because the using-declaration above makes the plain name
  // mean the helper class from the test namespace.
  for (const std::string* text : {&ProductName, &ExeFolder, &DataFolder, &VersionText, &FullVersionText,
                                  &LookupsSubDir, &CustomLookupsPath, &ConfigFileName, &dravik::TempFolder}) {
    EXPECT_TRUE(text->empty()) << *text;
  }
  EXPECT_EQ(SystemFormatSettings, TFormatSettings());
  // Numbers and flags go back to their before-start values too.
  EXPECT_EQ(FileVersionMS, 0u);
  EXPECT_EQ(StartTimeUTC, 0);
  EXPECT_FALSE(LibrariesPresent);
}

// A relative path has no folder to derive the others from, so init throws instead of guessing one.
// The whole message is compared, including the prefix that names the failed step.
TEST_F(GlobalsTest, ExecutablePathThatIsNotAbsoluteFailsTheStepWithItsPrefix) {
  try {
    InitZetGlobals("dravik");
    FAIL() << "the step accepted a relative executable path";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Init Globals: the executable's path \"dravik\" is not an absolute path");
  }
}

// The fraction of the day is multiplied by 1440 * 1000, so 0.5 gives 720000. The last case comes
// to 1439999.9986 and is rounded, not cut, which is why a full 1440000 can appear just before
// midnight.
TEST(TestVersion, ThousandthsOfAMinuteSinceLocalMidnight) {
  EXPECT_EQ(TestVersionText(45000.5), "test.720000");  // noon
  EXPECT_EQ(TestVersionText(45000.0), "test.0");       // midnight
  EXPECT_EQ(TestVersionText(45000.0 + 1.0 / 1440), "test.1000");
  EXPECT_EQ(TestVersionText(45000.999999999), "test.1440000");
}

TEST(TestVersion, NowLocalFollowsTheComputersZone) {
  // POSIX zone strings count the offset westward, so -5:30 means five and a half hours ahead of
  // UTC, or 330 minutes.
  ScopedEnv tz("TZ", "<+0530>-5:30");
  double offsetDays = NowLocal() - NowUTC();
  // The tolerance of 0.1 minute is six seconds, room for the time that passes between the two
  // clock readings.
  EXPECT_NEAR(offsetDays * 24 * 60, 330, 0.1);
}

// Characters from U+0020 to U+007F stay, as the cases on both sides of each limit show. Others
// become a space as thousand separator and a point as decimal separator.
TEST(Sanitize, OnlyThousandAndDecimalSeparatorsOutsideAsciiAreReplaced) {
  struct Case {
    char32_t thousand, decimal, thousandAfter, decimalAfter;
  };
  const Case cases[] = {
      {U'\u00A0', U',', U' ', U','},  // no-break space becomes a space; a decimal comma stays
      {U'\u202F', U'.', U' ', U'.'},      {U'\u007F', U'\u007F', U'\u007F', U'\u007F'},
      {U'\u001F', U'\u0080', U' ', U'.'}, {U'\0', U'\u066B', U' ', U'.'},
      {U' ', U' ', U' ', U' '},
  };
  for (const Case& c : cases) {
    TFormatSettings settings;
    settings.ThousandSeparator = c.thousand;
    settings.DecimalSeparator = c.decimal;
    // Both values would be replaced in the other two fields, so finding them unchanged proves that
    // date and list separators are left alone.
    settings.DateSeparator = U'\u00A0';
    settings.ListSeparator = U'\u0080';
    SanitizeFormatSettings(settings);
    EXPECT_EQ(settings.ThousandSeparator, c.thousandAfter) << static_cast<unsigned>(c.thousand);
    EXPECT_EQ(settings.DecimalSeparator, c.decimalAfter) << static_cast<unsigned>(c.decimal);
    EXPECT_EQ(settings.DateSeparator, U'\u00A0');
    EXPECT_EQ(settings.ListSeparator, U'\u0080');
  }
}

TEST(TempFolderGlobal, RealPathOfTmpdirWithTrailingSeparator) {
  TempFolder folder;
  std::filesystem::create_directory(folder.Path() / "real");
  std::filesystem::create_directory_symlink(folder.Path() / "real", folder.Path() / "link");
  // The expected path is made canonical too, because the temp folder itself may lie behind a
  // symbolic link.
  std::string real = std::filesystem::canonical(folder.Path() / "real").string() + "/";
  {
    ScopedEnv tmpdir("TMPDIR", folder.Str() + "/link");
    EXPECT_EQ(GetTempFolder(), real);
  }
  {
    ScopedEnv tmpdir("TMPDIR", folder.Str() + "/missing");
    EXPECT_EQ(GetTempFolder(), "");
  }
  {
    ScopedEnv tmpdir("TMPDIR", std::nullopt);
    EXPECT_EQ(GetTempFolder(), std::filesystem::canonical("/tmp").string() + "/");
  }
}

// Only the last extension counts, compared without regard to case: "libplugin.so.1" ends in ".1"
// and is no match. A folder's name counts like a file's.
TEST(LibraryCheck, LibraryExtensionInAnyCaseOnFilesAndFolders) {
  struct Case {
    const char* what;
    const char* file;    // nullptr: none
    const char* folder;  // nullptr: none
    bool present;
  };
  const Case cases[] = {
      {"capital extension", "PLUGIN.SO", nullptr, true},
      {"sub-folder with the extension", nullptr, "bundle.so", true},
      {"further extension after it", "libplugin.so.1", nullptr, false},
      {"other extension", "readme.txt", nullptr, false},
      {"empty folder", nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    if (c.file != nullptr) WriteBytes(folder.Path() / c.file, "x");
    if (c.folder != nullptr) std::filesystem::create_directory(folder.Path() / c.folder);
    EXPECT_EQ(FolderHoldsLibraries(folder.Str()), c.present) << c.what;
  }
  // A folder that does not exist gives false and no exception.
  EXPECT_FALSE(FolderHoldsLibraries("/nonexistent/libraries/"));
}

TEST_F(GlobalsTest, LibrariesPresentLooksInTheLibrariesFolderBesideTheExecutable) {
  TempFolder folder;
  InitZetGlobals(folder.Str() + "/dravik");
  EXPECT_FALSE(LibrariesPresent);
  // Copied before finalizing, which empties the folder-name globals; the path below would
  // otherwise lose its sub-folder.
  std::string libraries = LibrariesSubDir;
  FinalizeZetGlobals();
  WriteBytes(folder.Path() / libraries / "Veltrix.So", "x");
  // The flag is worked out during init, so a library added later is seen only after another start.
  InitZetGlobals(folder.Str() + "/dravik");
  EXPECT_TRUE(LibrariesPresent);
}

// The registry root has its own start and shutdown pair and needs neither the fixture nor
// InitZetGlobals.
TEST(RegistryRootUnit, SetByItsStartUpStepAndEmptiedByItsShutdown) {
  InitRegistryRoot();
  EXPECT_EQ(RegistryRoot, "\\software\\Nox\\Veltrix\\");
  FinalizeRegistryRoot();
  EXPECT_EQ(RegistryRoot, "");
}

}  // namespace
}  // namespace dravik
