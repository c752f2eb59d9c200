#include "window/LocalAddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace dravik {

std::vector<std::string> LocalIPv4Addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    throw std::system_error(errno, std::generic_category(), "The local network interfaces cannot be listed");
  }
  std::vector<std::string> outside;
  std::vector<std::string> loopback;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    if ((ifa->ifa_flags & IFF_UP) == 0) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
    auto& group = (ifa->ifa_flags & IFF_LOOPBACK) ? loopback : outside;
    if (std::find(outside.begin(), outside.end(), text) == outside.end() &&
        std::find(loopback.begin(), loopback.end(), text) == loopback.end()) {
      group.emplace_back(text);
    }
  }
  freeifaddrs(list);
  outside.insert(outside.end(), loopback.begin(), loopback.end());
  return outside;
}

}  // namespace dravik
