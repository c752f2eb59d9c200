// Live reception benchmark: runs the real `dravik-cli listen` and sends it realistic sFlow datagrams
// (about 1,400 bytes, 7 flow samples each, ascending sequence numbers) from a paced loopback sender,
// then compares what was sent with what the report says was checked.
//
//   bench_listen [--mode socket|watch] [--seconds S] [--rates R1,R2,...] [--program PATH] [--spoof 1]
//                [--busy-core N] [--exporters N]
//
// With --exporters N the datagrams come from N loopback addresses in turn (127.0.0.1, 127.0.0.2, ...,
// each with its own ascending sequence numbers) and listen runs with --by-exporter: a fleet of N
// exporters. The resident memory a minute in against the end shows whether it stays flat.
//
// With --busy-core N a process that only spins is pinned to CPU N for the whole run, and listen (both
// its threads) is pinned there beside it with taskset: listen with a busy process sharing its core.
//
// With --spoof 1 every datagram comes from another address of 127.0.0.0/8 (a flood of spoofed
// senders): the resident memory after 30 s, when every bounded list is full, against the end shows
// that it stays flat (e.g. --spoof 1 --rates 100000 --seconds 600 for ten minutes).
//
// For each rate (datagrams per second) it prints sent, checked, lost, the loss in percent, the CPU
// time of the listen process per checked datagram, its memory, and the CPU per datagram of receiving
// alone (from a second in to the end of sending: without start-up and the final report, which a
// fleet's thousand exporters make longer), then the highest rate without loss. In watch mode a
// stand-in collector owns the port and drains it on its own thread, as a production collector would.
// Run by hand on an otherwise idle machine; needs root (or CAP_NET_RAW) for watch mode.

#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sflowgen/SFlowBuilder.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/Files.h"
#include "testsupport/PacedSender.h"
#include "testsupport/UdpLoopback.h"

namespace {

using namespace dravik::test;
using Clock = std::chrono::steady_clock;

struct Result {
  double rate = 0;
  std::uint64_t sent = 0, checked = 0;
  long rssEarlyKb = 0, rssLateKb = 0;    // resident memory of listen a second in, and at the end
  long rssSettledKb = 0, rssPeakKb = 0;  // 30 s in (every bounded list full), and the most seen
  long rssMinuteKb = 0;                  // a minute in
  double steadyCpuUs = 0;                // CPU per datagram sent from a second in to the end of sending
  bool ok = false;
};

/// The CPU time a process has taken so far (user and system), in seconds; 0 when it cannot be read.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto name = line.rfind(')');
  if (name == std::string::npos) return 0;
  std::istringstream fields(line.substr(name + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state, then fields 4 to 13, then utime and stime (proc(5)).
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

Result RunOnce(const std::string& program, bool watch, bool spoof, double rate, double seconds, int busyCore,
               std::uint32_t exporters) {
  Result r;
  r.rate = rate;
  TempFolder out;
  std::unique_ptr<UdpPortHolder> collector;
  std::atomic<bool> collecting{true};
  std::thread collectorThread;
  std::vector<std::string> args{program, "listen", "--json", "--interval", "3600", "--output-dir", out.Str()};
  if (busyCore >= 0) args.insert(args.begin(), {"/usr/bin/taskset", "-c", std::to_string(busyCore)});
  if (exporters > 0) args.push_back("--by-exporter");
  if (watch) {
    collector = std::make_unique<UdpPortHolder>("127.0.0.1");
    int big = 16 << 20;
    ::setsockopt(collector->Fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    collectorThread = std::thread([&] {
      char buffer[9000];
      timeval t{0, 100000};
      ::setsockopt(collector->Fd(), SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
      while (collecting) ::recv(collector->Fd(), buffer, sizeof buffer, 0);
    });
    args.insert(args.end(), {"--interface", "lo", "--port", std::to_string(collector->Port())});
  } else {
    args.insert(args.end(), {"--address", "127.0.0.1", "--port", "0"});
  }
  ChildProcess child(args);
  if (!child.WaitForErr("Ctrl-C ends")) {
    std::cerr << "listen did not start: " << child.Err() << '\n';
    return r;
  }
  std::uint16_t port = collector ? collector->Port() : 0;
  if (!collector) {
    std::smatch m;
    if (std::regex_search(child.Err(), m, std::regex(" port ([0-9]+) \\(UDP socket\\)")))
      port = std::stoi(m[1]);
  }
  std::atomic<bool> sending{true};
  // The CPU of receiving alone, without start-up and the final report: from a second in to the end.
  double steadyFromCpu = 0;  // read once the thread below is joined
  Clock::time_point steadyFrom{};
  std::thread memory([&] {
    const auto began = Clock::now();
    while (sending) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (steadyFrom == Clock::time_point{} && Clock::now() - began >= std::chrono::seconds(1)) {
        steadyFromCpu = ProcessCpuSeconds(child.Pid());
        steadyFrom = Clock::now();
      }
      const long now = ResidentKb(child.Pid());
      r.rssPeakKb = std::max(r.rssPeakKb, now);
      if (r.rssEarlyKb == 0 && Clock::now() - began >= std::chrono::seconds(1)) r.rssEarlyKb = now;
      if (r.rssSettledKb == 0 && Clock::now() - began >= std::chrono::seconds(30)) r.rssSettledKb = now;
      if (r.rssMinuteKb == 0 && Clock::now() - began >= std::chrono::seconds(60)) r.rssMinuteKb = now;
    }
  });
  PacedSender sender(port, spoof ? PacedSender::Mode::Spoofed : PacedSender::Mode::Exporters, exporters);
  const auto sendingFrom = Clock::now();
  r.sent = sender.Run(rate, std::chrono::duration<double>(seconds));
  const double steadyToCpu = ProcessCpuSeconds(child.Pid());
  const auto steadyTo = Clock::now();
  sending = false;
  memory.join();
  if (steadyFrom != Clock::time_point{} && steadyTo > steadyFrom) {
    const double span = std::chrono::duration<double>(steadyTo - steadyFrom).count();
    // At the rate the sender reached, which may be below the one asked for.
    const double reached =
        static_cast<double>(r.sent) / std::chrono::duration<double>(steadyTo - sendingFrom).count();
    r.steadyCpuUs = (steadyToCpu - steadyFromCpu) * 1e6 / (reached * span);
  }
  r.rssLateKb = ResidentKb(child.Pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the last ones be checked
  child.Signal(SIGINT);
  child.Wait();
  collecting = false;
  if (collectorThread.joinable()) collectorThread.join();
  std::smatch m;
  const std::string& report = child.Out();
  auto last = report.rfind('{');
  const std::string final =
      last == std::string::npos ? "" : report.substr(last == 0 ? 0 : report.rfind('\n', last) + 1);
  if (!std::regex_search(final, m, std::regex("\"datagrams\":([0-9]+)"))) {
    std::cerr << "no final report: " << child.Err() << '\n';
    return r;
  }
  r.checked = std::stoull(m[1]);
  r.ok = true;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "socket";
  double seconds = 10;
  std::vector<double> rates{100000, 150000, 200000, 250000, 300000};
  std::string program = DRAVIK_CLI_PROGRAM;
  bool spoof = false;
  int busyCore = -1;
  std::uint32_t exporters = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--mode") {
      mode = v;
    } else if (a == "--seconds") {
      seconds = std::stod(v);
    } else if (a == "--spoof") {
      spoof = v != "0";
    } else if (a == "--busy-core") {
      busyCore = std::stoi(v);
    } else if (a == "--exporters") {
      exporters = static_cast<std::uint32_t>(std::stoul(v));
    } else if (a == "--program") {
      program = v;
    } else if (a == "--rates") {
      rates.clear();
      std::stringstream s(v);
      for (std::string item; std::getline(s, item, ',');) rates.push_back(std::stod(item));
    }
  }
  const bool watch = mode == "watch";
  if (spoof) {
    std::printf(
        "dravik-cli listen, %s mode, %.0f s per rate, a flood of spoofed senders (header-only datagrams)\n",
        mode.c_str(), seconds);
  } else {
    std::printf("dravik-cli listen, %s mode, %.0f s per rate, datagrams of %zu bytes (7 flow samples)\n",
                mode.c_str(), seconds, NumberedDatagram().Model().size());
    if (exporters > 0) std::printf("--by-exporter, from %u exporters in turn\n", exporters);
  }
  pid_t busy = -1;
  if (busyCore >= 0) {
    busy = ::fork();
    if (busy == 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(busyCore, &one);
      ::sched_setaffinity(0, sizeof one, &one);
      volatile std::uint64_t spin = 0;
      for (;;) spin = spin + 1;
    }
    std::printf("a busy process spins on CPU %d, where listen runs too\n", busyCore);
  }
  std::printf("%10s %12s %12s %10s %8s %14s %18s %12s\n", "rate/s", "sent", "checked", "lost", "loss %",
              "CPU us/dgram", "RSS MB 1s -> end", "receiving");
  double best = 0;
  rusage before{};
  for (double rate : rates) {
    ::getrusage(RUSAGE_CHILDREN, &before);
    Result r = RunOnce(program, watch, spoof, rate, seconds, busyCore, exporters);
    rusage after{};
    ::getrusage(RUSAGE_CHILDREN, &after);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    const double cpu =
        secs(after.ru_utime) - secs(before.ru_utime) + secs(after.ru_stime) - secs(before.ru_stime);
    if (!r.ok) {
      if (busy > 0) ::kill(busy, SIGKILL);
      return 2;
    }
    const std::uint64_t lost = r.sent > r.checked ? r.sent - r.checked : 0;
    std::printf("%10.0f %12llu %12llu %10llu %8.3f %14.2f %8.1f -> %6.1f %12.3f\n", rate,
                static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.checked),
                static_cast<unsigned long long>(lost),
                r.sent ? 100.0 * static_cast<double>(lost) / static_cast<double>(r.sent) : 0.0,
                r.checked ? cpu * 1e6 / static_cast<double>(r.checked) : 0.0, r.rssEarlyKb / 1024.0,
                r.rssLateKb / 1024.0, r.steadyCpuUs);
    if (spoof || exporters > 0) {
      std::printf("%10s RSS MB 30 s -> end: %.1f -> %.1f, peak %.1f\n", "", r.rssSettledKb / 1024.0,
                  r.rssLateKb / 1024.0, r.rssPeakKb / 1024.0);
    }
    if (r.rssMinuteKb > 0)
      std::printf("%10s RSS MB 60 s -> end: %.1f -> %.1f\n", "", r.rssMinuteKb / 1024.0,
                  r.rssLateKb / 1024.0);
    std::fflush(stdout);
    if (lost == 0 && rate > best) best = rate;
  }
  std::printf("highest rate without loss: %.0f datagrams/s\n", best);
  if (busy > 0) {
    ::kill(busy, SIGKILL);
    ::waitpid(busy, nullptr, 0);
  }
  return 0;
}
