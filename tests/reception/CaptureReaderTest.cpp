// The capture reader against libpcap itself: a classic pcap file read in place gives exactly the
// packets libpcap gives (bytes, lengths, times), in both byte orders and both precisions; from a
// record that is not plain on, libpcap reads, so damaged files break as before; and the memory of
// released pages is given back.

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "reception/CaptureReader.h"
#include "testsupport/CaptureBuilder.h"
#include "testsupport/Files.h"

namespace dravik::reception {
namespace {

namespace fs = std::filesystem;

// The time as one number: the reader carries a fraction of a second beyond one second into the
// seconds, where libpcap leaves it as the file has it.
struct Packet {
  std::vector<std::uint8_t> bytes;
  std::size_t wireLength = 0;
  std::int64_t unixMicros = 0;
  bool operator==(const Packet&) const = default;
};

struct Read {
  std::vector<Packet> packets;
  std::string breakText;
};

std::ostream& operator<<(std::ostream& os, const Packet& p) {
  return os << p.bytes.size() << " of " << p.wireLength << " bytes at " << p.unixMicros << " us";
}

/// The file as libpcap alone reads it, with microsecond times.
Read ReadWithLibpcap(const std::string& path) {
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_t* pcap = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_MICRO, error);
  if (!pcap) throw std::runtime_error(error);
  Read read;
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  int rc = 0;
  while ((rc = pcap_next_ex(pcap, &header, &data)) == 1) {
    read.packets.push_back({std::vector<std::uint8_t>(data, data + header->caplen), header->len,
                            std::int64_t{header->ts.tv_sec} * 1000000 + header->ts.tv_usec});
  }
  if (rc == PCAP_ERROR) read.breakText = pcap_geterr(pcap);
  pcap_close(pcap);
  return read;
}

struct ReaderRead : Read {
  std::vector<bool> stable;
  bool cutShortEnd = false;
  std::uint64_t bytesRead = 0;
};

ReaderRead ReadWithReader(const std::string& path) {
  CaptureReader reader(path);
  ReaderRead read;
  CapturedPacket p;
  while (reader.Next(p)) {
    read.packets.push_back({std::vector<std::uint8_t>(p.data, p.data + p.captured), p.wireLength,
                            p.unixSeconds * 1000000 + p.microseconds});
    read.stable.push_back(p.stable);
  }
  read.breakText = reader.Break();
  read.cutShortEnd = reader.BreakIsCutShortEnd();
  read.bytesRead = reader.BytesRead();
  return read;
}

/// A classic pcap file written field by field, in either byte order, so that records can carry any
/// value a damaged or foreign file may hold.
class ClassicPcap {
 public:
  ClassicPcap(bool bigEndian, bool nanoseconds, std::uint32_t snapLength = 262144, std::uint32_t link = 1)
      : m_bigEndian(bigEndian) {
    u32(nanoseconds ? 0xa1b23c4d : 0xa1b2c3d4);
    u16(2);
    u16(4);
    u32(0);
    u32(0);
    u32(snapLength);
    u32(link);
  }
  /// A record whose header says captured bytes; only the bytes given follow it.
  void Record(std::uint32_t seconds, std::uint32_t fraction, std::uint32_t captured, std::uint32_t wire,
              const std::vector<std::uint8_t>& bytes) {
    u32(seconds);
    u32(fraction);
    u32(captured);
    u32(wire);
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
  }
  void Record(std::uint32_t seconds, std::uint32_t fraction, const std::vector<std::uint8_t>& bytes) {
    const auto n = static_cast<std::uint32_t>(bytes.size());
    Record(seconds, fraction, n, n + 4, bytes);
  }
  std::string Save(const fs::path& path) const {
    test::WriteBytes(path, std::string_view(reinterpret_cast<const char*>(m_bytes.data()), m_bytes.size()));
    return path.string();
  }

 private:
  void u16(std::uint16_t v) { put(v, 2); }
  void u32(std::uint32_t v) { put(v, 4); }
  void put(std::uint32_t v, int width) {
    for (int i = 0; i < width; ++i) {
      const int shift = 8 * (m_bigEndian ? width - 1 - i : i);
      m_bytes.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  }
  bool m_bigEndian;
  std::vector<std::uint8_t> m_bytes;
};

std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

bool IsClassicPcap(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char m[4] = {};
  in.read(reinterpret_cast<char*>(m), 4);
  const std::uint32_t le = m[0] | m[1] << 8 | m[2] << 16 | std::uint32_t{m[3]} << 24;
  const std::uint32_t be = m[3] | m[2] << 8 | m[1] << 16 | std::uint32_t{m[0]} << 24;
  for (std::uint32_t magic : {le, be})
    if (magic == 0xa1b2c3d4 || magic == 0xa1b23c4d) return true;
  return false;
}

TEST(CaptureReader, ReadsTheSharedCapturesInPlaceExactlyAsLibpcapDoes) {
  const fs::path shared = DRAVIK_SHARED_TESTDATA;
  std::vector<fs::path> captures;
  for (const char* folder : {"sflow-captures", "exporter-captures"}) {
    if (!fs::is_directory(shared / folder)) continue;
    for (const auto& entry : fs::directory_iterator(shared / folder))
      if (entry.path().extension() == ".pcap" && IsClassicPcap(entry.path()))
        captures.push_back(entry.path());
  }
  if (captures.empty()) GTEST_SKIP() << "no classic pcap captures in " << shared;
  for (const auto& path : captures) {
    SCOPED_TRACE(path.string());
    const Read expected = ReadWithLibpcap(path.string());
    const ReaderRead read = ReadWithReader(path.string());
    EXPECT_EQ(read.packets, expected.packets);
    EXPECT_EQ(read.breakText, expected.breakText);
    // Every record of an undamaged file is handed out in place.
    if (expected.breakText.empty()) {
      EXPECT_EQ(std::count(read.stable.begin(), read.stable.end(), true), std::ssize(read.packets));
      EXPECT_EQ(read.bytesRead, fs::file_size(path));
    }
  }
}

// Both byte orders and both precisions, with the time fields at the edges of what a record holds
// in place: seconds of 0x80000000 and more (before 1970 or after 2038, as libpcap reads each byte
// order), the last fraction of a second, an empty record, a record at the snapshot length. Then the records
// libpcap takes differently or refuses, each at the end of its own file: the reading must hand over to
// libpcap there and agree with it.
TEST(CaptureReader, GeneratedFilesInEitherByteOrderAndPrecisionReadAsLibpcapReadsThem) {
  test::TempFolder folder;
  struct Tail {
    const char* what;
    std::uint32_t seconds, fraction, captured;
  };
  const Tail tails[] = {
      {"nothing more", 0, 0, 0},
      {"a record longer than the snapshot length", 1, 0, 1001},
      {"a fraction of a second beyond one second", 1, 2000000000, 8},
      {"a negative fraction of a second", 1, 0xFFFFFF00, 8},
  };
  for (bool bigEndian : {false, true}) {
    for (bool nano : {false, true}) {
      for (std::size_t t = 0; t < std::size(tails); ++t) {
        SCOPED_TRACE(std::string(bigEndian ? "big-endian" : "little-endian") + (nano ? ", ns" : ", us") +
                     ", then " + tails[t].what);
        const std::uint32_t lastFraction = nano ? 999999999 : 999999;
        ClassicPcap file(bigEndian, nano, 1000);
        file.Record(1700000000, 123456789 % (lastFraction + 1), Bytes(60, 1));
        file.Record(0x80000000, lastFraction, Bytes(1, 2));
        file.Record(0xFFFFFFFF, 0, Bytes(0, 3));
        file.Record(1700000001, 999, 1000, 1500, Bytes(1000, 4));
        const std::size_t plain = 4;
        if (t > 0) {
          file.Record(tails[t].seconds, tails[t].fraction, tails[t].captured, tails[t].captured,
                      Bytes(tails[t].captured, 5));
          file.Record(1700000002, 5, Bytes(90, 6));  // read by libpcap after the hand-over
        }
        const std::string path = file.Save(folder.Path() / "generated.pcap");
        const Read expected = ReadWithLibpcap(path);
        const ReaderRead read = ReadWithReader(path);
        ASSERT_EQ(read.packets.size(), t > 0 ? plain + 2 : plain);
        EXPECT_EQ(read.packets, expected.packets);
        EXPECT_EQ(read.breakText, "");
        for (std::size_t i = 0; i < read.stable.size(); ++i)
          EXPECT_EQ(read.stable[i], i < plain) << "packet " << i;
      }
    }
  }
}

// Damaged files read in place up to the damage, then break exactly as libpcap alone breaks.
TEST(CaptureReader, DamagedRecordsBreakAsLibpcapSays) {
  test::TempFolder folder;
  enum class Damage {
    LongRecordInTheMiddle,
    RecordRunningPastTheEnd,
    LastRecordCutShort,
    LastHeaderCutShort
  };
  struct Case {
    Damage damage;
    bool cutShortEnd;
    bool byLibpcap = false;  // a first record that is not plain hands the whole file to libpcap
  };
  for (const Case c :
       {Case{Damage::LongRecordInTheMiddle, false}, Case{Damage::RecordRunningPastTheEnd, false},
        Case{Damage::RecordRunningPastTheEnd, false, true}, Case{Damage::LastRecordCutShort, true},
        Case{Damage::LastRecordCutShort, true, true}, Case{Damage::LastHeaderCutShort, true}}) {
    SCOPED_TRACE(static_cast<int>(c.damage) * 2 + c.byLibpcap);
    ClassicPcap file(false, false);
    file.Record(1700000000, c.byLibpcap ? 1000000 : 1, Bytes(100, 1));
    file.Record(1700000000, 2, Bytes(200, 2));
    if (c.damage == Damage::LongRecordInTheMiddle) {
      file.Record(1700000000, 3, 262145, 262145, Bytes(300, 3));
      for (int i = 0; i < 3; ++i) file.Record(1700000000, 4, Bytes(100, 4));
    } else if (c.damage == Damage::RecordRunningPastTheEnd) {
      // libpcap says "truncated" here too, but whole records follow what the packet really held.
      file.Record(1700000000, 3, 60000, 300, Bytes(300, 3));
      for (int i = 0; i < 3; ++i) file.Record(1700000000, 4, Bytes(100, 4));
    } else if (c.damage == Damage::LastRecordCutShort) {
      file.Record(1700000000, 3, 500, 500, Bytes(499, 3));
    }
    const std::string path = file.Save(folder.Path() / "damaged.pcap");
    if (c.damage == Damage::LastHeaderCutShort)
      std::ofstream(path, std::ios::binary | std::ios::app).write("\x01\x02\x03\x04\x05\x06", 6);
    const Read expected = ReadWithLibpcap(path);
    ASSERT_NE(expected.breakText, "");
    const ReaderRead read = ReadWithReader(path);
    EXPECT_EQ(read.packets, expected.packets);
    EXPECT_EQ(read.breakText, expected.breakText);
    EXPECT_EQ(read.cutShortEnd, c.cutShortEnd);
    EXPECT_EQ(read.stable, std::vector<bool>(2, !c.byLibpcap));
  }
}

// libpcap says "truncated" for a pcapng block running past the end either way; only one without
// whole blocks behind it is a capture tool stopped mid-write, and a damaged length is not.
TEST(CaptureReader, PcapngBlockRunningPastTheEndIsACutShortEndOnlyWithNothingBehindIt) {
  test::TempFolder folder;
  test::PcapngBuilder ng(DLT_EN10MB);
  for (std::uint8_t i = 0; i < 4; ++i) ng.Add(1700000000000000 + i, Bytes(100, i));
  // The second packet's block follows the section header (28 bytes), the interface (20) and the
  // first packet's block (132); its length is 4 bytes into it.
  constexpr std::size_t kSecondBlockLength = 28 + 20 + 132 + 4;
  struct Case {
    const char* name;
    bool cutShortEnd;
  };
  for (const Case c : {Case{"damaged", false}, Case{"cut", true}}) {
    SCOPED_TRACE(c.name);
    std::string bytes(ng.Data().begin(), ng.Data().end());
    if (c.cutShortEnd) {
      bytes.resize(bytes.size() - 10);
    } else {
      for (int i = 0; i < 4; ++i) bytes[kSecondBlockLength + i] = "\x60\xEA\x00\x00"[i];  // 60000
    }
    const fs::path path = folder.Path() / (std::string(c.name) + ".pcapng");
    test::WriteBytes(path, bytes);
    const Read expected = ReadWithLibpcap(path.string());
    ASSERT_NE(expected.breakText.find("truncated"), std::string::npos) << expected.breakText;
    const ReaderRead read = ReadWithReader(path.string());
    EXPECT_EQ(read.packets, expected.packets);
    EXPECT_EQ(read.breakText, expected.breakText);
    EXPECT_EQ(read.cutShortEnd, c.cutShortEnd);
  }
}

/// The file-backed memory of this process (mapped file pages it has touched), in bytes.
std::uint64_t RssFile() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    std::uint64_t kib = 0;
    if (key == "RssFile:" && status >> kib) return kib * 1024;
    status.ignore(1 << 16, '\n');
  }
  return 0;
}

// A caller that releases as it goes keeps resident memory well below the file's size; one that does
// not holds every page it read (which shows the measure sees the mapped pages at all).
TEST(CaptureReader, ReleasedPagesLeaveResidentMemory) {
  test::TempFolder folder;
  constexpr std::uint64_t kFileSize = 96u << 20;
  ClassicPcap file(false, false);
  const auto record = Bytes(16000, 9);
  for (std::uint64_t written = 24; written < kFileSize; written += 16 + record.size())
    file.Record(1700000000, 0, record);
  const std::string path = file.Save(folder.Path() / "large.pcap");

  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "releasing every 4 MiB" : "keeping every page");
    const std::uint64_t before = RssFile();
    std::uint64_t peak = 0, sum = 0;
    CaptureReader reader(path);
    CapturedPacket p;
    const std::uint8_t* lastRelease = nullptr;
    while (reader.Next(p)) {
      ASSERT_TRUE(p.stable);
      sum += p.data[p.captured / 2];  // touch the packet, as a checker would
      if (release && (!lastRelease || p.data - lastRelease >= (4 << 20))) {
        peak = std::max(peak, RssFile());
        reader.ReleaseBefore(p.data);
        lastRelease = p.data;
      }
    }
    peak = std::max(peak, RssFile());
    EXPECT_GT(sum, 0u);
    const std::uint64_t grown = peak > before ? peak - before : 0;
    if (release)
      EXPECT_LT(grown, kFileSize / 4);
    else
      EXPECT_GT(grown, kFileSize / 2);
  }
}

}  // namespace
}  // namespace dravik::reception
