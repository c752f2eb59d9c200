#include "cli/SendCommand.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iomanip>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/Plural.h"
#include "cli/Pacer.h"
#include "environment/DisplayText.h"
#include "reception/CaptureReader.h"
#include "reception/Decapsulate.h"
#include "reception/UdpSender.h"
#include "sflowgen/Profiles.h"

namespace dravik::cli {

namespace {

using Clock = Pacer::Clock;
constexpr const char* kDefaultPort = "6343";
constexpr int kSendRetries = 10;                      // a full send buffer is waited for up to 1 s
constexpr std::chrono::milliseconds kWaitSlice{100};  // how often a wait looks at the stop flag

/// A UDP socket connected to the destination, so that the system reports a refusal (ICMP port
/// unreachable) on the next send.
class SenderSocket {
 public:
  SenderSocket() = default;
  SenderSocket(const SenderSocket&) = delete;
  SenderSocket& operator=(const SenderSocket&) = delete;
  ~SenderSocket() {
    if (m_fd >= 0) ::close(m_fd);
  }
  /// Empty on success, else why it failed.
  std::string Open(const Destination& to, const sockaddr* from, socklen_t fromLength) {
    m_fd = ::socket(to.address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return std::string("cannot open a UDP socket: ") + std::strerror(errno);
    if (from && ::bind(m_fd, from, fromLength) != 0)
      return std::string("cannot use that source address: ") + std::strerror(errno);
    if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&to.address), to.length) != 0) {
      const int error = errno;
      const std::string why = reception::LinkLocalWithoutInterface(to.address, error, to.text);
      return "cannot send to " + to.text + ": " + (why.empty() ? std::strerror(error) : why);
    }
    return {};
  }
  int Fd() const { return m_fd; }

 private:
  int m_fd = -1;
};

constexpr std::size_t kBatch = 64;  // datagrams handed to the system in one sendmmsg call

struct BatchResult {
  std::uint64_t sent = 0;
  std::uint64_t bytes = 0;
  std::uint64_t notSent = 0;
  bool failed = false;  // an error that retrying cannot mend; error holds it
};

/// Sends the n datagrams of one sender with as few sendmmsg calls as the system allows. A refusal
/// reported for an earlier datagram is counted and the datagram tried again; a full send buffer is
/// waited for, briefly; a datagram that still cannot go after kSendRetries tries is given up.
BatchResult SendBatch(int fd, mmsghdr* messages, std::size_t n, std::uint64_t& refusals, int& error) {
  BatchResult result;
  std::size_t i = 0;
  int attempts = 0;
  while (i < n) {
    const int r = ::sendmmsg(fd, messages + i, static_cast<unsigned>(n - i), MSG_DONTWAIT);
    if (r > 0) {
      for (std::size_t k = i; k < i + static_cast<std::size_t>(r); ++k) result.bytes += messages[k].msg_len;
      result.sent += static_cast<std::uint64_t>(r);
      i += static_cast<std::size_t>(r);
      attempts = 0;
      continue;
    }
    error = errno;
    if (error == ECONNREFUSED) {
      ++refusals;
    } else if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, kWaitSlice.count());
    } else if (error != EINTR) {
      result.failed = true;
      return result;
    }
    if (++attempts > kSendRetries) {
      ++result.notSent;
      ++i;
      attempts = 0;
    }
  }
  return result;
}

/// Makes the profile's datagrams on a thread of its own, ahead of the sender, so that making and
/// sending them share two cores: at 300,000 datagrams a second neither keeps up with the other's
/// work added to its own. The datagrams come out in the generator's order, exactly as made.
class GeneratorAhead {
 public:
  using Make = std::function<void(sflowgen::Outgoing&)>;
  /// make: the next datagram into its argument. limit: how many datagrams to make at most (the
  /// run's --count), none when nullopt.
  GeneratorAhead(Make make, std::optional<std::uint64_t> limit)
      : m_make(std::move(make)),
        m_limit(limit.value_or(std::numeric_limits<std::uint64_t>::max())),
        m_slots(kSlots),
        m_thread([this] { run(); }) {}
  ~GeneratorAhead() {
    m_stop.store(true);
    m_thread.join();
  }
  GeneratorAhead(const GeneratorAhead&) = delete;
  GeneratorAhead& operator=(const GeneratorAhead&) = delete;

  /// The next datagram into out, waiting while the thread is behind; false once the limit is made.
  bool Next(sflowgen::Outgoing& out) {
    while (m_taken == m_made.load(std::memory_order_acquire)) {
      if (m_done.load(std::memory_order_acquire) && m_taken == m_made.load(std::memory_order_acquire))
        return false;
      std::this_thread::yield();
    }
    sflowgen::Outgoing& slot = m_slots[m_taken % kSlots];
    out.payload.swap(slot.payload);  // the slot gets the old buffer, the generator replaces it anyway
    out.sender = slot.sender;
    m_takenShared.store(++m_taken, std::memory_order_release);
    return true;
  }

 private:
  static constexpr std::uint64_t kSlots = 8192;

  void run() {
    // Signals are the main thread's: it watches the stop flag they set.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::uint64_t made = 0;
    while (made < m_limit && !m_stop.load(std::memory_order_relaxed)) {
      if (made - m_takenShared.load(std::memory_order_acquire) >= kSlots) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));  // full: the sender is behind
        continue;
      }
      m_make(m_slots[made % kSlots]);  // into the slot's buffer: no allocation
      m_made.store(++made, std::memory_order_release);
    }
    m_done.store(true, std::memory_order_release);
  }

  Make m_make;
  const std::uint64_t m_limit;
  std::vector<sflowgen::Outgoing> m_slots;
  std::atomic<std::uint64_t> m_made{0};         // written by the thread
  std::atomic<std::uint64_t> m_takenShared{0};  // written by the sender
  std::uint64_t m_taken = 0;                    // the sender's own copy
  std::atomic<bool> m_done{false};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;  // last: starts once everything above is ready
};

/// Ends the run on Ctrl-C or SIGTERM while it lasts, so that it still reports what it sent.
class ScopedStopSignals {
 public:
  ScopedStopSignals() {
    s_stop = false;
    struct sigaction action {};
    action.sa_handler = [](int) { s_stop = true; };
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &m_oldInt);
    ::sigaction(SIGTERM, &action, &m_oldTerm);
  }
  ~ScopedStopSignals() {
    ::sigaction(SIGINT, &m_oldInt, nullptr);
    ::sigaction(SIGTERM, &m_oldTerm, nullptr);
  }
  ScopedStopSignals(const ScopedStopSignals&) = delete;
  ScopedStopSignals& operator=(const ScopedStopSignals&) = delete;
  static const std::atomic<bool>* Flag() { return &s_stop; }

 private:
  static inline std::atomic<bool> s_stop{false};
  struct sigaction m_oldInt {};
  struct sigaction m_oldTerm {};
};

std::string AddressText(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
    return std::string("[") + text +
           "]:" + std::to_string(ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port));
  }
  ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port));
}

bool IsIpv4Loopback(const Destination& d) {
  if (d.IsV6()) return false;
  return (ntohl(reinterpret_cast<const sockaddr_in&>(d.address).sin_addr.s_addr) >> 24) == 127;
}

sockaddr_in LoopbackSource(std::uint32_t address) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  return a;
}

std::string Ipv4Text(std::uint32_t address) {
  in_addr a{htonl(address)};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

/// The IPv6 agent address of the exporter at place k of a fleet sending the ipv6-agent profile:
/// 2001:db8::1 for the first, as the profile says, then 2001:db8::2 and on.
std::vector<std::uint8_t> FleetIpv6Agent(std::size_t k) {
  std::vector<std::uint8_t> a{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const auto n = static_cast<std::uint32_t>(k + 1);
  for (int i = 0; i < 4; ++i) a[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return a;
}

/// The datagrams of one exporter in a row, so that its run goes to the system in one call: as many
/// as it sends in 50 ms at its share of the rate, 1 to 16. Longer runs would make each exporter
/// bursty; shorter ones cost a system call per datagram.
std::uint64_t FleetRunLength(double rate, std::size_t exporters) {
  const double perExporter = rate / static_cast<double>(exporters) * 0.05;
  return static_cast<std::uint64_t>(std::clamp(perExporter, 1.0, 16.0));
}

/// Makes room for one socket per exporter: raises the limit of open files up to what the system
/// allows. Empty when there is room, else why not.
std::string RoomForSockets(std::size_t sockets) {
  constexpr rlim_t kSpare = 64;  // standard streams, a capture, the system's own
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  const rlim_t want = static_cast<rlim_t>(sockets) + kSpare;
  if (limit.rlim_cur >= want) return {};
  limit.rlim_cur = std::min(want, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= want) return {};
  return "--exporters " + std::to_string(sockets) +
         " needs a socket per exporter, but this process may open only " + std::to_string(limit.rlim_cur) +
         " files; raise the limit (ulimit -n) or send fewer exporters";
}

/// --exporters N: from 1 to kMaxSendExporters.
std::optional<std::size_t> ParseExporters(const std::string& t, std::string& error) {
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size() || n == 0 || n > kMaxSendExporters) {
    error = "--exporters needs a number of exporters from 1 to " + std::to_string(kMaxSendExporters) +
            ", not '" + t + "'";
    return std::nullopt;
  }
  return n;
}

/// The agent address the exporter at place k of a fleet writes into its datagrams: its source
/// address, or for the ipv6-agent profile 2001:db8::K.
std::vector<std::uint8_t> FleetAgent(const sflowgen::Profile& profile, std::size_t k) {
  if (profile.ipv6Agent) return FleetIpv6Agent(k);
  const std::uint32_t a = FleetSourceAddress(k);
  return {static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
          static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)};
}

/// The profiles a fleet's exporters take in turn: NAME,NAME... or all. Empty and error set when a
/// name is unknown or cannot be part of a fleet.
std::vector<const sflowgen::Profile*> FleetProfiles(const std::string& text, std::string& error) {
  std::vector<const sflowgen::Profile*> chosen;
  if (text.empty() || text == "all") {
    for (const sflowgen::Profile& p : sflowgen::Profiles())
      if (!p.twoAgents) chosen.push_back(&p);
    return chosen;
  }
  std::size_t begin = 0;
  for (;;) {
    const std::size_t comma = text.find(',', begin);
    const std::string name =
        text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
    const sflowgen::Profile* p = sflowgen::FindProfile(name);
    if (!p) {
      std::string names;
      for (const auto& q : sflowgen::Profiles()) names += (names.empty() ? "" : ", ") + std::string(q.name);
      error = "unknown profile '" + name + "' in --profile; the profiles are: " + names + " (or all)";
      return {};
    }
    if (p->twoAgents) {
      error =
          "two-agents sends from two source addresses, and in a fleet each source address is an exporter "
          "of its own; leave it out of --profile with --exporters";
      return {};
    }
    chosen.push_back(p);
    if (comma == std::string::npos) return chosen;
    begin = comma + 1;
  }
}

std::string Seconds(double s) {
  std::ostringstream o;
  o << std::fixed << std::setprecision(2) << s;
  return o.str();
}

}  // namespace

std::uint32_t FleetSourceAddress(std::size_t k) {
  return 0x7F000000u | static_cast<std::uint32_t>(k / 254) << 8 | static_cast<std::uint32_t>(k % 254 + 1);
}

std::optional<Destination> ParseDestination(const std::string& text, std::string& error) {
  std::string host = text;
  std::string port = kDefaultPort;
  if (text.empty()) {
    error = "--to needs a destination, e.g. --to 127.0.0.1:6343";
    return std::nullopt;
  }
  if (text[0] == '[') {
    const auto close = text.find(']');
    const std::string rest = close == std::string::npos ? "" : text.substr(close + 1);
    if (close == std::string::npos || (!rest.empty() && (rest[0] != ':' || rest.size() == 1))) {
      error = "--to '" + text + "' is not [IPv6 address]:PORT";
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    if (!rest.empty()) port = rest.substr(1);
  } else if (auto colon = text.find(':');
             colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned portNumber = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  if (ec != std::errc() || end != port.data() + port.size() || portNumber == 0 || portNumber > 65535) {
    error = "the port in --to must be a number from 1 to 65535, not '" + port + "'";
    return std::nullopt;
  }
  if (host.empty()) {
    error = "--to '" + text + "' names no host";
    return std::nullopt;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0 || !found) {
    error = "cannot find the host '" + host + "' of --to: " + ::gai_strerror(rc);
    return std::nullopt;
  }
  Destination d;
  std::memcpy(&d.address, found->ai_addr, found->ai_addrlen);
  d.length = found->ai_addrlen;
  ::freeaddrinfo(found);
  d.text = AddressText(d.address);
  return d;
}

std::optional<double> ParseRate(const std::string& text, std::string& error) {
  double rate = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), rate);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(rate) || rate <= 0 ||
      rate > kMaxSendRate) {
    error = "--rate needs datagrams per second, a number above 0 and at most 1000000, not '" + text + "'";
    return std::nullopt;
  }
  return rate;
}

void PrintProfiles(std::ostream& out) {
  out << "Profiles of dravik-cli send (--profile NAME):\n";
  for (const sflowgen::Profile& p : sflowgen::Profiles()) {
    out << "\n  " << p.name << "\n      sends:   " << p.does << "\n      reports: " << p.expect << '\n';
  }
}

int RunSend(const SendOptions& options, std::ostream& out, std::ostream& err) {
  auto fail = [&err](const std::string& message) {
    err << "dravik-cli send: " << EscapeControlBytes(message) << '\n';
    return 2;
  };
  if (options.listProfiles) {
    PrintProfiles(out);
    return 0;
  }
  std::string error;
  if (options.listExporters) {
    if (options.exporters.empty()) return fail("--list-exporters lists the fleet of --exporters N: give it");
    const auto n = ParseExporters(options.exporters, error);
    if (!n) return fail(error);
    const auto profiles = FleetProfiles(options.profile, error);
    if (profiles.empty()) return fail(error);
    // One line per exporter: source address, profile, and the agent address its datagrams carry.
    for (std::size_t k = 0; k < *n; ++k) {
      const sflowgen::Profile& p = *profiles[k % profiles.size()];
      const std::vector<std::uint8_t> agent = FleetAgent(p, k);
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(agent.size() == 16 ? AF_INET6 : AF_INET, agent.data(), text, sizeof text);
      out << Ipv4Text(FleetSourceAddress(k)) << ' ' << p.name << ' ' << (p.netflow ? "-" : text) << '\n';
    }
    return 0;
  }
  const auto destination = ParseDestination(options.to, error);
  if (!destination) return fail(error);
  const auto rate = ParseRate(options.rate, error);
  if (!rate) return fail(error);
  std::optional<double> duration;
  if (!options.duration.empty()) {
    double seconds = 0;
    auto [end, ec] =
        std::from_chars(options.duration.data(), options.duration.data() + options.duration.size(), seconds);
    if (ec != std::errc() || end != options.duration.data() + options.duration.size() ||
        !std::isfinite(seconds) || seconds <= 0 || seconds > kMaxSendSeconds)
      return fail("--duration needs a number of seconds above 0 and at most 31536000, not '" +
                  options.duration + "'");
    duration = seconds;
  }
  std::optional<std::uint64_t> count;
  if (!options.count.empty()) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(options.count.data(), options.count.data() + options.count.size(), n);
    if (ec != std::errc() || end != options.count.data() + options.count.size() || n == 0)
      return fail("--count needs a whole number of datagrams above 0, not '" + options.count + "'");
    count = n;
  }
  if (count && duration) return fail("give either --count or --duration, not both");
  unsigned capturePort = 0;
  {
    const std::string& t = options.capturePort;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), capturePort);
    if (ec != std::errc() || end != t.data() + t.size() || capturePort == 0 || capturePort > 65535)
      return fail("--capture-port needs a number from 1 to 65535, not '" + t + "'");
  }

  const bool replay = !options.fromCapture.empty();
  if (replay && !options.profile.empty()) return fail("give either --profile or --from-capture, not both");
  // A fleet: N exporters from loopback source addresses, each with a profile of the list in turn.
  std::size_t exporters = 0;
  std::vector<const sflowgen::Profile*> fleetProfiles;
  if (!options.exporters.empty()) {
    const auto n = ParseExporters(options.exporters, error);
    if (!n) return fail(error);
    exporters = *n;
    if (replay) return fail("give either --exporters or --from-capture, not both");
    if (!options.agent.empty())
      return fail("--exporters gives each exporter its source address as agent address; leave out --agent");
    if (!IsIpv4Loopback(*destination))
      return fail(
          "--exporters sends from loopback addresses (127.0.0.1 on), so it needs a destination in "
          "127.0.0.0/8, not " +
          destination->text);
    fleetProfiles = FleetProfiles(options.profile, error);
    if (fleetProfiles.empty()) return fail(error);
  } else if (options.profile == "all" || options.profile.find(',') != std::string::npos) {
    return fail("a list of profiles (" + options.profile + ") is for a fleet: add --exporters N");
  }
  const bool fleet = exporters > 0;
  const std::string profileName = options.profile.empty() ? "compatible" : options.profile;
  const sflowgen::Profile* profile = fleet ? fleetProfiles.front() : sflowgen::FindProfile(profileName);
  if (!replay && !profile) {
    std::string names;
    for (const auto& p : sflowgen::Profiles()) names += (names.empty() ? "" : ", ") + std::string(p.name);
    return fail("unknown profile '" + profileName + "'; the profiles are: " + names);
  }
  std::optional<std::vector<std::uint8_t>> agent;
  if (!options.agent.empty()) {
    std::uint8_t bytes[16];
    if (::inet_pton(AF_INET, options.agent.c_str(), bytes) == 1) {
      agent.emplace(bytes, bytes + 4);
    } else if (::inet_pton(AF_INET6, options.agent.c_str(), bytes) == 1) {
      agent.emplace(bytes, bytes + 16);
    } else {
      return fail("--agent needs an IPv4 or IPv6 address, not '" + options.agent + "'");
    }
  }

  // Where the datagrams come from: the capture's sFlow payloads, or the profile's generator (the
  // fleet's, one per exporter).
  std::unique_ptr<reception::CaptureReader> capture;
  std::uint64_t skipped = 0;
  // UDP datagrams to the port a listener would not take: empty ones and those over its buffer.
  std::uint64_t skippedEmpty = 0, skippedOversized = 0;
  std::unique_ptr<sflowgen::ProfileGenerator> generator;
  std::unique_ptr<sflowgen::FleetGenerator> fleetGenerator;
  const double planned = count ? static_cast<double>(*count) : *rate * duration.value_or(kDefaultSendSeconds);
  if (replay) {
    try {
      capture = std::make_unique<reception::CaptureReader>(options.fromCapture);
    } catch (const std::exception& e) {
      return fail(std::string("--from-capture: ") + e.what());
    }
  } else if (fleet) {
    std::vector<sflowgen::FleetGenerator::Member> members(exporters);
    for (std::size_t k = 0; k < exporters; ++k) {
      members[k].profile = fleetProfiles[k % fleetProfiles.size()];
      members[k].agent = FleetAgent(*members[k].profile, k);
    }
    // A count shared among the exporters: no run longer than an exporter's share, or the first
    // exporters would send all of a small count and the others nothing.
    std::uint64_t runLength = FleetRunLength(*rate, exporters);
    if (count) runLength = std::clamp<std::uint64_t>(*count / exporters, 1, runLength);
    fleetGenerator = std::make_unique<sflowgen::FleetGenerator>(
        members, static_cast<std::uint64_t>(planned / static_cast<double>(exporters)), runLength);
  } else {
    generator =
        std::make_unique<sflowgen::ProfileGenerator>(*profile, static_cast<std::uint64_t>(planned), agent);
  }
  std::optional<GeneratorAhead> ahead;
  if (generator) ahead.emplace([&g = *generator](sflowgen::Outgoing& o) { g.Next(o); }, count);
  if (fleetGenerator) ahead.emplace([&g = *fleetGenerator](sflowgen::Outgoing& o) { g.Next(o); }, count);
  std::size_t sinceRelease = 0;
  auto produce = [&](sflowgen::Outgoing& next) -> bool {
    if (ahead) return ahead->Next(next);
    reception::CapturedPacket packet;
    while (capture->Next(packet)) {
      // Each payload is copied below, so the capture read so far is never needed again.
      sinceRelease += packet.captured;
      if (sinceRelease >= reception::kReleaseReadEvery) {
        capture->ReleaseBefore(packet.data);
        sinceRelease = 0;
      }
      auto d = reception::Decapsulate(capture->Link(), packet.data, packet.captured, packet.wireLength,
                                      static_cast<std::uint16_t>(capturePort));
      if (d.kind != reception::PacketKind::Datagram) {
        if (d.kind == reception::PacketKind::Empty)
          ++skippedEmpty;
        else if (d.kind == reception::PacketKind::Oversized)
          ++skippedOversized;
        else
          ++skipped;
        continue;
      }
      next.payload.assign(d.payload, d.payload + d.payloadSize);
      next.sender = 0;
      return true;
    }
    return false;
  };

  // One socket per sender, bound to its source address: a fleet's exporters send from 127.0.0.1
  // on, the second agent of two-agents from 127.0.0.2.
  const bool twoSenders = !replay && !fleet && profile->twoAgents;
  if (twoSenders && !IsIpv4Loopback(*destination))
    return fail(
        "the two-agents profile sends from 127.0.0.1 and 127.0.0.2, so it needs a destination in "
        "127.0.0.0/8, not " +
        destination->text);
  const std::size_t senders = fleet ? exporters : twoSenders ? 2 : 1;
  if (fleet) {
    if (std::string problem = RoomForSockets(senders); !problem.empty()) return fail(problem);
  }
  std::vector<SenderSocket> sockets(senders);
  for (std::size_t i = 0; i < senders; ++i) {
    const bool bound = fleet || twoSenders;
    sockaddr_in source = LoopbackSource(FleetSourceAddress(i));
    std::string problem = sockets[i].Open(
        *destination, bound ? reinterpret_cast<sockaddr*>(&source) : nullptr, bound ? sizeof source : 0);
    if (!problem.empty()) return fail(problem);
  }

  std::optional<ScopedStopSignals> signals;
  const std::atomic<bool>* stop = options.stop;
  if (!stop) {
    signals.emplace();
    stop = ScopedStopSignals::Flag();
  }

  const auto start = Clock::now();
  // No end in time (max) when a count or the end of the capture ends the run.
  const Clock::time_point deadline =
      count || (replay && !duration)
          ? Clock::time_point::max()
          : start + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(duration.value_or(kDefaultSendSeconds)));
  Pacer pacer(*rate, start);
  std::uint64_t sent = 0, bytes = 0, refusals = 0, notSent = 0;
  int lastError = 0;
  bool stopped = false, failedHard = false;
  // The datagrams due are sent in batches: one system call for up to kBatch of them.
  std::vector<sflowgen::Outgoing> batch(kBatch);
  std::vector<iovec> vectors(kBatch);
  std::vector<mmsghdr> messages(kBatch);
  const double interval = 1.0 / *rate;
  while (!count || pacer.Count() < *count) {
    const auto due = pacer.Due(Clock::now());
    if (due >= deadline) break;
    while (Clock::now() < due && !stop->load())
      std::this_thread::sleep_until(std::min(due, Clock::now() + kWaitSlice));
    if (stop->load()) {
      stopped = true;
      break;
    }
    std::uint64_t want = std::max<std::uint64_t>(1, pacer.BatchCount(Clock::now(), kBatch));
    if (count) want = std::min(want, *count - pacer.Count());
    if (deadline != Clock::time_point::max()) {
      // Only datagrams due before the end go.
      const double left = std::chrono::duration<double>(deadline - due).count();
      want = std::min(want, static_cast<std::uint64_t>(std::ceil(left / interval)));
    }
    std::size_t n = 0;
    while (n < want && produce(batch[n])) ++n;
    if (n == 0) break;
    for (std::size_t i = 0; i < n;) {
      std::size_t end = i;
      while (end < n && batch[end].sender == batch[i].sender) {
        vectors[end] = {batch[end].payload.data(), batch[end].payload.size()};
        messages[end] = {};
        messages[end].msg_hdr.msg_iov = &vectors[end];
        messages[end].msg_hdr.msg_iovlen = 1;
        ++end;
      }
      const BatchResult r =
          SendBatch(sockets[batch[i].sender].Fd(), messages.data() + i, end - i, refusals, lastError);
      sent += r.sent;
      bytes += r.bytes;
      notSent += r.notSent;
      if (r.failed) {
        failedHard = true;
        break;
      }
      i = end;
    }
    if (failedHard) break;
    pacer.Sent(Clock::now(), n);
    if (n < want) break;  // the capture has no more datagrams
  }
  // A stop while the capture was read (from a pipe, say) interrupts the read: the sending was stopped,
  // the capture is not damaged.
  if (stop->load()) stopped = true;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (sent > 0) {
    std::vector<int> fds;
    for (const SenderSocket& socket : sockets) fds.push_back(socket.Fd());
    refusals += reception::TakePendingRefusals(fds);
  }

  std::string what = replay ? "of " + options.fromCapture : "of profile " + std::string(profile->name);
  std::string from = twoSenders ? " from 127.0.0.1 and 127.0.0.2" : "";
  if (fleet) {
    std::string names;
    for (std::size_t i = 0; i < std::min(exporters, fleetProfiles.size()); ++i)
      names += (i ? ", " : "") + std::string(fleetProfiles[i]->name);
    what = "of " + Plural(exporters, "exporter", "exporters") + " (" +
           (std::min(exporters, fleetProfiles.size()) == 1 ? "profile " : "profiles ") + names + ")";
    from = exporters == 1 ? " from 127.0.0.1"
                          : " from 127.0.0.1 to " + Ipv4Text(FleetSourceAddress(exporters - 1));
  }
  out << "Sent " << Plural(sent, "datagram", "datagrams") << " (" << bytes << " bytes) "
      << EscapeControlBytes(what) << " to " << destination->text << from << " in " << Seconds(elapsed)
      << " s (" << std::fixed << std::setprecision(1) << (elapsed > 0 ? sent / elapsed : 0.0)
      << " datagrams/s)" << (stopped ? ", stopped early" : "") << ".\n"
      << std::defaultfloat;
  if (replay && skipped > 0)
    out << "Skipped " << Plural(skipped, "packet", "packets") << " of the capture that "
        << (skipped == 1 ? "is not a UDP datagram" : "are not UDP datagrams") << " to port " << capturePort
        << ".\n";
  if (replay && skippedEmpty + skippedOversized > 0) {
    reception::UdpSocket::Statistics dropped;
    dropped.empty = skippedEmpty;
    dropped.oversized = skippedOversized;
    const std::vector<std::string> phrases = reception::SkippedBySocket(dropped);
    out << "Skipped " << phrases.front() << (phrases.size() > 1 ? " and " + phrases.back() : std::string())
        << " to port " << capturePort << " of the capture, which a listener drops.\n";
  }
  // A capture that breaks off is told, as check tells it: what lies behind the break was not sent.
  const bool damaged = replay && !stopped && !capture->Break().empty() && !capture->BreakIsCutShortEnd();
  if (replay && !stopped && capture->BreakIsCutShortEnd())
    out << "The capture's last packet is cut short (the capture tool stopped while writing it): it was not "
           "sent.\n";
  if (damaged)
    out << "The capture is damaged after its last packet sent (" << EscapeControlBytes(capture->Break())
        << "): the rest of it was not sent.\n";
  if (refusals > 0)
    out << "The destination refused " << Plural(refusals, "time", "times")
        << " (ICMP port unreachable): nothing was listening on " << destination->text
        << " then. Start the listener first.\n";
  if (notSent > 0) out << Plural(notSent, "datagram", "datagrams") << " could not be sent.\n";
  out << std::flush;
  if (failedHard) {
    fail("cannot send to " + destination->text + ": " + std::strerror(lastError));
    return sent == 0 ? 2 : 1;
  }
  if (replay && sent == 0 && !stopped && skippedEmpty + skippedOversized > 0)
    return fail("the capture's UDP datagrams to port " + std::to_string(capturePort) +
                " are all empty or over " + std::to_string(reception::kMaxDatagramSize) +
                " bytes, which a listener drops: nothing was sent");
  if (replay && sent == 0 && !stopped)
    return fail("the capture holds no UDP datagram to port " + std::to_string(capturePort) +
                "; give the exporter's port with --capture-port");
  return refusals > 0 || notSent > 0 || damaged ? 1 : 0;
}

Command AddSendCommand(CLI::App& app, const CliContext& context) {
  auto options = std::make_shared<SendOptions>();
  CLI::App* send =
      app.add_subcommand("send", "Send synthetic sFlow datagrams (or a capture's) to a listener");
  send->add_option("--to", options->to, "where to send: HOST[:PORT] (port 6343 if left out), [IPv6]:PORT")
      ->type_name("HOST[:PORT]");
  send->add_option("--profile", options->profile,
                   "what to send (default: compatible); see --list-profiles. With --exporters a list "
                   "NAME,NAME... taken in turn, or all (the default there)")
      ->type_name("NAME");
  send->add_option("--exporters", options->exporters,
                   "a fleet of N exporters, from 127.0.0.1, 127.0.0.2, ... (127.0.1.1 after 127.0.0.254)")
      ->type_name("N");
  send->add_option("--rate", options->rate, "datagrams per second (default 1000)")->type_name("R");
  send->add_option("--duration", options->duration, "stop after S seconds (default 10)")->type_name("S");
  send->add_option("--count", options->count, "stop after N datagrams")->type_name("N");
  send->add_option("--agent", options->agent, "the agent address the datagrams carry (IPv4 or IPv6)")
      ->type_name("A");
  send->add_option("--from-capture", options->fromCapture,
                   "send the sFlow datagrams of this pcap or pcapng capture instead")
      ->type_name("FILE");
  send->add_option("--capture-port", options->capturePort,
                   "the sFlow UDP port in that capture (default 6343)")
      ->type_name("N");
  send->add_flag("--list-profiles", options->listProfiles,
                 "list the profiles and what a check reports for each");
  send->add_flag(
      "--list-exporters", options->listExporters,
      "with --exporters: list each exporter (source address, profile, agent address); send nothing");
  send->footer(
      "Sends real UDP datagrams, paced at the rate, until the duration (default 10 s) or the count;\n"
      "a capture is sent once through unless --duration or --count ends it sooner. Prints what it sent.\n"
      "Start dravik-cli listen (or the window) first.\n"
      "\n"
      "Example: dravik-cli send --to 127.0.0.1:6343 --profile qinq --count 500\n"
      "\n"
      "A fleet (--exporters N): each exporter sends from its own loopback address, which is also the\n"
      "agent address in its datagrams (with ipv6-agent, 2001:db8::K for the K-th exporter), with its\n"
      "own sequence numbers; the exporters take the profiles of --profile in turn, every profile but\n"
      "two-agents when it is all or left out (two-agents sends from two addresses, which a fleet\n"
      "counts as two exporters). The destination must be in 127.0.0.0/8. --rate and --count are the\n"
      "fleet's totals, shared evenly among the exporters.\n"
      "  dravik-cli send --to 127.0.0.1:6343 --exporters 100 --profile compatible,qinq --rate 10000\n"
      "\n"
      "Exit status: 0 everything was sent, 1 the destination refused or some datagrams could not be\n"
      "sent, 2 bad input or no sending possible.");
  return {send, [options, &context] { return RunSend(*options, context.out, context.err); }};
}

}  // namespace dravik::cli
