// Relay benchmark, run by hand on an otherwise idle machine. Three figures:
//
// 1. Throughput: the real `dravik-cli relay` (sound fixes) between a paced loopback exporter and a
//    collector socket draining on its own thread: datagrams sent, relayed, received, lost.
// 2. Allocations per datagram once warmed up: the rewriter and loop guard alone, the live relay's
//    forwarding thread (in-process, between loopback sockets), and the whole relay (both check runs
//    included) in-process over a dry run of a capture, counted by operator new.
// 3. Added latency at a low rate: kernel transmit timestamps on the exporter's socket against kernel
//    receive timestamps on the collector's, matched by datagram sequence number: p50, p99, max.
//
//   bench_relay [--only throughput|allocations|latency] [--seconds S] [--rate R] [--latency-rate R]
//               [--latency-seconds S]
//   (defaults: all three; 10 s at 200000/s, then 5 s at 10000/s)
// bench/relay/relay-speed.sh measures the throughput with `dravik-cli send` as the exporter instead.

#include <netinet/in.h>
#include <pcap/dlt.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
// After <time.h>: the kernel's error-queue header needs struct timespec.
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "AllocationCounter.h"
#include "cli/RelayCommand.h"
#include "relay/LoopGuard.h"
#include "relay/Rewriter.h"
#include "sflowgen/Profiles.h"
#include "testsupport/CaptureBuilder.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/Files.h"
#include "testsupport/UdpLoopback.h"

namespace {

using namespace dravik::test;
using Clock = std::chrono::steady_clock;
using dravik::sflowgen::Bytes;

constexpr int kBatch = 64;

/// The datagrams an exporter with counter samples and records beside its raw headers sends (what
/// the sound fixes change); the datagram sequence number is set before each send so that every
/// datagram is new to the loop guard.
class Exporter {
 public:
  Exporter() {
    dravik::sflowgen::Profile profile = *dravik::sflowgen::FindProfile("with-counters");
    profile.extendedSwitch = true;
    dravik::sflowgen::ProfileGenerator generator(profile, 1024);
    for (int i = 0; i < 1024; ++i) m_datagrams.push_back(generator.Next().payload);
  }
  const Bytes& Next(std::uint32_t sequence) {
    Bytes& d = m_datagrams[sequence % m_datagrams.size()];
    dravik::sflowgen::SetU32(d, 16, sequence);  // the datagram sequence number (IPv4 agent)
    return d;
  }

 private:
  std::vector<Bytes> m_datagrams;
};

std::uint32_t SequenceOf(const std::uint8_t* d) {
  return std::uint32_t{d[16]} << 24 | std::uint32_t{d[17]} << 16 | std::uint32_t{d[18]} << 8 | d[19];
}

std::uint16_t AnnouncedPort(const std::string& err) {
  std::smatch m;
  if (!std::regex_search(err, m, std::regex("from 127\\.0\\.0\\.1:([0-9]+)"))) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

void BigReceiveBuffer(int fd) {
  const int room = 64 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
}

/// A collector socket with a large buffer, drained on its own thread until Stop, counting what
/// arrives.
struct DrainingCollector {
  DrainingCollector() {
    BigReceiveBuffer(holder.Fd());
    drain = std::thread([this] {
      std::vector<std::uint8_t> buffer(65536);
      while (!done.load()) {
        pollfd p{holder.Fd(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        while (::recv(holder.Fd(), buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) received.fetch_add(1);
      }
    });
  }
  ~DrainingCollector() { Stop(); }
  DrainingCollector(const DrainingCollector&) = delete;
  DrainingCollector& operator=(const DrainingCollector&) = delete;
  /// Ends the draining; returns how many datagrams arrived.
  std::uint64_t Stop() {
    done = true;
    if (drain.joinable()) drain.join();
    return received.load();
  }
  UdpPortHolder holder;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> received{0};
  std::thread drain;
};

/// Prints the lines of the relay's report that begin with one of the prefixes.
void PrintRelayLines(const std::string& report, std::initializer_list<std::string_view> prefixes) {
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);)
    for (std::string_view prefix : prefixes)
      if (line.starts_with(prefix)) std::printf("  relay: %s\n", line.c_str());
}

struct Relay {
  explicit Relay(std::uint16_t to)
      : process({DRAVIK_CLI_PROGRAM, "relay", "--listen", "127.0.0.1:0", "--to",
                 "127.0.0.1:" + std::to_string(to), "--interval", "3600"}) {
    if (!process.WaitForErr("; Ctrl-C ends"))
      throw std::runtime_error("relay did not start: " + process.Err());
    port = AnnouncedPort(process.Err());
  }
  std::string Stop() {
    process.Signal(SIGTERM);
    process.Wait(60000);
    return process.Out();
  }
  ChildProcess process;
  std::uint16_t port = 0;
};

void Throughput(double seconds, double rate) {
  DrainingCollector collector;
  Relay relay(collector.holder.Port());
  Exporter exporter;
  UdpSender sender(relay.port);
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::uint32_t sent = 0;
  while (Clock::now() < end) {
    const auto due =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sent / rate));
    std::this_thread::sleep_until(due);
    for (int i = 0; i < kBatch; ++i) sender.Send(exporter.Next(++sent));
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string report = relay.Stop();
  const std::uint64_t received = collector.Stop();
  std::printf("throughput: sent %u in %.1f s (%.0f/s), received by the collector %llu, lost %lld\n", sent,
              took, sent / took, static_cast<unsigned long long>(received),
              static_cast<long long>(sent) - static_cast<long long>(received));
  PrintRelayLines(report, {"Relayed:", "Dropped:"});
}

/// The live relay in-process between loopback sockets: allocations on its forwarding thread, and on
/// its checking thread, per datagram over 200,000 datagrams after 20,000 to warm up.
void ForwardingAllocations() {
  DrainingCollector collector;
  // A free port for the relay to listen on (the system's choice, released at once).
  std::uint16_t port = 0;
  {
    UdpPortHolder probe;
    port = probe.Port();
  }
  int stop[2];
  if (::pipe(stop) != 0) throw std::runtime_error("pipe");
  dravik::cli::RelayOptions options;
  options.listen = "127.0.0.1:" + std::to_string(port);
  options.to = "127.0.0.1:" + std::to_string(collector.holder.Port());
  options.intervalSeconds = 3600;
  options.stopFd = stop[0];
  std::ostringstream out, err;
  std::thread relay([&] {
    dravik::bench::MarkThisThread();  // its forwarding, apart from its checking thread
    dravik::cli::RunRelay(options, out, err);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Exporter exporter;
  UdpSender sender(port);
  std::uint32_t sent = 0;
  // Paced at 50,000/s, which the relay keeps up with on a busy machine: a lost datagram is no
  // allocation either way, but the figure should be over datagrams relayed.
  auto sendPaced = [&](std::uint32_t count) {
    const auto start = Clock::now();
    for (std::uint32_t i = 0; i < count; i += kBatch) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(i * 20));
      for (int j = 0; j < kBatch; ++j) sender.Send(exporter.Next(2000000 + ++sent));
    }
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (collector.received.load() < sent && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  sendPaced(20000);
  const std::uint64_t forwardingBefore = dravik::bench::MarkedThreadAllocations(),
                      allBefore = dravik::bench::Allocations();
  const std::uint64_t receivedBefore = collector.received.load();
  sendPaced(200000);
  const std::uint64_t relayed = collector.received.load() - receivedBefore;
  const std::uint64_t forwarding = dravik::bench::MarkedThreadAllocations() - forwardingBefore;
  const std::uint64_t all = dravik::bench::Allocations() - allBefore;
  [[maybe_unused]] const ssize_t w = ::write(stop[1], "x", 1);
  relay.join();
  collector.Stop();
  ::close(stop[0]);
  ::close(stop[1]);
  std::printf(
      "live relay after warm-up, %llu datagrams relayed: forwarding thread %.4f allocations per datagram "
      "(%llu), checking thread %.3f\n",
      static_cast<unsigned long long>(relayed), relayed ? static_cast<double>(forwarding) / relayed : 0.0,
      static_cast<unsigned long long>(forwarding),
      relayed ? static_cast<double>(all - forwarding) / relayed : 0.0);
  PrintRelayLines(out.str(), {"Relayed:", "Dropped:", "Checked:"});
}

void Allocations() {
  Exporter exporter;
  dravik::relay::Rewriter rewriter(dravik::relay::FixSet{});
  dravik::relay::LoopGuard guard;
  dravik::relay::RewriteResult result;
  std::uint32_t n = 0;
  for (; n < 10000; ++n) guard.Sent(rewriter.Rewrite(exporter.Next(n), result));  // warm-up
  const std::uint64_t before = dravik::bench::Allocations();
  const auto rewriteStart = Clock::now();
  for (; n < 210000; ++n) {
    const Bytes& d = exporter.Next(n);
    if (!guard.SentBefore(d)) guard.Sent(rewriter.Rewrite(d, result));
  }
  const double rewriteNs =
      std::chrono::duration<double, std::nano>(Clock::now() - rewriteStart).count() / 200000;
  std::printf(
      "rewriter and loop guard after warm-up: %.4f allocations per datagram (%llu over 200000), %.0f ns "
      "per datagram\n",
      static_cast<double>(dravik::bench::Allocations() - before) / 200000,
      static_cast<unsigned long long>(dravik::bench::Allocations() - before), rewriteNs);

  ForwardingAllocations();

  // The whole relay in-process: a dry run over captures of 20,000 and of 220,000 datagrams; the
  // difference is the cost of 200,000 datagrams once warmed up.
  TempFolder folder;
  auto runOver = [&](std::uint32_t count) {
    const std::string path = (folder.Path() / ("in-" + std::to_string(count) + ".pcap")).string();
    {
      PcapFileWriter pcap(path, DLT_EN10MB);
      for (std::uint32_t i = 1; i <= count; ++i)
        pcap.Write(
            1797258125000000 + i * 100ll,
            WithEthernet(0x0800, UdpOverIPv4({192, 0, 2, 1}, {192, 0, 2, 9}, 40000, 6343, exporter.Next(i))));
      pcap.Close();
    }
    dravik::cli::RelayOptions options;
    options.dryRun = true;
    options.fromCapture = path;
    std::ostringstream out, err;
    const std::uint64_t start = dravik::bench::Allocations();
    const auto began = Clock::now();
    dravik::cli::RunRelay(options, out, err);
    return std::pair(dravik::bench::Allocations() - start,
                     std::chrono::duration<double, std::nano>(Clock::now() - began).count());
  };
  const auto small = runOver(20000), large = runOver(220000);
  std::printf(
      "whole relay with both check runs (dry run of a capture, reading included): %.3f allocations and "
      "%.0f ns per datagram\n",
      static_cast<double>(large.first - small.first) / 200000, (large.second - small.second) / 200000);
}

void Latency(double seconds, double rate) {
  UdpPortHolder collector;
  BigReceiveBuffer(collector.Fd());
  const int on = 1;
  ::setsockopt(collector.Fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  Relay relay(collector.Port());

  const int out = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(relay.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(out, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const int stamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_ID |
                       SOF_TIMESTAMPING_OPT_TSONLY;
  ::setsockopt(out, SOL_SOCKET, SO_TIMESTAMPING, &stamping, sizeof stamping);

  std::unordered_map<std::uint32_t, std::int64_t> sentAt;      // by the OPT_ID counter (0-based sends)
  std::unordered_map<std::uint32_t, std::int64_t> receivedAt;  // by sequence number
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  auto readTx = [&] {
    for (;;) {
      char control[256];
      msghdr m{};
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      if (::recvmsg(out, &m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
      std::int64_t when = 0;
      std::uint32_t id = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPING)
          when = ns(reinterpret_cast<scm_timestamping*>(CMSG_DATA(c))->ts[0]);
        if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR)
          id = reinterpret_cast<sock_extended_err*>(CMSG_DATA(c))->ee_data;
      }
      sentAt[id] = when;
    }
  };
  auto readRx = [&] {
    std::uint8_t buffer[65536];
    for (;;) {
      char control[256];
      iovec v{buffer, sizeof buffer};
      msghdr m{};
      m.msg_iov = &v;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      if (::recvmsg(collector.Fd(), &m, MSG_DONTWAIT) < 20) return;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
          receivedAt[SequenceOf(buffer)] = ns(*reinterpret_cast<timespec*>(CMSG_DATA(c)));
    }
  };

  Exporter exporter;
  const std::uint32_t first = 1000000;  // sequence numbers of this phase: first + the send counter
  const auto start = Clock::now();
  const auto count = static_cast<std::uint32_t>(seconds * rate);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::this_thread::sleep_until(
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate)));
    const Bytes& d = exporter.Next(first + i);
    ::send(out, d.data(), d.size(), 0);
    readTx();
    readRx();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  readTx();
  readRx();
  relay.Stop();
  std::vector<double> micros;
  for (const auto& [id, when] : sentAt) {
    auto it = receivedAt.find(first + id);
    if (it != receivedAt.end()) micros.push_back(static_cast<double>(it->second - when) / 1000);
  }
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) {
    std::printf("latency: no datagram matched\n");
    return;
  }
  auto at = [&](double q) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
  };
  std::printf(
      "latency at %.0f/s over %zu datagrams (exporter send to collector receive, kernel timestamps): "
      "p50 %.0f us, p99 %.0f us, max %.0f us\n",
      rate, micros.size(), at(0.5), at(0.99), micros.back());
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10, rate = 200000, latencyRate = 10000, latencySeconds = 5;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const double value = std::atof(argv[i + 1]);
    if (name == "--only") only = argv[i + 1];
    if (name == "--seconds") seconds = value;
    if (name == "--rate") rate = value;
    if (name == "--latency-rate") latencyRate = value;
    if (name == "--latency-seconds") latencySeconds = value;
  }
  if (only.empty() || only == "throughput") Throughput(seconds, rate);
  if (only.empty() || only == "allocations") Allocations();
  if (only.empty() || only == "latency") Latency(latencySeconds, latencyRate);
  return 0;
}
