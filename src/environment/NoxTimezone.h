#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "environment/DateTime.h"
#include "environment/TimeZoneRules.h"

namespace dravik {

/// The system clock in UTC as a date-time, millisecond resolution. Keeps no state; any thread.
TDateTime NowUTC();

/// One time zone: its display name ("(UTC+01:00) Europe/Berlin"), its English name (the zone's
/// name in the tz database, "Europe/Berlin") and its current rules.
struct TTimeZoneEntry {
  std::string DisplayName;
  std::string EnglishName;
  TTimeZoneInformation TimeZoneInformation;
};

/// The zones of the system's tz database, read when the list is created: every compiled zone file
/// below the folder (the "posix" and "right" copies and the "posixrules" and "localtime" links
/// left out), ordered by name. The list owns its entries.
class TTimeZoneList {
 public:
  /// Reads the zones below tzdir. Throws std::runtime_error when tzdir is not a readable folder.
  explicit TTimeZoneList(const std::string& tzdir);

  std::size_t Count() const { return m_entries.size(); }
  TTimeZoneEntry& Item(std::size_t index) { return *m_entries.at(index); }
  const TTimeZoneEntry& Item(std::size_t index) const { return *m_entries.at(index); }

 private:
  std::vector<std::unique_ptr<TTimeZoneEntry>> m_entries;
};

/// Every registered zone; null outside the time of the catalogue.
extern std::unique_ptr<TTimeZoneList> SystemTimeZones;
/// Display and English names of all zones in catalogue order (largest Bias first); index i of both
/// names the same zone.
extern std::vector<std::string> TimeZoneDisplayNames;
extern std::vector<std::string> TimeZoneEnglishNames;
/// The zone matching the computer's current settings (TZ, else /etc/localtime), or a stand-alone
/// "LocalTime" entry holding them. Must not be used after FreeTimeZoneCatalogue.
extern const TTimeZoneEntry* LocalTimeZone;

/// Builds the catalogue from the tz database in TimeZoneDatabaseFolder(): all daylight names are
/// emptied in memory, the zones sorted by Bias (largest first), and LocalTimeZone chosen as the last
/// zone with the same rules and names as the current settings, else the last with the same rules,
/// else a stand-alone entry "LocalTime" / "Local Time". Throws when the folder cannot be read.
void BuildTimeZoneCatalogue();
/// Frees the name lists and SystemTimeZones with its entries.
void FreeTimeZoneCatalogue();

/// The unit's start-up step: BuildTimeZoneCatalogue, a std::exception turned into a
/// std::runtime_error "init NoxTimezone: " + its message.
void InitNoxTimezone();
/// The unit's shutdown step.
void FinalizeNoxTimezone();

}  // namespace dravik
