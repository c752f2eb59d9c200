// The bounds of a fleet run: a flood of spoofed senders costs a bounded amount of memory, however
// many distinct addresses it brings.

#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "fleet/FleetRun.h"
#include "sflowgen/Profiles.h"

namespace dravik::test {
namespace {

std::size_t HeapBytes() { return mallinfo2().uordblks; }

std::string Address(std::size_t n) {
  return "10." + std::to_string(n >> 16 & 255) + "." + std::to_string(n >> 8 & 255) + "." +
         std::to_string(n & 255);
}

// Generous beside the measured figure (about 49 KiB an exporter once its lists are full; README,
// "Memory per exporter"): the test is there to catch a structure that grows with the traffic.
constexpr std::size_t kBytesPerExporterBound = 160 * 1024;

TEST(FleetBounds, ASpoofedSenderFloodStaysWithinTheBoundOfExportersAndOtherSenders) {
  if (HeapBytes() == 0) GTEST_SKIP() << "this allocator reports no heap figures (mallinfo2)";
  constexpr std::size_t kExporters = 512;
  TFleetRun::Options options;
  options.Formatter = FixedTimeFormatter();
  options.MaxExporters = kExporters;
  const std::size_t before = HeapBytes();
  TFleetRun fleet(options);

  // Every exporter judged gets enough datagrams to fill its bounded lists, from the profile that
  // writes the most flow lines.
  sflowgen::ProfileGenerator generator(*sflowgen::FindProfile("compatible"), 0);
  sflowgen::Outgoing out;
  TDateTime time = 46000;
  for (int round = 0; round < 40; ++round) {
    for (std::size_t e = 0; e < kExporters; ++e) {
      generator.Next(out);
      time += 1e-9;
      fleet.CheckAt(time, 0, out.payload.data(), out.payload.size(), Address(e));
    }
  }
  fleet.Report();
  const std::size_t judged = HeapBytes() - before;
  EXPECT_LT(judged, kExporters * kBytesPerExporterBound) << judged / kExporters << " bytes an exporter";

  // Then the flood: tens of thousands of senders beyond the bound, one datagram each, are counted.
  auto flood = [&](std::size_t from, std::size_t count) {
    for (std::size_t n = from; n < from + count; ++n) {
      generator.Next(out);
      fleet.CheckAt(time, 0, out.payload.data(), out.payload.size(), Address(n));
    }
  };
  flood(kExporters, kMaxCountedOtherExporters);
  const std::size_t counted = HeapBytes() - before;
  const TFleetReport* report = &fleet.Report();
  EXPECT_EQ(report->Exporters.size(), kExporters);
  EXPECT_EQ(report->OtherExporters, kMaxCountedOtherExporters);
  EXPECT_FALSE(report->OtherExportersAtLeast);
  EXPECT_EQ(report->OtherExportersDatagrams, kMaxCountedOtherExporters);
  // A counted address costs its text in a hash set, about 100 bytes.
  EXPECT_LT(counted - judged, kMaxCountedOtherExporters * 160);

  // Past the count's own bound, more senders cost nothing.
  flood(kExporters + kMaxCountedOtherExporters, 50000);
  report = &fleet.Report();
  EXPECT_TRUE(report->OtherExportersAtLeast);
  EXPECT_EQ(report->OtherExportersDatagrams, kMaxCountedOtherExporters + 50000);
  EXPECT_LT(HeapBytes() - before, counted + 256 * 1024);
}

}  // namespace
}  // namespace dravik::test
