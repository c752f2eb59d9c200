// Memory of a fleet run per exporter: feeds the fleet run N exporters' datagrams (each exporter one
// of the send profiles, round-robin) in rounds, as listen --by-exporter would over a long run, and
// prints the resident memory after each round and its growth per exporter.
//
//   bench_fleet_memory [--exporters N] [--rounds R] [--per-round D] [--seconds-per-round S]
//                      [--files-per-exporter 1]
//
// Each round hands every exporter D datagrams (interleaved, as a collector receives them) over S
// seconds of check time and then fills the fleet report, as the live display does every interval. The growth
// between the first and the last round shows whether memory is flat once every bounded list is full.
// --files-per-exporter 1 keeps each exporter's whole flow list, as a run that writes files per
// exporter does.

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "collect/OutputFiles.h"
#include "fleet/FleetRun.h"
#include "sflowgen/Profiles.h"

namespace {

double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double HeapMiB() { return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0); }

}  // namespace

int main(int argc, char** argv) {
  std::size_t exporters = 1000, rounds = 12, perRound = 1000, secondsPerRound = 60, filesPerExporter = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::size_t value = std::strtoull(argv[i + 1], nullptr, 10);
    if (option == "--exporters")
      exporters = value;
    else if (option == "--rounds")
      rounds = value;
    else if (option == "--per-round")
      perRound = value;
    else if (option == "--seconds-per-round")
      secondsPerRound = value;
    else if (option == "--files-per-exporter")
      filesPerExporter = value;
    else {
      std::fprintf(stderr,
                   "usage: bench_fleet_memory [--exporters N] [--rounds R] [--per-round D] "
                   "[--seconds-per-round S] [--files-per-exporter 1]\n");
      return 2;
    }
  }
  const auto profiles = dravik::sflowgen::Profiles();
  std::vector<dravik::sflowgen::ProfileGenerator> generators;
  std::vector<std::string> addresses;
  // One generator per profile (each keeps a cycle of a thousand datagrams, which is not the fleet's
  // memory): the exporters of a profile take its datagrams in turn, ascending with gaps.
  generators.reserve(profiles.size());
  for (const auto& profile : profiles) generators.emplace_back(profile, rounds * perRound * exporters);
  for (std::size_t e = 0; e < exporters; ++e) {
    addresses.push_back("127." + std::to_string(e >> 16 & 255) + "." + std::to_string(e >> 8 & 255) + "." +
                        std::to_string(e & 255));
  }
  dravik::sflowgen::Outgoing warm;
  for (auto& g : generators)
    for (std::uint64_t i = 0; i < dravik::sflowgen::ProfileGenerator::kRingDatagrams; ++i) g.Next(warm);
  const double before = ResidentMiB(), heapBefore = HeapMiB();
  dravik::TFleetRun::Options options;
  options.Formatter = dravik::FixedTimeFormatter();
  if (filesPerExporter != 0) options.FlowLinesPerExporter = dravik::kMaxFlowLines;
  dravik::TFleetRun fleet(options);
  dravik::sflowgen::Outgoing out;
  double time = 46000;
  std::printf("exporters %zu, %zu datagrams each per round\n", exporters, perRound);
  std::printf("round  resident MiB  heap MiB  resident KiB/exporter  heap KiB/exporter\n");
  double firstRound = 0;
  for (std::size_t r = 1; r <= rounds; ++r) {
    for (std::size_t d = 0; d < perRound; ++d) {
      for (std::size_t e = 0; e < exporters; ++e) {
        generators[e % generators.size()].Next(out);
        time += static_cast<double>(secondsPerRound) / 86400 / static_cast<double>(perRound * exporters);
        fleet.CheckAt(time, 0, out.payload.data(), out.payload.size(), addresses[e]);
      }
    }
    fleet.Report();
    const double resident = ResidentMiB() - before, heap = HeapMiB() - heapBefore;
    if (r == 1) firstRound = resident;
    std::printf("%5zu  %12.1f  %8.1f  %21.1f  %17.1f\n", r, resident, heap,
                resident * 1024 / static_cast<double>(exporters),
                heap * 1024 / static_cast<double>(exporters));
  }
  std::printf("growth after the first round: %.1f MiB\n", ResidentMiB() - before - firstRound);
  return 0;
}
