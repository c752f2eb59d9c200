#include "app/Startup.h"

#include <cstddef>
#include <exception>
#include <iterator>

#include "environment/NoxHTML.h"
#include "environment/NoxTimezone.h"
#include "environment/NoxTranslation.h"
#include "environment/ZetGlobals.h"
#include "flowfields/ZetFlow.h"
#include "nettypes/FieldResolver.h"

namespace dravik {

namespace {

struct StartupStep {
  const char* unit;
  void (*start)();
  void (*stop)();
};

// The start-up chain, in order. Shutdown runs the same list backwards. Then main creates
// PacketLock and the window.
const StartupStep kSteps[] = {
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
