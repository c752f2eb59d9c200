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

extern std::string ProductName;
extern TFormatSettings SystemFormatSettings;
extern TFormatSettings SystemFormatSettingsCopy;
/// Created for the product's modules; nothing in this program takes it.
extern std::unique_ptr<std::mutex> GlobalsLock;
extern std::string DataFolder;
extern std::string ExeFolder;

// The thirty-one folder names below ExeFolder or DataFolder.
extern std::string DataSubDir;
extern std::string WebRootSubDir;
extern std::string WebImagesSubDir;
extern std::string WebScriptsSubDir;
extern std::string WebStylesSubDir;
extern std::string LogsSubDir;
extern std::string SensorLogsSubDir;
extern std::string WebServerLogsSubDir;
extern std::string DatabaseSubDir;
extern std::string HistoryDataSubDir;
extern std::string LookupsSubDir;
extern std::string CustomSubDir;
extern std::string ReportsSubDir;
extern std::string ReportPdfSubDir;
extern std::string LibrariesSubDir;
extern std::string BackupSubDir;
extern std::string ScreenshotsSubDir;
extern std::string CustomSensorsSubDir;
extern std::string CustomExeSubDir;
extern std::string CustomScriptsSubDir;
extern std::string NotificationsSubDir;
extern std::string NotificationSoundsSubDir;
extern std::string NotificationExeSubDir;
extern std::string LanguagesSubDir;
extern std::string DownloadSubDir;  // the one name without a trailing "/"
extern std::string MailTemplatesSubDir;
extern std::string InstallersSubDir;
extern std::string SupportDataSubDir;
extern std::string CacheSubDir;
extern std::string MapTilesSubDir;
extern std::string ChartCacheSubDir;

extern TDateTime StartTimeUTC;
extern std::string VersionText;
extern std::string FullVersionText;
extern std::uint32_t FileVersionMS;
extern std::uint32_t FileVersionLS;

// The sixteen derived paths.
extern std::string LogsPath;                // DataFolder + LogsSubDir
extern std::string DatabasePath;            // DataFolder + DatabaseSubDir
extern std::string ScreenshotsPath;         // DataFolder + ScreenshotsSubDir
extern std::string WebRootPath;             // ExeFolder + WebRootSubDir
extern std::string LookupsPath;             // ExeFolder + LookupsSubDir
extern std::string LibrariesPath;           // ExeFolder + LibrariesSubDir
extern std::string LanguagesPath;           // ExeFolder + LanguagesSubDir
extern std::string CustomSensorsPath;       // ExeFolder + CustomSensorsSubDir
extern std::string NotificationsPath;       // ExeFolder + NotificationsSubDir
extern std::string DownloadPath;            // ExeFolder + DownloadSubDir, no trailing "/"
extern std::string WebImagesPath;           // ExeFolder + WebRootSubDir + WebImagesSubDir
extern std::string MailTemplatesPath;       // ExeFolder + WebRootSubDir + MailTemplatesSubDir
extern std::string CustomExePath;           // ExeFolder + CustomSensorsSubDir + CustomExeSubDir
extern std::string CustomScriptsPath;       // ExeFolder + CustomSensorsSubDir + CustomScriptsSubDir
extern std::string NotificationSoundsPath;  // ExeFolder + NotificationsSubDir + NotificationSoundsSubDir
extern std::string CustomLookupsPath;       // LookupsPath + CustomSubDir

/// "Veltrix Configuration.dat", a bare file name; never opened here.
extern std::string ConfigFileName;
extern std::string TempFolder;
extern bool LibrariesPresent;
extern std::string CopyrightYear;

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
/// Releases GlobalsLock and empties every text and format record.
void FinalizeZetGlobals();

/// Start-up and shutdown steps of the registry-root unit, which runs just before ZetGlobals.
void InitRegistryRoot();
void FinalizeRegistryRoot();

}  // namespace dravik
