#include "app/Startup.h"
#include "environment/NoxHTML.h"
#include "environment/NoxTimezone.h"
#include "environment/NoxTranslation.h"
#include "environment/ZetGlobals.h"
#include "flowfields/ZetFlow.h"
#include "nettypes/FieldResolver.h"

#include <cstddef>
#include <exception>
#include <iterator>

namespace dravik {

namespace {

struct StartupStep {
  const char* unit;
  void (*start)();
  void (*stop)();
};

// The start-up chain, in order. Shutdown runs the same list backwards.
// Each unit adds its entry here when it exists:
//   time-zone catalogue          (NoxTimezone)
//   HTML character table         (NoxHTML)
//   translation table            (NoxTranslation)
//   number-range resolvers       (NoxNetworkTypesV6)
//   registry root and globals    (ZetGlobals)
//   flow field catalogue         (ZetFlow)
const StartupStep kSteps[] = {
    {"none", [] {}, [] {}},
    {"NoxTimezone", InitNoxTimezone, FinalizeNoxTimezone},
    {"NoxHTML", BuildHtmlCharTable, [] {}},
    {"NoxTranslation", NoxTranslationStartup, NoxTranslationShutdown},
    {"NoxNetworkTypesV6", [] { InitNoxNetworkTypesV6(); }, DoneNoxNetworkTypesV6},
    {"RegistryRoot", InitRegistryRoot, FinalizeRegistryRoot},
    {"ZetGlobals", [] { InitZetGlobals(); }, FinalizeZetGlobals},
    {"ZetFlow", ZetFlowStartup, ZetFlowShutdown},
};

std::size_t g_started = 0;

}  // namespace

void RunStartup() {
  for (g_started = 0; g_started < std::size(kSteps); ++g_started) {
    try {
      kSteps[g_started].start();
    } catch (...) {
      RunShutdown();
      throw;
    }
  }
}

void RunShutdown() {
  while (g_started > 0) {
    --g_started;
    kSteps[g_started].stop();
  }
}

}  // namespace dravik
