// Pacing of dravik-cli send, measured at the receiving end on loopback with the kernel's arrival
// times (so the receiver's own scheduling does not blur them): for each rate, the rate achieved over
// the run, the most datagrams that arrived in any one second (against the rate plus 1%), and how
// many were lost; and the longest time without an arrival, which tells a second short of the rate
// because the sender was not scheduled from one the pacing caused. The fleet arms send from 1,000
// loopback exporters (--exporters). Each arm sends for 5 s; run by hand: build/bench/cli/bench_send.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "cli/SendCommand.h"

namespace {

using Clock = std::chrono::steady_clock;

/// A loopback UDP socket that reads each datagram with the time the kernel received it.
class TimestampedSocket {
 public:
  TimestampedSocket() {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int on = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    // A deep buffer (past the system's maximum where allowed), so that the receiver's own stalls
    // lose nothing and the arrivals show the sender's pacing.
    int buffer = 64 << 20;
    if (::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
      ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &length);
    m_port = ntohs(a.sin_port);
  }
  ~TimestampedSocket() { ::close(m_fd); }
  int Fd() const { return m_fd; }
  std::uint16_t Port() const { return m_port; }
  /// Reads what is waiting, in batches (so that the receiver is not what limits a fast sender);
  /// appends the kernel arrival time of each datagram, in seconds.
  int Drain(std::vector<double>& arrivals) {
    constexpr unsigned kBatch = 64;
    static char data[kBatch][9000];
    static char control[kBatch][64];
    iovec vectors[kBatch];
    mmsghdr messages[kBatch];
    int n = 0;
    for (;;) {
      for (unsigned i = 0; i < kBatch; ++i) {
        vectors[i] = {data[i], sizeof data[i]};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_control = control[i];
        messages[i].msg_hdr.msg_controllen = sizeof control[i];
      }
      const int got = ::recvmmsg(m_fd, messages, kBatch, 0, nullptr);
      if (got <= 0) return n;
      n += got;
      for (int i = 0; i < got; ++i) {
        msghdr& m = messages[i].msg_hdr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec t;
            std::memcpy(&t, CMSG_DATA(c), sizeof t);
            arrivals.push_back(static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9);
          }
        }
      }
    }
  }

 private:
  int m_fd = -1;
  std::uint16_t m_port = 0;
};

void BM_SendPacing(benchmark::State& state) {
  const auto rate = static_cast<double>(state.range(0));
  const auto exporters = state.range(1);
  constexpr double kSeconds = 5;
  for (auto _ : state) {
    TimestampedSocket socket;
    dravik::cli::SendOptions options;
    options.to = "127.0.0.1:" + std::to_string(socket.Port());
    options.rate = std::to_string(static_cast<long long>(rate));
    options.duration = std::to_string(kSeconds);
    if (exporters > 1) options.exporters = std::to_string(exporters);
    if (exporters > 1) options.profile = "compatible";
    std::atomic<bool> stop{false};
    options.stop = &stop;
    std::atomic<bool> done{false};
    std::ostringstream out, err;
    std::thread sender([&] {
      dravik::cli::RunSend(options, out, err);
      done = true;
    });
    std::vector<double> arrivals;
    arrivals.reserve(static_cast<std::size_t>(rate * kSeconds * 1.1));
    auto quiet = Clock::now();
    while (!done || Clock::now() - quiet < std::chrono::milliseconds(200)) {
      pollfd p{socket.Fd(), POLLIN, 0};
      ::poll(&p, 1, 10);
      if (socket.Drain(arrivals) > 0) quiet = Clock::now();
    }
    sender.join();
    std::size_t first = 0, most = 0;
    for (std::size_t last = 0; last < arrivals.size(); ++last) {
      while (arrivals[last] - arrivals[first] >= 1.0) ++first;
      most = std::max(most, last - first + 1);
    }
    // The fewest in any whole second of the run: a window starting at each arrival that ends before
    // the last one.
    std::size_t fewest = arrivals.size();
    for (std::size_t begin = 0, end = 0; begin < arrivals.size(); ++begin) {
      if (arrivals.back() - arrivals[begin] < 1.0) break;
      while (end < arrivals.size() && arrivals[end] - arrivals[begin] < 1.0) ++end;
      fewest = std::min(fewest, end - begin);
    }
    double longestGap = 0;
    for (std::size_t i = 1; i < arrivals.size(); ++i)
      longestGap = std::max(longestGap, arrivals[i] - arrivals[i - 1]);
    const double span =
        arrivals.size() > 1 ? std::chrono::duration<double>(arrivals.back() - arrivals.front()).count() : 0;
    std::uint64_t sent = 0;
    std::istringstream(out.str().substr(5)) >> sent;  // "Sent N datagrams ..."
    state.counters["achieved_per_s"] = span > 0 ? static_cast<double>(arrivals.size() - 1) / span : 0;
    state.counters["achieved_share_of_rate"] =
        span > 0 ? (static_cast<double>(arrivals.size() - 1) / span) / rate : 0;
    state.counters["most_in_1s_share_of_rate"] = static_cast<double>(most) / rate;
    state.counters["fewest_in_1s_share_of_rate"] = static_cast<double>(fewest) / rate;
    state.counters["longest_gap_ms"] = longestGap * 1000;
    state.counters["lost"] = static_cast<double>(sent) - static_cast<double>(arrivals.size());
  }
}
BENCHMARK(BM_SendPacing)
    ->ArgNames({"rate", "exporters"})
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Args({300000, 1})
    ->Args({200000, 1000})
    ->Args({300000, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
