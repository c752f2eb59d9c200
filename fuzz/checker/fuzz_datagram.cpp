// Fuzz entry: one datagram through a fresh checker (ProcessPacket on any bytes up to the 8192 that
// live reception accepts). The invariants are those of CheckerInvariants.h.

#include <cstdint>

#include "checker/sfdecode.h"
#include "common/CheckerInvariants.h"
#include "environment/DateTime.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return -1;  // never delivered by reception; keeps the corpus to real sizes
  dravik::TSFlowThread checker([] { return dravik::UnixMsToDateTime(1768471200000); },
                               dravik::FixedTimeFormatter());
  dravik::fuzz::CheckDatagram(checker, data, size, "192.0.2.10");
  return 0;
}
