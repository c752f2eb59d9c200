#include "environment/NoxTimezone.h"

#include <chrono>

namespace dravik {

TDateTime NowUTC() {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return UnixMsToDateTime(ms);
}

}  // namespace dravik
