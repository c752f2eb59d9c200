/*
 * Fills one shared record of process-wide values at start-up (folders, version texts, locale
 * formats, start time) and puts it back at shutdown. Both InitZetGlobals overloads go through
 * StartGlobalsWrapped into StartGlobals, which finds the executable's folder, assigns the folder
 * names, reads the version and then joins folders and names into full paths. The helpers below it
 * do the file, environment and clock work. Writes to the record take no lock, so start-up must
 * finish before other threads read these values. The constant tables and RegistryRoot live outside
 * the record, so its reset leaves them alone.
 */
#include "environment/ZetGlobals.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "environment/ElfVersionNote.h"
#include "environment/NoxTimezone.h"

namespace dravik {

// The header's references are bound to the members of this object, so it can be overwritten by
// assignment but must stay the one instance.
TZetGlobalValues ZetGlobalValues;

// Row 0 has empty patterns but still carries separators. After it, rows 1 and 2 put the day first
// and rows 3 and 4 the month, each pair without and then with AM/PM.
const std::array<TZetDateTimeFormats, 5> DateTimeFormats = {{
    {"", "", '.', ':'},
    {"dd/mm/yyyy", "hh:mm:ss", '.', ':'},
    {"dd/mm/yyyy", "hh:mm:ss AM/PM", '.', ':'},
    {"mm/dd/yyyy", "hh:mm:ss", '/', ':'},
    {"mm/dd/yyyy", "hh:mm:ss AM/PM", '/', ':'},
}};

// Independent of the system locale, unlike SystemFormatSettings. The lambda lets a const object be
// filled field by field.
const TFormatSettings FixedFormatSettings = [] {
  TFormatSettings fs;
  fs.CurrencyString = "$";
  fs.CurrencyFormat = 0;
  fs.CurrencyDecimals = 2;
  fs.DateSeparator = U'-';
  fs.TimeSeparator = U':';
  fs.ListSeparator = U',';
  fs.ShortDateFormat = "dd-mm-yyyy";
  fs.LongDateFormat = "dd-mm-yyyy";
  fs.ShortTimeFormat = "nn:ss";
  fs.LongTimeFormat = "nn:ss";
  fs.ThousandSeparator = U'\0';  // no digit grouping
  fs.DecimalSeparator = U'.';
  fs.TwoDigitYearCenturyWindow = 50;
  fs.NegCurrFormat = 0;
  return fs;
}();

const std::array<const char*, 5> BrowserExeNames = {"", "IEXPLORE.EXE", "FIREFOX.EXE", "CHROME.EXE",
                                                    "SAFARI.EXE"};
const std::array<const char*, 2> BoolTexts = {"False", "True"};
const char* const ZeroVersionText = "0.0.0.0";

std::string RegistryRoot;

namespace {

namespace fs = std::filesystem;

// An empty folder becomes "/", and a folder already ending in "/" is returned unchanged.
std::string WithTrailingSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// Folds only the ASCII letters A-Z, so the result does not depend on the locale. "libA.SO" matches
// ".so", and so does a file named just ".so".
bool EndsWithIgnoringCase(const std::string& name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char a = name[name.size() - suffix.size() + i];
    char b = suffix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// These are fragments joined by plain concatenation, so the trailing "/" is what separates one
// level from the next. Equal texts such as the two "exe/" names belong under different parents.
void AssignFolderNames() {
  DataSubDir = "data/";
  WebRootSubDir = "webroot/";
  WebImagesSubDir = "images/";
  WebScriptsSubDir = "scripts/";
  WebStylesSubDir = "styles/";
  LogsSubDir = "Logs/";
  SensorLogsSubDir = "Sensors/";
  WebServerLogsSubDir = "Web Server/";
  DatabaseSubDir = "Monitoring Database/";
  HistoryDataSubDir = "History Data/";
  LookupsSubDir = "lookups/";
  CustomSubDir = "custom/";
  ReportsSubDir = "Reports/";
  ReportPdfSubDir = "PDF/";
  LibrariesSubDir = "libraries/";
  BackupSubDir = "Configuration Backups/";
  ScreenshotsSubDir = "Screenshots/";
  CustomSensorsSubDir = "Custom Sensors/";
  CustomExeSubDir = "exe/";
  CustomScriptsSubDir = "scripts/";
  NotificationsSubDir = "notifications/";
  NotificationSoundsSubDir = "sounds/";
  NotificationExeSubDir = "exe/";
  LanguagesSubDir = "languages/";
  DownloadSubDir = "download";
  MailTemplatesSubDir = "mailtemplates/";
  InstallersSubDir = "installers/";
  SupportDataSubDir = "Support Data/";
  CacheSubDir = "Cache/";
  MapTilesSubDir = "maptiles/";
  ChartCacheSubDir = "charts/";
}

// The order is the product's own. Where it matters: a failing step skips every later one, so what
// is set before the executable's path is read (name, formats, lock, data folder) is what a failed
// start leaves behind; FullVersionText needs ProductName and VersionText; the derived paths and the
// library check need both folders and the folder names.
void StartGlobals(const std::string* givenExePath) {
  ProductName = "Veltrix";
  CopyrightYear = "2013";

  SystemFormatSettings = LocaleFormatSettings(ReadSystemLocaleNames(kSystemLocaleConfig));
  SanitizeFormatSettings(SystemFormatSettings);
  SystemFormatSettingsCopy = SystemFormatSettings;  // the copy is of the sanitised record

  GlobalsLock = std::make_unique<std::mutex>();

  // Gives "/var/lib/Nox/Veltrix/". The folder is neither created nor checked here.
  DataFolder = WithTrailingSlash(kCommonAppDataFolder) + "Nox/Veltrix/";

  std::string exePath = givenExePath != nullptr ? *givenExePath : RunningExecutablePath();
  if (exePath.empty() || exePath.front() != '/') {
    throw std::runtime_error("the executable's path \"" + exePath + "\" is not an absolute path");
  }
  // Keeps the last "/", so "/opt/app/server" gives "/opt/app/". The check above guarantees that
  // rfind finds one.
  ExeFolder = exePath.substr(0, exePath.rfind('/') + 1);

  AssignFolderNames();

  StartTimeUTC = NowUTC();

  VersionText = GetFileVersionText(exePath);
  // A missing version note and a note holding four zeros both lead here. FileVersionMS and
  // FileVersionLS still stay 0, so only the text shows the substitute, for example "test.720000"
  // for a start at noon.
  if (VersionText == ZeroVersionText) VersionText = TestVersionText(NowLocal());
  FullVersionText = ProductName + " " + VersionText + " [" + "Development" + "]";
  GetFileVersionNumbers(exePath, FileVersionMS, FileVersionLS);

  SetDerivedPaths();

  LibrariesPresent = FolderHoldsLibraries(ExeFolder + LibrariesSubDir);
}

// Only exceptions derived from std::exception get the prefix; their original type is lost and only
// the message remains. Values set before the failure are not rolled back.
void StartGlobalsWrapped(const std::string* exePath) {
  try {
    StartGlobals(exePath);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Init Globals: ") + e.what());
  }
}

}  // namespace

// The outputs are zeroed first, so a file without a note cannot leave the caller's old numbers in
// place.
void GetFileVersionNumbers(const std::string& fileName, std::uint32_t& ms, std::uint32_t& ls) {
  ms = 0;
  ls = 0;
  if (auto version = ReadElfVersionNote(fileName)) {
    ms = version->MS;
    ls = version->LS;
  }
}

std::string GetFileVersionText(const std::string& fileName) {
  std::uint32_t ms = 0;
  std::uint32_t ls = 0;
  GetFileVersionNumbers(fileName, ms, ls);
  return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." + std::to_string(ls >> 16) + "." +
         std::to_string(ls & 0xFFFF);
}

// A thousands separator of U+0000 also falls outside the range, so a locale without digit grouping
// ends up with a space. A no-break space (U+00A0) becomes an ordinary one.
void SanitizeFormatSettings(TFormatSettings& settings) {
  auto acceptable = [](char32_t c) { return c >= 0x20 && c <= 0x7F; };
  if (!acceptable(settings.ThousandSeparator)) settings.ThousandSeparator = U' ';
  if (!acceptable(settings.DecimalSeparator)) settings.DecimalSeparator = U'.';
}

// Only concatenates what is set at the time of the call, so a later change to a folder or folder
// name needs another call. CustomLookupsPath builds on LookupsPath and must come after it.
void SetDerivedPaths() {
  LogsPath = DataFolder + LogsSubDir;
  DatabasePath = DataFolder + DatabaseSubDir;
  ScreenshotsPath = DataFolder + ScreenshotsSubDir;
  WebRootPath = ExeFolder + WebRootSubDir;
  LookupsPath = ExeFolder + LookupsSubDir;
  LibrariesPath = ExeFolder + LibrariesSubDir;
  LanguagesPath = ExeFolder + LanguagesSubDir;
  CustomSensorsPath = ExeFolder + CustomSensorsSubDir;
  NotificationsPath = ExeFolder + NotificationsSubDir;
  DownloadPath = ExeFolder + DownloadSubDir;
  WebImagesPath = ExeFolder + WebRootSubDir + WebImagesSubDir;
  MailTemplatesPath = ExeFolder + WebRootSubDir + MailTemplatesSubDir;
  CustomExePath = ExeFolder + CustomSensorsSubDir + CustomExeSubDir;
  CustomScriptsPath = ExeFolder + CustomSensorsSubDir + CustomScriptsSubDir;
  NotificationSoundsPath = ExeFolder + NotificationsSubDir + NotificationSoundsSubDir;
  CustomLookupsPath = LookupsPath + CustomSubDir;
  ConfigFileName = "Veltrix Configuration.dat";
  TempFolder = GetTempFolder();
}

// A TMPDIR that cannot be resolved gives an empty result, with no second try at /tmp. An empty
// TMPDIR counts as unset.
std::string GetTempFolder() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string folder = (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
  char resolved[PATH_MAX];
  if (::realpath(folder.c_str(), resolved) == nullptr) return {};
  return WithTrailingSlash(resolved);
}

// The whole part of the value is the day and the fraction is the time: 6:00 is 0.25, giving 0.25 *
// 1440 * 1000 = 360000. Rounding lets the last 30 ms of a day reach 1440000.
std::string TestVersionText(TDateTime localNow) {
  double dayFraction = localNow - std::floor(localNow);
  return "test." + std::to_string(std::llround(dayFraction * 24 * 60 * 1000));
}

TDateTime NowLocal() {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  // tm_gmtoff is the number of seconds east of UTC at this moment, daylight saving time included.
  // Adding it shifts the count to local clock time, by 3600 seconds at UTC+1, and ms % 1000
  // restores the milliseconds dropped above.
  return UnixMsToDateTime((static_cast<std::int64_t>(seconds) + local.tm_gmtoff) * 1000 + ms % 1000);
}

// The error_code overloads keep a missing or unreadable folder from throwing; it simply gives
// false, as does an error midway. Subfolders are not searched.
bool FolderHoldsLibraries(const std::string& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (EndsWithIgnoringCase(it->path().filename().string(), kLibraryFileExtension)) return true;
  }
  return false;
}

std::string RunningExecutablePath() {
  std::vector<char> buffer(PATH_MAX + 1);
  ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length < 0) {
    throw std::runtime_error(
        std::string("the running executable's path cannot be read from /proc/self/exe: ") +
        std::strerror(errno));
  }
  // readlink cuts a long path silently, so a completely filled buffer is treated as truncated.
  if (static_cast<std::size_t>(length) >= buffer.size()) {
    throw std::runtime_error("the running executable's path is longer than the system allows");
  }
  // readlink writes no terminating null, so the length has to be passed explicitly.
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

void InitZetGlobals(const std::string& exePath) { StartGlobalsWrapped(&exePath); }

void InitZetGlobals() { StartGlobalsWrapped(nullptr); }

// Assigning into the existing object keeps the header's references valid. It also destroys the
// mutex, so no thread may hold or wait for GlobalsLock at this point.
void FinalizeZetGlobals() {
  // One statement for every value, the lock included: nothing written at start-up survives.
  ZetGlobalValues = TZetGlobalValues();
}

void InitRegistryRoot() { RegistryRoot = "\\software\\Nox\\Veltrix\\"; }

void FinalizeRegistryRoot() { RegistryRoot.clear(); }

}  // namespace dravik
