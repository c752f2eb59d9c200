#pragma once

#include <string>
#include <vector>

namespace dravik {

/// The machine's IPv4 interface addresses as dotted decimal text: addresses of interfaces that are
/// up, those of non-loopback interfaces first, each group in interface order, without repeats. The
/// host name is not used, since it often resolves only to a loopback alias that no exporter on the
/// network can reach. Throws std::system_error when the interfaces cannot be listed.
std::vector<std::string> LocalIPv4Addresses();

}  // namespace dravik
