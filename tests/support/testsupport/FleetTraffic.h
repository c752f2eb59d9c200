#pragma once

// Traffic of several exporters at once for the fleet tests: each sender sends the datagrams of its
// own generator profile, the senders in turn.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "environment/DateTime.h"
#include "sflowgen/Profiles.h"

namespace dravik::test {

/// One datagram of the traffic, with the sender, arrival time and packet number it comes with.
struct SentDatagram {
  std::vector<std::uint8_t> payload;
  std::string sender;
  TDateTime time = 0;
  std::uint64_t packet = 0;  // counted from 1
};

/// `perSender` datagrams from each {profile, sender address} pair, interleaved one of each in turn;
/// the first arrives at `first`, each next one `stepMs` milliseconds later. Throws for an unknown
/// profile.
inline std::vector<SentDatagram> InterleavedTraffic(
    const std::vector<std::pair<std::string, std::string>>& senders, int perSender, TDateTime first = 46000,
    double stepMs = 86.4) {
  std::vector<sflowgen::ProfileGenerator> generators;
  for (const auto& sender : senders) {
    const sflowgen::Profile* p = sflowgen::FindProfile(sender.first);
    if (p == nullptr) throw std::invalid_argument("no traffic profile " + sender.first);
    generators.emplace_back(*p, perSender);
  }
  std::vector<SentDatagram> all;
  for (int i = 0; i < perSender; ++i)
    for (std::size_t s = 0; s < senders.size(); ++s) {
      const double ms = static_cast<double>(all.size()) * stepMs;
      all.push_back({generators[s].Next().payload, senders[s].second,
                     first + ms / static_cast<double>(kMillisecondsPerDay), all.size() + 1});
    }
  return all;
}

}  // namespace dravik::test
