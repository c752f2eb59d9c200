#pragma once

namespace dravik {

/// Starts the shared units in their fixed order: time zones, HTML table, translation, the two
/// number-range resolvers, registry root and globals, flow field catalogue. A failing step throws
/// std::runtime_error with the unit's own message prefix, after the steps already started were
/// shut down again.
void RunStartup();

/// Shuts the units down in the reverse order of RunStartup.
void RunShutdown();

}  // namespace dravik
