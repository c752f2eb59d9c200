#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "environment/DateTime.h"
#include "environment/LocaleFormats.h"

namespace dravik {

// The environment of the Veltrix product, shared with it: folder layout, version texts, start-up
// moment, locale formats and constant tables. Written by InitZetGlobals only, read-only afterwards.
// Folder texts end in "/" (one folder name excepted, see DownloadSubDir).

/// Every value the start-up step writes, held in one record. Shutdown resets the record as a whole,
/// so a value added here goes back to its before-start state with all the others.
struct TZetGlobalValues {
  std::string ProductName;
  TFormatSettings SystemFormatSettings;
  TFormatSettings SystemFormatSettingsCopy;
  /// Created for the product's modules; nothing in this program takes it.
  std::unique_ptr<std::mutex> GlobalsLock;
  std::string DataFolder;
  std::string ExeFolder;

  // The thirty-one folder names below ExeFolder or DataFolder.
  std::string DataSubDir;
  std::string WebRootSubDir;
  std::string WebImagesSubDir;
  std::string WebScriptsSubDir;
  std::string WebStylesSubDir;
  std::string LogsSubDir;
  std::string SensorLogsSubDir;
  std::string WebServerLogsSubDir;
  std::string DatabaseSubDir;
  std::string HistoryDataSubDir;
  std::string LookupsSubDir;
  std::string CustomSubDir;
  std::string ReportsSubDir;
  std::string ReportPdfSubDir;
  std::string LibrariesSubDir;
  std::string BackupSubDir;
  std::string ScreenshotsSubDir;
  std::string CustomSensorsSubDir;
  std::string CustomExeSubDir;
  std::string CustomScriptsSubDir;
  std::string NotificationsSubDir;
  std::string NotificationSoundsSubDir;
  std::string NotificationExeSubDir;
  std::string LanguagesSubDir;
  std::string DownloadSubDir;  // the one name without a trailing "/"
  std::string MailTemplatesSubDir;
  std::string InstallersSubDir;
  std::string SupportDataSubDir;
  std::string CacheSubDir;
  std::string MapTilesSubDir;
  std::string ChartCacheSubDir;

  TDateTime StartTimeUTC = 0;
  std::string VersionText;
  std::string FullVersionText;
  std::uint32_t FileVersionMS = 0;
  std::uint32_t FileVersionLS = 0;

  // The sixteen derived paths.
  std::string LogsPath;                // DataFolder + LogsSubDir
  std::string DatabasePath;            // DataFolder + DatabaseSubDir
  std::string ScreenshotsPath;         // DataFolder + ScreenshotsSubDir
  std::string WebRootPath;             // ExeFolder + WebRootSubDir
  std::string LookupsPath;             // ExeFolder + LookupsSubDir
  std::string LibrariesPath;           // ExeFolder + LibrariesSubDir
  std::string LanguagesPath;           // ExeFolder + LanguagesSubDir
  std::string CustomSensorsPath;       // ExeFolder + CustomSensorsSubDir
  std::string NotificationsPath;       // ExeFolder + NotificationsSubDir
  std::string DownloadPath;            // ExeFolder + DownloadSubDir, no trailing "/"
  std::string WebImagesPath;           // ExeFolder + WebRootSubDir + WebImagesSubDir
  std::string MailTemplatesPath;       // ExeFolder + WebRootSubDir + MailTemplatesSubDir
  std::string CustomExePath;           // ExeFolder + CustomSensorsSubDir + CustomExeSubDir
  std::string CustomScriptsPath;       // ExeFolder + CustomSensorsSubDir + CustomScriptsSubDir
  std::string NotificationSoundsPath;  // ExeFolder + NotificationsSubDir + NotificationSoundsSubDir
  std::string CustomLookupsPath;       // LookupsPath + CustomSubDir

  /// "Veltrix Configuration.dat", a bare file name; never opened here.
  std::string ConfigFileName;
  std::string TempFolder;
  bool LibrariesPresent = false;
  std::string CopyrightYear;
};

/// The globals' one instance, used through the names below.
extern TZetGlobalValues ZetGlobalValues;

// The globals under their own names, all bound to ZetGlobalValues.
constinit inline std::string& ProductName = ZetGlobalValues.ProductName;
constinit inline TFormatSettings& SystemFormatSettings = ZetGlobalValues.SystemFormatSettings;
constinit inline TFormatSettings& SystemFormatSettingsCopy = ZetGlobalValues.SystemFormatSettingsCopy;
constinit inline std::unique_ptr<std::mutex>& GlobalsLock = ZetGlobalValues.GlobalsLock;
constinit inline std::string& DataFolder = ZetGlobalValues.DataFolder;
constinit inline std::string& ExeFolder = ZetGlobalValues.ExeFolder;
constinit inline std::string& DataSubDir = ZetGlobalValues.DataSubDir;
constinit inline std::string& WebRootSubDir = ZetGlobalValues.WebRootSubDir;
constinit inline std::string& WebImagesSubDir = ZetGlobalValues.WebImagesSubDir;
constinit inline std::string& WebScriptsSubDir = ZetGlobalValues.WebScriptsSubDir;
constinit inline std::string& WebStylesSubDir = ZetGlobalValues.WebStylesSubDir;
constinit inline std::string& LogsSubDir = ZetGlobalValues.LogsSubDir;
constinit inline std::string& SensorLogsSubDir = ZetGlobalValues.SensorLogsSubDir;
constinit inline std::string& WebServerLogsSubDir = ZetGlobalValues.WebServerLogsSubDir;
constinit inline std::string& DatabaseSubDir = ZetGlobalValues.DatabaseSubDir;
constinit inline std::string& HistoryDataSubDir = ZetGlobalValues.HistoryDataSubDir;
constinit inline std::string& LookupsSubDir = ZetGlobalValues.LookupsSubDir;
constinit inline std::string& CustomSubDir = ZetGlobalValues.CustomSubDir;
constinit inline std::string& ReportsSubDir = ZetGlobalValues.ReportsSubDir;
constinit inline std::string& ReportPdfSubDir = ZetGlobalValues.ReportPdfSubDir;
constinit inline std::string& LibrariesSubDir = ZetGlobalValues.LibrariesSubDir;
constinit inline std::string& BackupSubDir = ZetGlobalValues.BackupSubDir;
constinit inline std::string& ScreenshotsSubDir = ZetGlobalValues.ScreenshotsSubDir;
constinit inline std::string& CustomSensorsSubDir = ZetGlobalValues.CustomSensorsSubDir;
constinit inline std::string& CustomExeSubDir = ZetGlobalValues.CustomExeSubDir;
constinit inline std::string& CustomScriptsSubDir = ZetGlobalValues.CustomScriptsSubDir;
constinit inline std::string& NotificationsSubDir = ZetGlobalValues.NotificationsSubDir;
constinit inline std::string& NotificationSoundsSubDir = ZetGlobalValues.NotificationSoundsSubDir;
constinit inline std::string& NotificationExeSubDir = ZetGlobalValues.NotificationExeSubDir;
constinit inline std::string& LanguagesSubDir = ZetGlobalValues.LanguagesSubDir;
constinit inline std::string& DownloadSubDir = ZetGlobalValues.DownloadSubDir;
constinit inline std::string& MailTemplatesSubDir = ZetGlobalValues.MailTemplatesSubDir;
constinit inline std::string& InstallersSubDir = ZetGlobalValues.InstallersSubDir;
constinit inline std::string& SupportDataSubDir = ZetGlobalValues.SupportDataSubDir;
constinit inline std::string& CacheSubDir = ZetGlobalValues.CacheSubDir;
constinit inline std::string& MapTilesSubDir = ZetGlobalValues.MapTilesSubDir;
constinit inline std::string& ChartCacheSubDir = ZetGlobalValues.ChartCacheSubDir;
constinit inline TDateTime& StartTimeUTC = ZetGlobalValues.StartTimeUTC;
constinit inline std::string& VersionText = ZetGlobalValues.VersionText;
constinit inline std::string& FullVersionText = ZetGlobalValues.FullVersionText;
constinit inline std::uint32_t& FileVersionMS = ZetGlobalValues.FileVersionMS;
constinit inline std::uint32_t& FileVersionLS = ZetGlobalValues.FileVersionLS;
constinit inline std::string& LogsPath = ZetGlobalValues.LogsPath;
constinit inline std::string& DatabasePath = ZetGlobalValues.DatabasePath;
constinit inline std::string& ScreenshotsPath = ZetGlobalValues.ScreenshotsPath;
constinit inline std::string& WebRootPath = ZetGlobalValues.WebRootPath;
constinit inline std::string& LookupsPath = ZetGlobalValues.LookupsPath;
constinit inline std::string& LibrariesPath = ZetGlobalValues.LibrariesPath;
constinit inline std::string& LanguagesPath = ZetGlobalValues.LanguagesPath;
constinit inline std::string& CustomSensorsPath = ZetGlobalValues.CustomSensorsPath;
constinit inline std::string& NotificationsPath = ZetGlobalValues.NotificationsPath;
constinit inline std::string& DownloadPath = ZetGlobalValues.DownloadPath;
constinit inline std::string& WebImagesPath = ZetGlobalValues.WebImagesPath;
constinit inline std::string& MailTemplatesPath = ZetGlobalValues.MailTemplatesPath;
constinit inline std::string& CustomExePath = ZetGlobalValues.CustomExePath;
constinit inline std::string& CustomScriptsPath = ZetGlobalValues.CustomScriptsPath;
constinit inline std::string& NotificationSoundsPath = ZetGlobalValues.NotificationSoundsPath;
constinit inline std::string& CustomLookupsPath = ZetGlobalValues.CustomLookupsPath;
constinit inline std::string& ConfigFileName = ZetGlobalValues.ConfigFileName;
constinit inline std::string& TempFolder = ZetGlobalValues.TempFolder;
constinit inline bool& LibrariesPresent = ZetGlobalValues.LibrariesPresent;
constinit inline std::string& CopyrightYear = ZetGlobalValues.CopyrightYear;

/// One row of DateTimeFormats.
struct TZetDateTimeFormats {
  const char* dfmt;
  const char* tfmt;
  char dsep;
  char tsep;
};
extern const std::array<TZetDateTimeFormats, 5> DateTimeFormats;
extern const TFormatSettings FixedFormatSettings;
extern const std::array<const char*, 5> BrowserExeNames;
extern const std::array<const char*, 2> BoolTexts;
extern const char* const ZeroVersionText;

/// "\software\Nox\Veltrix\": the product's registry key path, a name only (nothing opens it).
extern std::string RegistryRoot;

/// The product's library files: this extension, letter case ignored.
inline constexpr const char* kLibraryFileExtension = ".so";
/// The machine-wide application data folder of Linux: the state folder of installed programs.
inline constexpr const char* kCommonAppDataFolder = "/var/lib";
/// The system's locale setting, read for SystemFormatSettings.
inline constexpr const char* kSystemLocaleConfig = "/etc/default/locale";

/// MS and LS of the version note in the file (see ReadElfVersionNote); both 0 without one.
void GetFileVersionNumbers(const std::string& fileName, std::uint32_t& ms, std::uint32_t& ls);
/// The file's version as four dotted numbers, "0.0.0.0" without a version note.
std::string GetFileVersionText(const std::string& fileName);
/// A separator outside U+0020..U+007F becomes " " (thousands) or "." (decimal); nothing else changes.
void SanitizeFormatSettings(TFormatSettings& settings);
/// Sets the sixteen derived paths from ExeFolder, DataFolder and the folder names, then
/// ConfigFileName and TempFolder.
void SetDerivedPaths();
/// The system's folder for temporary files (TMPDIR, else /tmp) as its real path ending in "/";
/// empty when it does not exist.
std::string GetTempFolder();

/// "test." and the local time of day in thousandths of a minute (0 at midnight, 720000 at noon).
std::string TestVersionText(TDateTime localNow);
/// The local date and time now.
TDateTime NowLocal();
/// True when folder holds a file or folder whose name ends in kLibraryFileExtension, case ignored.
bool FolderHoldsLibraries(const std::string& folder);
/// The running executable's path (/proc/self/exe). Throws std::runtime_error when it cannot be read.
std::string RunningExecutablePath();

/// The globals' start-up step for the executable at exePath; a std::exception becomes a
/// std::runtime_error "Init Globals: " + its message.
void InitZetGlobals(const std::string& exePath);
/// The globals' start-up step for the running executable.
void InitZetGlobals();
/// Puts every global back to its before-start value (texts empty, numbers 0, LibrariesPresent
/// false, no GlobalsLock), in one assignment of ZetGlobalValues.
void FinalizeZetGlobals();

/// Start-up and shutdown steps of the registry-root unit, which runs just before ZetGlobals.
void InitRegistryRoot();
void FinalizeRegistryRoot();

}  // namespace dravik
