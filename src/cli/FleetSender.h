#pragma once

#include <cstring>

#include "fleet/FleetRun.h"
#include "reception/Decapsulate.h"

namespace dravik::cli {

/// The key by which a fleet finds a received datagram's exporter without the text of its address.
inline TSenderKey SenderKeyOf(const reception::SenderAddress& sender) {
  TSenderKey key;
  static_assert(sizeof key.bytes == sizeof sender.bytes);
  std::memcpy(key.bytes, sender.bytes, sizeof key.bytes);
  key.isV6 = sender.isV6;
  return key;
}

}  // namespace dravik::cli
