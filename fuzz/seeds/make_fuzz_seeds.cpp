// Writes the seed corpora of the fuzz targets into a folder: datagrams, datagram sequences and
// captures made with the test builders, plus the datagrams of every capture given on the command
// line (the shared captures). Usage: make_fuzz_seeds OUTDIR [CAPTURE...]

#include <pcap/dlt.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "reception/CaptureReader.h"
#include "reception/Decapsulate.h"
#include "sflowgen/SFlowBuilder.h"
#include "testsupport/CaptureBuilder.h"

namespace fs = std::filesystem;
using namespace dravik::test;

namespace {

// The single check after writing also catches a file that could not be opened, since writing to a
// failed stream leaves it failed. main does not catch the exception, so the run ends there.
void Write(const fs::path& file, const Bytes& bytes) {
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

/// One record of the sequence target's input: sender, clock step, length, bytes.
void AppendToSequence(Bytes& sequence, std::uint8_t sender, std::uint8_t step, const Bytes& datagram) {
  // The step takes the upper six bits, so it must stay within 0 to 63. Sender 1 with step 63 gives
  // 63 * 4 + 1 = 253, which ForEachSequencedDatagram splits back into 253 >> 2 = 63 and 253 & 3 =
  // 1.
  PutU8(sequence, static_cast<std::uint8_t>(step << 2 | (sender & 3)));
  // The length field holds at most 65535. A longer datagram would wrap it, and the reader would
  // take the remaining payload for further records.
  PutU16(sequence, static_cast<std::uint16_t>(datagram.size()));
  PutBytes(sequence, datagram);
}

// The position in the returned list matters: main uses it for the file name, sender, clock step
// and capture time, and puts the first three datagrams into the pcapng seed.
std::vector<Bytes> BuiltDatagrams() {
  std::vector<Bytes> out;
  out.push_back(EncodeDatagram(RealisticDatagram(1)));
  DatagramSpec expanded = RealisticDatagram(2);
  for (std::size_t i = 0; i < expanded.samples.size(); ++i) {
    expanded.samples[i].format = 3;
    // Indexes from 100000 on do not fit in 16 bits.
    expanded.samples[i].sourceIdIndex = 100000 + static_cast<std::uint32_t>(i);
  }
  out.push_back(EncodeDatagram(expanded));
  DatagramSpec mixed = RealisticDatagram(3);
  // The edits below need at least six samples from RealisticDatagram, with a record in samples 2,
  // 4 and 5.
  mixed.samples[1].format = 2;  // a counter sample
  mixed.samples[1].body = Bytes(40, 7);
  mixed.samples[2].records[0].format = 1001;  // an extended record
  mixed.samples[2].records[0].header = Bytes(16, 1);
  // The top byte is the source type, here 1, and the lower 24 bits are the index, here 5.
  mixed.samples[3].sourceId = 0x01000005;  // not an ifIndex
  PacketSpec ipv6;
  ipv6.etherType = 0x86DD;
  mixed.samples[4].records[0] = RawHeaderRecord(ipv6);
  PacketSpec icmp;
  icmp.protocol = 1;
  mixed.samples[5].records[0] = RawHeaderRecord(icmp);
  out.push_back(EncodeDatagram(mixed));
  DatagramSpec v6 = RealisticDatagram(4);
  // An IPv6 agent address, the case CheckDatagram expects to end at rule 3.
  v6.agentType = 2;
  out.push_back(EncodeDatagram(v6));
  DatagramSpec v4 = RealisticDatagram(5);
  v4.version = 4;
  out.push_back(EncodeDatagram(v4));
  // What the relay rewrites: entity sources beside counters and extra records, QinQ frames.
  DatagramSpec relayed = RealisticDatagram(7);
  relayed.samples[0].sourceId = SourceIdWord(kSourceIdPhysicalEntity, 1000);
  relayed.samples[1] = InterfaceCounterSample(1, 3);
  relayed.samples[2].records.push_back(ExtendedSwitchRecord(10, 20));
  relayed.samples[3].records[0] = RawHeaderRecord(AsQinQ(PacketSpec{}));
  relayed.samples[4].format = 3;
  relayed.samples[4].sourceIdType = kSourceIdVlan;
  out.push_back(EncodeDatagram(relayed));
  Bytes cut = EncodeDatagram(RealisticDatagram(6));
  // Half a datagram ends before the content its header announces, which exercises the decoder's
  // end-of-data handling.
  cut.resize(cut.size() / 2);
  out.push_back(cut);
  return out;
}

// If reading throws midway, the datagrams collected so far are still returned.
std::vector<Bytes> DatagramsOfCapture(const std::string& path) {
  std::vector<Bytes> out;
  try {
    dravik::reception::CaptureReader reader(path);
    dravik::reception::CapturedPacket packet;
    while (reader.Next(packet)) {
      auto d = dravik::reception::Decapsulate(reader.Link(), packet.data, packet.captured, packet.wireLength,
                                              6343);
      if (d.kind == dravik::reception::PacketKind::Datagram)
        out.emplace_back(d.payload, d.payload + d.payloadSize);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_fuzz_seeds: skipping %s: %s\n", path.c_str(), e.what());
  }
  return out;
}

Bytes Frame(const Bytes& datagram) {
  return WithEthernet(0x0800, UdpOverIPv4({192, 0, 2, 10}, {192, 0, 2, 1}, 50000, 6343, datagram));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds OUTDIR [CAPTURE...]\n");
    return 2;
  }
  const fs::path out = argv[1];
  for (const char* sub : {"datagram", "sequence", "capture", "html_report"})
    fs::create_directories(out / sub);

  const std::vector<Bytes> built = BuiltDatagrams();
  Bytes builtSequence;
  for (std::size_t i = 0; i < built.size(); ++i) {
    Write(out / "datagram" / ("built-" + std::to_string(i)), built[i]);
    // Senders 0 and 1 alternate while the step grows with the index, so seven datagrams move the
    // clock by 0, 250, up to 1500 ms.
    AppendToSequence(builtSequence, static_cast<std::uint8_t>(i % 2), static_cast<std::uint8_t>(i), built[i]);
  }
  // The same exporter over time: ascending, repeated and restarted sequence numbers, a second
  // sender, a gap past 600 seconds.
  Bytes steady;
  // Step 4 puts these datagrams one second apart.
  for (std::uint32_t seq : {1u, 2u, 3u, 3u, 1u, 7u})
    AppendToSequence(steady, 0, 4, EncodeDatagram(RealisticDatagram(seq)));
  AppendToSequence(steady, 1, 1, EncodeDatagram(RealisticDatagram(8)));
  AppendToSequence(steady, 1, 63, EncodeDatagram(RealisticDatagram(9)));
  AppendToSequence(steady, 2, 1, EncodeDatagram(RealisticDatagram(10)));
  AppendToSequence(steady, 3, 1, EncodeDatagram(RealisticDatagram(11)));
  Write(out / "sequence" / "built-mixed", builtSequence);
  Write(out / "sequence" / "built-steady", steady);

  {
    PcapFileWriter pcap((out / "capture" / "built.pcap").string(), DLT_EN10MB);
    // Microseconds, one millisecond per frame, starting at the same instant as the clock in
    // SequenceCheck.
    for (std::size_t i = 0; i < built.size(); ++i) pcap.Write(1768471200000000 + 1000 * i, Frame(built[i]));
    pcap.Close();
  }
  PcapngBuilder ng(DLT_EN10MB, 9, 1000);
  for (std::size_t i = 0; i < 3; ++i) ng.AddRaw(1768471200000000000ull + i, Frame(built[i]));
  Write(out / "capture" / "built-ns-offset.pcapng", ng.Data());

  // Report texts: counters and check results, then NUL-separated texts with markup, quotes,
  // entities and bytes that are not UTF-8.
  Bytes report;
  // The order must match Build in the HTML report target: verdict level, ok1 to ok8, fail1 to
  // fail8, allsamples, allflows, then the number of check results. That last value, 8, must equal
  // the count of the next loop, or later fields shift.
  for (std::uint32_t v :
       {2u, 100u, 90u, 80u, 70u, 60u, 50u, 40u, 30u, 0u, 10u, 10u, 10u, 10u, 10u, 10u, 10u, 700u, 500u, 8u})
    PutU32(report, v);
  // The low bits 101 mean version fine, source unchanged and IPv4 agent; the bits from 3 up add i
  // seconds. The top byte gives 7 samples, hence 3 supported and 1 sequenced, and the next byte
  // gives 3 flow records.
  for (std::uint32_t i = 0; i < 8; ++i) PutU32(report, 0x07030005u + (i << 3));
  for (std::uint32_t v : {1u, 1u, 1000u}) PutU32(report, v);
  for (const char* text : {"usable, with losses", "<script>alert(1)</script>", "a\"b'c&d", "&lt;not&gt;",
                           "192.0.2.7", "\xC3(\xFF", "</td></tr></table>", "10.1.2.3:1->10.4.5.6:80 P:6"}) {
    PutBytes(report, Bytes(text, text + std::strlen(text)));
    // The NUL ends each text, so PageTexts also finds an empty text after the last one: nine in
    // all.
    PutU8(report, 0);
  }
  Write(out / "html_report" / "built", report);

  for (int i = 2; i < argc; ++i) {
    const std::string name = fs::path(argv[i]).stem().string();
    Bytes sequence;
    std::size_t n = 0;
    for (const Bytes& d : DatagramsOfCapture(argv[i])) {
      if (n < 8) Write(out / "datagram" / (name + "-" + std::to_string(n)), d);
      // The size is tested before appending, so the last record may pass 32768 bytes but is never
      // cut.
      if (sequence.size() < 32768) AppendToSequence(sequence, 0, 1, d);
      ++n;
    }
    if (!sequence.empty()) Write(out / "sequence" / name, sequence);
  }
  return 0;
}
