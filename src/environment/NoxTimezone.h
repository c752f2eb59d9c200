#pragma once

#include "environment/DateTime.h"

namespace dravik {

/// The system clock in UTC as a date-time, millisecond resolution. Keeps no state; any thread.
TDateTime NowUTC();

}  // namespace dravik
