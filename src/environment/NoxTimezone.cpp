#include "environment/NoxTimezone.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace dravik {

std::unique_ptr<TTimeZoneList> SystemTimeZones;
std::vector<std::string> TimeZoneDisplayNames;
std::vector<std::string> TimeZoneEnglishNames;
const TTimeZoneEntry* LocalTimeZone = nullptr;

namespace {

namespace fs = std::filesystem;

// The entry made for current settings that match no registered zone; in neither name list.
std::unique_ptr<TTimeZoneEntry> g_standAloneLocal;

bool IsLeftOut(const fs::path& below) {
  std::string first = below.begin()->string();
  // Copies of the whole database (plain and with leap seconds) and links that are not zone names.
  return first == "posix" || first == "right" || below == "posixrules" || below == "localtime";
}

}  // namespace

TDateTime NowUTC() {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return UnixMsToDateTime(ms);
}

TTimeZoneList::TTimeZoneList(const std::string& tzdir) {
  std::error_code ec;
  fs::directory_iterator probe(tzdir, ec);
  if (ec) {
    throw std::runtime_error("the time-zone database folder \"" + tzdir +
                             "\" cannot be read: " + ec.message() +
                             " (set TZDIR to the folder of the tz database, normally /usr/share/zoneinfo "
                             "from the package tzdata)");
  }
  std::vector<std::string> names;
  auto options = fs::directory_options::skip_permission_denied;
  for (fs::recursive_directory_iterator it(tzdir, options, ec), end; !ec && it != end; it.increment(ec)) {
    fs::path below = it->path().lexically_relative(tzdir);
    if (IsLeftOut(below)) {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code typeError;
    if (it->is_regular_file(typeError)) names.push_back(below.generic_string());
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    auto zone = ReadZoneFile(tzdir + "/" + name);
    if (!zone) continue;  // tables and lists that live beside the zones
    auto entry = std::make_unique<TTimeZoneEntry>();
    entry->EnglishName = name;
    entry->TimeZoneInformation = zone->info;
    // The zone's name stands where the system keeps a zone's standard name, so that the current
    // settings, read the same way, find their own entry.
    SetTimeZoneName(entry->TimeZoneInformation.StandardName, name);
    entry->DisplayName = TimeZoneDisplayName(entry->TimeZoneInformation, name);
    m_entries.push_back(std::move(entry));
  }
}

void BuildTimeZoneCatalogue() {
  TimeZoneDisplayNames.clear();
  TimeZoneEnglishNames.clear();
  LocalTimeZone = nullptr;
  g_standAloneLocal.reset();
  std::string tzdir = TimeZoneDatabaseFolder();
  SystemTimeZones = std::make_unique<TTimeZoneList>(tzdir);

  TTimeZoneInformation local =
      ReadLocalTimeZoneInformation(std::getenv("TZ"), "/etc/localtime", tzdir, NowUTC());
  SetTimeZoneName(local.DaylightName, "");

  // The daylight names are emptied in memory only; nothing is written back to the database.
  std::vector<TTimeZoneEntry*> sorted;
  sorted.reserve(SystemTimeZones->Count());
  for (std::size_t i = 0; i < SystemTimeZones->Count(); ++i) {
    TTimeZoneEntry& entry = SystemTimeZones->Item(i);
    SetTimeZoneName(entry.TimeZoneInformation.DaylightName, "");
    sorted.push_back(&entry);
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const TTimeZoneEntry* a, const TTimeZoneEntry* b) {
    return a->TimeZoneInformation.Bias > b->TimeZoneInformation.Bias;
  });

  // In both walks the last match wins.
  for (const TTimeZoneEntry* entry : sorted) {
    TimeZoneDisplayNames.push_back(entry->DisplayName);
    TimeZoneEnglishNames.push_back(entry->EnglishName);
    if (SameTimeZoneRulesAndNames(entry->TimeZoneInformation, local)) LocalTimeZone = entry;
  }
  if (LocalTimeZone == nullptr) {
    for (const TTimeZoneEntry* entry : sorted) {
      if (SameTimeZoneRules(entry->TimeZoneInformation, local)) LocalTimeZone = entry;
    }
  }
  if (LocalTimeZone == nullptr) {
    g_standAloneLocal = std::make_unique<TTimeZoneEntry>();
    g_standAloneLocal->EnglishName = "LocalTime";
    g_standAloneLocal->DisplayName = "Local Time";
    g_standAloneLocal->TimeZoneInformation = local;
    LocalTimeZone = g_standAloneLocal.get();
  }
}

void FreeTimeZoneCatalogue() {
  TimeZoneDisplayNames.clear();
  TimeZoneDisplayNames.shrink_to_fit();
  TimeZoneEnglishNames.clear();
  TimeZoneEnglishNames.shrink_to_fit();
  SystemTimeZones.reset();
  // The stand-alone entry goes with the catalogue: LocalTimeZone is not to be used afterwards.
  g_standAloneLocal.reset();
  LocalTimeZone = nullptr;
}

void InitNoxTimezone() {
  try {
    BuildTimeZoneCatalogue();
  } catch (const std::exception& e) {
    FreeTimeZoneCatalogue();
    throw std::runtime_error(std::string("init NoxTimezone: ") + e.what());
  }
}

void FinalizeNoxTimezone() { FreeTimeZoneCatalogue(); }

}  // namespace dravik
