// Fuzz entry: a whole pcap or pcapng file through the capture reader, decapsulation and the checker,
// as `dravik-cli check` replays it. Besides the checker's invariants it checks that a file either
// opens or is refused with one printable line, that every payload lies inside its packet and is at
// most 8192 bytes, that every capture time gets the time of day its seconds give (whatever the
// file claims), and that only a break says the reading stopped early.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "checker/sfdecode.h"
#include "collect/TimeText.h"
#include "common/CheckerInvariants.h"
#include "reception/CaptureReader.h"
#include "reception/Decapsulate.h"

namespace {

using dravik::fuzz::Require;

/// The capture bytes as a file that the reader opens by name, as it opens a user's file.
const std::string& WriteCapture(const std::uint8_t* data, std::size_t size) {
  static const int fd = memfd_create("fuzz-capture", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  Require(fd >= 0 && ftruncate(fd, 0) == 0, "scratch file");
  for (std::size_t done = 0; done < size;) {
    ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    Require(n > 0, "scratch file written");
    done += static_cast<std::size_t>(n);
  }
  return path;
}

std::string ExpectedTimeOfDay(std::int64_t unixSeconds) {
  std::int64_t second = unixSeconds % 86400;
  if (second < 0) second += 86400;
  char text[9];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(second / 3600),
                static_cast<int>(second / 60 % 60), static_cast<int>(second % 60));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = WriteCapture(data, size);
  std::unique_ptr<dravik::reception::CaptureReader> reader;
  try {
    reader = std::make_unique<dravik::reception::CaptureReader>(path);
  } catch (const dravik::reception::CaptureError& e) {
    Require(dravik::fuzz::IsPrintableLine(e.what()), "a refused capture gets one line");
    return 0;
  }

  dravik::TDateTime now = 0;
  dravik::TSFlowThread checker([&now] { return now; }, dravik::FixedTimeFormatter());
  dravik::TTimeTextCache timeText(dravik::FixedTimeFormatter());
  dravik::reception::CapturedPacket packet;
  std::vector<dravik::TSFlowInfo> taken;
  while (reader->Next(packet)) {
    Require(packet.microseconds < 1000000, "microseconds within the second");
    now = dravik::reception::CaptureTimeToDateTime(packet.unixSeconds, packet.microseconds);
    Require(timeText.Text(now) == ExpectedTimeOfDay(packet.unixSeconds),
            "capture time keeps its time of day");

    const dravik::reception::DecapResult d =
        dravik::reception::Decapsulate(reader->Link(), packet.data, packet.captured, packet.wireLength, 6343);
    if (d.kind != dravik::reception::PacketKind::Datagram) continue;
    Require(d.payload >= packet.data && d.payloadSize <= packet.captured &&
                d.payload + d.payloadSize <= packet.data + packet.captured,
            "the payload lies inside the packet");
    Require(d.payloadSize >= 1 && d.payloadSize <= dravik::reception::kMaxDatagramSize,
            "payload sizes as live");
    const std::string sender = d.sender.ToText();
    Require(dravik::fuzz::IsPrintableLine(sender) && !sender.empty(), "sender text");
    dravik::fuzz::CheckDatagram(checker, d.payload, d.payloadSize, sender);
    checker.TakeInfos(taken);
    dravik::fuzz::DrainDebugList(checker);
  }
  Require(!reader->BreakIsCutShortEnd() || !reader->Break().empty(), "a cut-short end is a break");
  return 0;
}
