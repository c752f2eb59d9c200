// Pacing of dravik-cli send, measured at the receiving end on loopback with the kernel's arrival
// times (so the receiver's own scheduling does not blur them): for each rate, the rate achieved over
// the run, the most datagrams that arrived in any one second (against the rate plus 1%), and how
// many were lost. Each arm sends for 5 s; run by hand: build/bench/cli/bench_send.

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
    int buffer = 16 << 20;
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
  /// Reads what is waiting; appends the kernel arrival time of each datagram, in seconds.
  int Drain(std::vector<double>& arrivals) {
    int n = 0;
    for (;;) {
      char data[9000];
      char control[64];
      iovec v{data, sizeof data};
      msghdr m{};
      m.msg_iov = &v;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      if (::recvmsg(m_fd, &m, 0) < 0) return n;
      ++n;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec t;
          std::memcpy(&t, CMSG_DATA(c), sizeof t);
          arrivals.push_back(static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9);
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
  constexpr double kSeconds = 5;
  for (auto _ : state) {
    TimestampedSocket socket;
    dravik::cli::SendOptions options;
    options.to = "127.0.0.1:" + std::to_string(socket.Port());
    options.rate = std::to_string(static_cast<long long>(rate));
    options.duration = std::to_string(kSeconds);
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
    const double span =
        arrivals.size() > 1 ? std::chrono::duration<double>(arrivals.back() - arrivals.front()).count() : 0;
    std::uint64_t sent = 0;
    std::istringstream(out.str().substr(5)) >> sent;  // "Sent N datagrams ..."
    state.counters["achieved_per_s"] = span > 0 ? static_cast<double>(arrivals.size() - 1) / span : 0;
    state.counters["achieved_share_of_rate"] =
        span > 0 ? (static_cast<double>(arrivals.size() - 1) / span) / rate : 0;
    state.counters["most_in_1s_share_of_rate"] = static_cast<double>(most) / rate;
    state.counters["lost"] = static_cast<double>(sent) - static_cast<double>(arrivals.size());
  }
}
BENCHMARK(BM_SendPacing)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
