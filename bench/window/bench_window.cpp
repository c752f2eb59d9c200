// Reception at a fixed datagram rate: the real window (offscreen) receives realistic sFlow datagrams
// over loopback from a sender thread that paces them, for a bounded time; the benchmark reports how
// many were sent and checked, how many were lost, and the longest pause of the window's event loop.
//
//   bench_window                                   every rate in the table below, 10 s each
//   bench_window --benchmark_filter='/100000/'     one rate
//   DRAVIK_FLOOD_SECONDS=600 bench_window --benchmark_filter=SpoofedSenderFlood
//                                                  ten minutes of spoofed senders: memory stays flat
//
// "lost" counts datagrams the system dropped because the window fell behind (socket buffer full).
// The figures depend on the machine and what else runs on it: a run on a loaded machine loses more.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "sflowgen/SFlowBuilder.h"
#include "testsupport/PacedSender.h"
#include "window/TForm1.h"
#include "window/UdpReceiver.h"

namespace {

using namespace dravik;
using Clock = std::chrono::steady_clock;
using dravik::test::PacedSender;

/// CPU time used so far by the calling thread, in microseconds.
double ThreadCpuMicroseconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

std::uint64_t DatagramsChecked(TForm1& form) {
  std::uint64_t n = 0;
  for (const TSenderCount& s : form.Checker().IPs()) n += s.Count;
  return n;
}

/// Runs the sender on a thread of its own, so that this one is left to the window's event loop.
struct SendingThread {
  SendingThread(PacedSender& sender, std::uint64_t rate, std::chrono::seconds duration)
      : thread([this, &sender, rate, duration] {
          sent = sender.Run(static_cast<double>(rate), duration);
          done = true;
        }) {}
  /// Waits for the sender; returns how many datagrams it sent.
  std::uint64_t Join() {
    thread.join();
    return sent;
  }
  std::atomic<bool> done{false};
  std::uint64_t sent = 0;
  std::thread thread;  // declared last: it starts once the members above are made
};

/// Shows the window and starts it on 127.0.0.1 and a free port, as a user would; false when it did
/// not start.
bool StartOnLoopback(TForm1& form) {
  form.show();
  auto* address = form.findChild<QComboBox*>("ComboBox1");
  address->setCurrentIndex(address->findText("127.0.0.1"));
  form.findChild<QLineEdit*>("Edit1")->setText("0");
  form.findChild<QPushButton*>("Button1")->click();
  return form.Server().IsActive();
}

void BM_WindowReception(benchmark::State& state) {
  const auto rate = static_cast<std::uint64_t>(state.range(0));
  const auto duration = std::chrono::seconds(state.range(1));
  for (auto _ : state) {
    std::recursive_mutex packetLock;
    TForm1 form(packetLock);
    if (!StartOnLoopback(form)) {
      state.SkipWithError("the window did not start");
      return;
    }

    // The event loop's responsiveness: a 10 ms timer notes the longest gap between its ticks.
    QElapsedTimer probeClock;
    probeClock.start();
    qint64 lastTick = 0, longestGap = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
      const qint64 now = probeClock.elapsed();
      longestGap = std::max(longestGap, now - lastTick);
      lastTick = now;
    });
    probe.start(10);

    PacedSender sender(form.Server().LocalPort());
    SendingThread sending(sender, rate, duration);

    // Run the window until the sender is done and nothing more arrives for 300 ms.
    const double cpuBefore = ThreadCpuMicroseconds();
    QEventLoop loop;
    QTimer watch;
    std::uint64_t lastChecked = 0;
    auto lastProgress = Clock::now();
    QObject::connect(&watch, &QTimer::timeout, [&] {
      const std::uint64_t checked = DatagramsChecked(form);
      if (checked != lastChecked) {
        lastChecked = checked;
        lastProgress = Clock::now();
      }
      if (sending.done && Clock::now() - lastProgress > std::chrono::milliseconds(300)) loop.quit();
    });
    watch.start(50);
    loop.exec();
    const std::uint64_t sent = sending.Join();
    probe.stop();
    const double windowCpu = ThreadCpuMicroseconds() - cpuBefore;

    const std::uint64_t checked = DatagramsChecked(form);
    state.SetIterationTime(static_cast<double>(duration.count()));
    state.counters["rate"] = static_cast<double>(rate);
    state.counters["sent"] = static_cast<double>(sent);
    state.counters["checked"] = static_cast<double>(checked);
    state.counters["lost"] = static_cast<double>(sent - checked);
    state.counters["longest_loop_gap_ms"] = static_cast<double>(longestGap);
    state.counters["rcvbuf_bytes"] = static_cast<double>(form.Server().ReceiveBufferBytes());
    // Main-thread CPU per checked datagram: reading, checking and everything else the window did.
    state.counters["window_cpu_us_per_datagram"] = checked ? windowCpu / static_cast<double>(checked) : 0.0;
    state.counters["wakeups"] = static_cast<double>(form.Server().Stats().wakeups);
    form.findChild<QPushButton*>("Button4")->click();
  }
}
BENCHMARK(BM_WindowReception)
    ->ArgNames({"rate", "seconds"})
    ->Args({50000, 10})
    ->Args({100000, 10})
    ->Args({125000, 10})
    ->Args({150000, 10})
    ->Args({200000, 10})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

/// Resident memory of this process, in MiB.
double ResidentMiB() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

/// A flood of spoofed senders at `rate` datagrams a second for `seconds`, into the real window with
/// its five-second tally: the window's memory after the first 30 seconds (when every bounded list is
/// full) against its memory at the end shows whether it stays flat.
void BM_SpoofedSenderFlood(benchmark::State& state) {
  const auto rate = static_cast<std::uint64_t>(state.range(0));
  const char* seconds = std::getenv("DRAVIK_FLOOD_SECONDS");  // e.g. 600 for the ten-minute run
  const auto duration = std::chrono::seconds(seconds ? std::atol(seconds) : state.range(1));
  for (auto _ : state) {
    std::recursive_mutex packetLock;
    TForm1 form(packetLock);
    if (!StartOnLoopback(form)) {
      state.SkipWithError("the window did not start");
      return;
    }
    const double startMiB = ResidentMiB();
    PacedSender sender(form.Server().LocalPort(), PacedSender::Mode::Spoofed);
    SendingThread sending(sender, rate, duration);

    // By then every bounded list is full: the senders (65,536), the debug lines the checker keeps
    // while Debug Log is off (2^20), and the pending results of a five-second tally.
    constexpr auto kSettled = std::chrono::seconds(30);
    const auto began = Clock::now();
    double atSettledMiB = 0, peakMiB = 0;
    QEventLoop loop;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      const double now = ResidentMiB();
      peakMiB = std::max(peakMiB, now);
      if (atSettledMiB == 0 && Clock::now() - began >= kSettled) atSettledMiB = now;
      if (sending.done) loop.quit();
    });
    watch.start(250);
    loop.exec();
    const std::uint64_t sent = sending.Join();
    form.Timer1Timer();  // one last tally, so the list box holds the final lists
    const double endMiB = ResidentMiB();

    const TSenderList& ips = form.Checker().IPs();
    std::uint64_t checked = ips.OtherSenders();
    for (const TSenderCount& s : ips) checked += s.Count;
    state.SetIterationTime(static_cast<double>(duration.count()));
    state.counters["rate"] = static_cast<double>(rate);
    state.counters["sent"] = static_cast<double>(sent);
    state.counters["checked"] = static_cast<double>(checked);
    state.counters["senders_listed"] = static_cast<double>(ips.Size());
    state.counters["other_senders"] = static_cast<double>(ips.OtherSenders());
    state.counters["rss_start_mib"] = startMiB;
    state.counters["rss_30s_mib"] = atSettledMiB;
    state.counters["rss_end_mib"] = endMiB;
    state.counters["rss_peak_mib"] = peakMiB;
    state.counters["growth_after_30s_mib"] = endMiB - atSettledMiB;
    state.counters["debug_lines"] = static_cast<double>(form.Checker().DebugList().Count());
    form.findChild<QPushButton*>("Button4")->click();
  }
}
BENCHMARK(BM_SpoofedSenderFlood)
    ->ArgNames({"rate", "seconds"})
    ->Args({100000, 60})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

/// One tally with full lists: 1000 flow lines into the flow list box, the senders, and the fold of
/// the check results of five seconds at `range(0)` datagrams per second (short version-4 datagrams
/// that are quick to check make up the pending results).
void BM_Tally(benchmark::State& state) {
  std::recursive_mutex packetLock;
  TForm1 form(packetLock);
  form.show();
  for (std::uint32_t i = 0; i < 200; ++i) {
    const sflowgen::Bytes next = sflowgen::EncodeDatagram(sflowgen::RealisticDatagram(i + 1));
    form.Run().Check(next.data(), next.size(), "192.0.2.7");
  }
  const std::size_t pending = static_cast<std::size_t>(state.range(0)) * 5;
  const sflowgen::Bytes version4{0, 0, 0, 4};
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < pending; ++i) form.Run().Check(version4.data(), version4.size(), "192.0.2.7");
    form.Checker().ClearDebugList();
    state.ResumeTiming();
    form.Timer1Timer();
  }
  state.counters["flow_lines"] = static_cast<double>(form.Checker().Flows().Count());
}
BENCHMARK(BM_Tally)->ArgName("rate")->Arg(100000)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
