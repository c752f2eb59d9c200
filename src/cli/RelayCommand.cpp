#include "cli/RelayCommand.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Plural.h"
#include "checker/sfdecode.h"
#include "checkrun/CheckRun.h"
#include "cli/CheckCommand.h"
#include "cli/Pacer.h"
#include "cli/Privileges.h"
#include "cli/StopSignals.h"
#include "collect/Tally.h"
#include "environment/DisplayText.h"
#include "environment/NoxTimezone.h"
#include "reception/CaptureReader.h"
#include "reception/Decapsulate.h"
#include "reception/UdpSender.h"
#include "reception/UdpSocket.h"
#include "relay/CopyRing.h"
#include "relay/LoopGuard.h"
#include "relay/Rewriter.h"
#include "report/ReportModel.h"

namespace dravik::cli {

namespace {

using Clock = std::chrono::steady_clock;
using reception::kMaxDatagramSize;

constexpr const char* kProgramName = "dravik-cli";
constexpr auto kMaxDrain = std::chrono::milliseconds(50);
// Refused senders named one by one at most; further ones are only counted.
constexpr std::size_t kMaxNamedRefusedSenders = 64;
// The sender the output check sees when the relay's own address is not known (a dry run).
constexpr const char* kRelaySenderText = "relay";
// The fixes with a stated cost, which a dry run tries beside the chosen ones.
constexpr unsigned kOptInFixes =
    static_cast<unsigned>(relay::Fix::SourceAsIfIndex) | static_cast<unsigned>(relay::Fix::StripOuterTag);

/// One check run over a stream of datagrams and the summary the relay shows of it. The relay has
/// two: what it receives and what it sends.
class SelfCheck {
 public:
  SelfCheck(TCheckRun::Clock clock, TimeFormatter formatter)
      : m_run(std::move(clock), std::move(formatter), false) {}  // debug lines are never saved here

  void Check(std::span<const std::uint8_t> datagram, std::string_view sender) {
    m_run.Check(datagram.data(), datagram.size(), sender);
  }
  std::uint64_t Datagrams() const { return m_run.Datagrams(); }

  const TReportModel& Model() { return m_run.Report(); }
  TCheckSource& Source() { return m_run.Source(); }

  /// "not usable, 0% of sampled packets" or, without the unit, "compatible for flows, 100%": the
  /// share of the sampled packets Veltrix shows that become flows, as the verdict counts them.
  std::string Summary(bool withUnit = true) {
    if (m_run.Datagrams() == 0) return "nothing yet";
    const TReportModel& m = Model();
    const std::string& level = m.Verdict.LevelName;
    if (m.Packets.Showable() == 0) return level + ", no sampled packet Veltrix shows";
    return level + ", " + ShownPacketsPercent(m.Packets) + (withUnit ? " of sampled packets" : "");
  }

 private:
  TCheckRun m_run;
};

/// What the relay receives and what it sends, each checked as `check` would (and, in a dry run,
/// the output with the opt-in fixes not chosen). Live, the checks run on a thread of their own,
/// fed copies through a ring: forwarding never waits for them. When they fall behind and the ring
/// is full, datagrams go out unchecked and are counted, so the verdicts cover fewer datagrams than
/// were relayed and say so.
class SelfChecks {
 public:
  static constexpr std::size_t kPerLock = 256;
  static constexpr int kCheckNiceness = 10;  // added to the relay's own
  static constexpr std::uint64_t kWakeAfterCopies = 64;
  static constexpr auto kWakeAfter = std::chrono::milliseconds(20);

  SelfChecks(TCheckRun::Clock clock, TimeFormatter formatter, std::unique_ptr<relay::Rewriter> shadow,
             std::size_t ringBytes)
      : m_in(clock, formatter), m_out(clock, formatter), m_shadow(std::move(shadow)), m_ring(ringBytes) {
    if (m_shadow) m_shadowCheck = std::make_unique<SelfCheck>(clock, formatter);
  }
  ~SelfChecks() { Finish(); }

  /// The sender the output check sees: the relay's own address.
  void SetRelaySender(std::string sender) { m_relaySender = std::move(sender); }

  /// Checks from now on on a thread of their own, fed by Offer.
  void Start() {
    m_thread = std::thread([this] {
      // Behind the forwarding when both want the processor: a datagram the check skips is counted,
      // one the forwarding misses is lost.
      const auto thread = static_cast<id_t>(::gettid());
      errno = 0;
      const int niceness = ::getpriority(PRIO_PROCESS, thread);
      if (errno == 0) ::setpriority(PRIO_PROCESS, thread, std::min(niceness + kCheckNiceness, 19));
      while (m_ring.Wait()) {
        std::lock_guard lock(m_mutex);
        m_ring.Pop(kPerLock, [this](std::span<const std::uint8_t> in, std::span<const std::uint8_t> out,
                                    std::string_view sender) { check(in, out.empty() ? in : out, sender); });
      }
    });
  }
  /// Forwarding side, after Start: a copy of a datagram as it came and, when the relay changed it,
  /// as it goes out. Never waits: with the ring full the datagram is counted as not checked.
  void Offer(std::span<const std::uint8_t> in, std::span<const std::uint8_t> out, bool changed,
             std::string_view sender, Clock::time_point now) {
    if (!m_ring.Push(in, changed ? out : std::span<const std::uint8_t>(), sender)) {
      ++m_unchecked;
      return;
    }
    if (m_waiting++ == 0) m_firstWaiting = now;
  }
  /// Forwarding side, after a batch of Offers: wakes the checking thread if it sleeps, once enough
  /// copies wait or the oldest has waited long enough (or always, with now), so that at a low rate
  /// it is not woken for every datagram, to take the processor from the forwarding.
  void Offered(Clock::time_point now, bool always = false) {
    if (m_waiting == 0) return;
    if (!always && m_waiting < kWakeAfterCopies && now - m_firstWaiting < kWakeAfter) return;
    m_ring.Ring();
    m_waiting = 0;
  }
  /// Forwarding side: how long it may wait before calling Offered again with copies waiting.
  std::optional<Clock::duration> WakeDue(Clock::time_point now) const {
    if (m_waiting == 0) return std::nullopt;
    return std::max(Clock::duration::zero(), m_firstWaiting + kWakeAfter - now);
  }
  /// Checks at once, on the caller's thread (a capture: nothing to keep up with).
  void CheckNow(std::span<const std::uint8_t> in, std::span<const std::uint8_t> out,
                std::string_view sender) {
    check(in, out, sender);
  }
  /// Checks what was offered and ends the thread.
  void Finish() {
    m_ring.Close();
    if (m_thread.joinable()) m_thread.join();
  }

  /// Calls read(in, out) with the checks held still.
  template <typename Reader>
  auto Read(Reader&& read) {
    std::lock_guard lock(m_mutex);
    return read(m_in, m_out);
  }
  /// A capture read only in part: every verdict says so, as check's does, and is never compatible.
  /// unreadFrom: the packet the reading broke off at (0: read to its end); cutShort: packets the
  /// snapshot length cut short, which were not checked.
  void MarkPartialCapture(std::uint64_t unreadFrom, std::uint64_t cutShort) {
    std::lock_guard lock(m_mutex);
    for (SelfCheck* check : {&m_in, &m_out, m_shadowCheck.get()}) {
      if (!check) continue;
      check->Source().UnreadFrom = unreadFrom;
      check->Source().CutShort = cutShort;
    }
  }
  /// Datagrams relayed without being checked. Forwarding side only.
  std::uint64_t Unchecked() const { return m_unchecked; }
  /// After Finish.
  const relay::Rewriter* Shadow() const { return m_shadow.get(); }
  SelfCheck* ShadowCheck() { return m_shadowCheck.get(); }

 private:
  void check(std::span<const std::uint8_t> in, std::span<const std::uint8_t> out, std::string_view sender) {
    m_in.Check(in, sender);
    m_out.Check(out, m_relaySender);
    if (m_shadow) {
      relay::RewriteResult result;
      m_shadowCheck->Check(m_shadow->Rewrite(in, result), m_relaySender);
    }
  }

  std::mutex m_mutex;  // the check runs: the checking thread's, except while Read holds it
  SelfCheck m_in;
  SelfCheck m_out;
  // Dry run: the opt-in fixes not chosen, applied beside the chosen ones, to say what they would do.
  std::unique_ptr<relay::Rewriter> m_shadow;
  std::unique_ptr<SelfCheck> m_shadowCheck;
  std::string m_relaySender = kRelaySenderText;
  relay::CopyRing m_ring;
  std::uint64_t m_unchecked = 0;
  std::uint64_t m_waiting = 0;  // copies offered since the checking thread was last woken
  Clock::time_point m_firstWaiting;
  std::thread m_thread;
};

/// An address's family and bytes, an IPv4-mapped IPv6 address taken as the IPv4 address it stands for.
struct HostBytes {
  int family = AF_INET;
  std::uint8_t bytes[16] = {};
  std::size_t size = 4;
};

HostBytes HostOf(const sockaddr_storage& a) {
  HostBytes h;
  if (a.ss_family != AF_INET6) {
    std::memcpy(h.bytes, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, 4);
    return h;
  }
  const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(h.bytes, v6.s6_addr + 12, 4);
    return h;
  }
  h.family = AF_INET6;
  h.size = 16;
  std::memcpy(h.bytes, &v6, 16);
  return h;
}

/// True when the destination is the listening socket itself: the same address and port, or, for a
/// listening address of every interface, the same port on one of this machine's addresses. A socket
/// bound to :: receives IPv4 as well, and an IPv4-mapped destination is the IPv4 address.
bool IsOwnAddress(const reception::Destination& to, const reception::BindAddress& listen) {
  const auto port = [](const sockaddr_storage& a) {
    return a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(a).sin6_port
                                   : reinterpret_cast<const sockaddr_in&>(a).sin_port;
  };
  if (port(to.storage) != port(listen.storage)) return false;
  const HostBytes dest = HostOf(to.storage);
  const HostBytes bound = HostOf(listen.storage);
  if (dest.family == bound.family && std::memcmp(dest.bytes, bound.bytes, dest.size) == 0) return true;
  const std::uint8_t any[16] = {};
  if (std::memcmp(bound.bytes, any, bound.size) != 0) return false;
  if (bound.family == AF_INET && dest.family != AF_INET) return false;
  // Bound to every address: a loopback destination, or any address of an interface, is this socket.
  if (dest.family == AF_INET ? dest.bytes[0] == 127
                             : IN6_IS_ADDR_LOOPBACK(reinterpret_cast<const in6_addr*>(dest.bytes)))
    return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool own = false;
  for (ifaddrs* i = list; i != nullptr && !own; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != dest.family) continue;
    const HostBytes mine = HostOf(*reinterpret_cast<const sockaddr_storage*>(i->ifa_addr));
    own = mine.family == dest.family && std::memcmp(mine.bytes, dest.bytes, dest.size) == 0;
  }
  ::freeifaddrs(list);
  return own;
}

/// One relay run: the rewriter, the guards, the two check runs and where datagrams go.
class RelayRun {
 public:
  RelayRun(const RelayOptions& options, relay::FixSet fixes, std::ostream& out, std::ostream& err)
      : m_options(options),
        m_out(out),
        m_err(err),
        m_rewriter(std::move(fixes)),
        m_rate(options.rate),
        m_checks(clock(), formatter(), shadowRewriter(options, m_rewriter.Fixes()),
                 static_cast<std::size_t>(options.checkBufferBytes)),
        m_slots(reception::UdpSender::kBatch * kMaxDatagramSize) {
    for (const std::string& a : options.allow) m_allowed.push_back(a);
  }

  /// Opens the listening socket and the sending one; throws SocketError.
  void Open() {
    std::string host, error;
    std::uint16_t port = 0;
    if (!reception::SplitHostPort(m_options.listen, host, port, error, true))
      throw reception::SocketError(reception::SocketError::Cause::NotAnAddress, "--listen " + error);
    const auto bind = reception::ParseBindAddress(host, port);
    if (!bind) {
      throw reception::SocketError(
          reception::SocketError::Cause::NotAnAddress,
          "--listen needs a numeric IPv4 or IPv6 address of this machine, not '" + host + "'");
    }
    if (!m_options.dryRun) {
      const reception::Destination to = reception::ResolveDestination(m_options.to);
      if (IsOwnAddress(to, *bind)) {
        throw reception::SocketError(reception::SocketError::Cause::Other,
                                     "--to " + m_options.to +
                                         " is the relay's own listening address: the datagrams would loop; "
                                         "give the collector's address");
      }
      m_destination = to.text;
      m_sender = std::make_unique<reception::UdpSender>();
      m_sender->Open(to);
      m_checks.SetRelaySender(m_sender->LocalAddressText());
    }
    m_socket = std::make_unique<reception::UdpSocket>();
    try {
      m_socket->Open(host, port);
    } catch (const reception::SocketError& e) {
      if (e.WhatFailed() != reception::SocketError::Cause::PortInUse) throw;
      // The socket's own advice, watching the interface, is listen's: the relay has no such mode.
      throw reception::SocketError(
          e.WhatFailed(),
          "cannot receive on " + m_options.listen +
              ": another program already receives on this port (ss -ulpn shows which); " +
              (m_options.dryRun
                   ? "to see what the relay would do beside it, capture the exporter's datagrams (tcpdump -w "
                     "exporter.pcap udp port " +
                         std::to_string(port) + ") and give --from-capture exporter.pcap"
                   : "the relay needs a port of its own: give --listen a free port and point the exporter "
                     "at it"));
    }
    m_listenText = host.find(':') == std::string::npos ? host : "[" + host + "]";
    m_listenText += ":" + std::to_string(m_socket->LocalPort());
  }

  /// Relays until the duration, the count or a stop signal.
  void RunLive() {
    m_live = true;
    m_checks.Start();
    m_start = Clock::now();
    const LiveSchedule schedule =
        MakeLiveSchedule(m_start, m_options.intervalSeconds, m_options.durationSeconds);
    const Clock::duration interval = schedule.interval;
    const Clock::time_point end = schedule.end;
    auto nextShow = m_start + interval;
    while (!m_ended) {
      const auto now = Clock::now();
      if (now >= end) break;
      if (now >= nextShow) {
        m_checks.Offered(now, true);
        showInterval();
        nextShow += interval;
        if (nextShow <= now) nextShow = now + interval;
        continue;
      }
      auto due = std::min(nextShow, end);
      if (const auto wake = m_checks.WakeDue(now)) due = std::min(due, now + *wake);
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
      pollfd fds[2] = {{m_socket->Fd(), POLLIN, 0}, {m_options.stopFd, POLLIN, 0}};
      const int ready =
          ::poll(fds, m_options.stopFd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(wait, 1000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) m_checks.Offered(Clock::now());
      if (m_options.stopFd >= 0 && (fds[1].revents & POLLIN)) break;
      if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR))) drain(Clock::now() + kMaxDrain);
    }
  }

  /// Rewrites and checks every datagram of a capture (a dry run).
  void RunCapture(reception::CaptureReader& reader, std::uint16_t port) {
    // A file name may hold control bytes: escaped, every line stays one line.
    m_listenText = EscapeControlBytes(reader.Name());
    reception::CapturedPacket packet;
    reception::SenderAddress last;
    std::string lastText;
    std::uint64_t packets = 0, cutShort = 0;
    // A stop ends the reading as the capture's end would, also from a pipe still open.
    while (!m_ended && StopSignals::Received() == 0 && reader.Next(packet)) {
      ++packets;
      const auto d =
          reception::Decapsulate(reader.Link(), packet.data, packet.captured, packet.wireLength, port);
      if (d.kind == reception::PacketKind::Truncated) ++cutShort;
      if (d.kind == reception::PacketKind::Empty) ++m_captureUnreadable.empty;
      if (d.kind == reception::PacketKind::Oversized) ++m_captureUnreadable.oversized;
      if (d.kind != reception::PacketKind::Datagram) continue;
      if (lastText.empty() || !(d.sender == last)) {
        last = d.sender;
        lastText = d.sender.ToText();
      }
      m_packetTime = reception::CaptureTimeToDateTime(packet.unixSeconds, packet.microseconds);
      relayOne({d.payload, d.payloadSize}, lastText, Clock::now());
    }
    // After a stop the input was cut by us: what libpcap says of its end is no damage.
    const bool damaged =
        StopSignals::Received() == 0 && !reader.Break().empty() && !reader.BreakIsCutShortEnd();
    if (damaged)
      m_err << kProgramName << ": " << m_listenText << ": " << EscapeControlBytes(reader.Break())
            << " (read up to there)\n";
    m_checks.MarkPartialCapture(damaged ? packets + 1 : 0, cutShort);
  }

  /// The final report; returns the exit status.
  int Finish(bool fromCapture) {
    if (m_sender) {
      m_sender->Flush();
      m_sender->TakeLastRefusal();
    }
    m_checks.Finish();
    writeSummary(m_out);
    m_out << std::flush;
    // A dry run's summary is all it gives: lost, the run is no success. A live relay has done its
    // work whatever became of its log.
    const bool summaryLost = !m_out;
    if (summaryLost) m_err << kProgramName << ": the report could not be written to standard output\n";
    const reception::UdpSocket::Statistics unread = unreadable();
    if (m_received == 0 && unread.oversized + unread.empty > 0) {
      m_err << kProgramName << ": no datagram that could be relayed arrived on " << m_listenText << ": "
            << unread.oversized << " over " << kMaxDatagramSize << " bytes, " << unread.empty
            << " empty (the relay takes datagrams of 1 to " << kMaxDatagramSize
            << " bytes: lower the exporter's largest datagram size)\n";
      return kCannotCheck;
    }
    if (m_received == 0) {
      m_err << kProgramName << ": no datagram arrived "
            << (fromCapture
                    ? "in " + m_listenText + " (is --listen's port the exporter's?)"
                    : "on " + m_listenText + ": point the exporter's collector at this address and port")
            << '\n';
      return kCannotCheck;
    }
    if (!m_options.dryRun) {
      if (m_relayed > 0) return kAllPassed;
      // Every datagram dropped (senders not allowed, its own come back, the rate): nothing relayed.
      m_err << kProgramName << ": "
            << (m_received == 1 ? std::string("the one datagram")
                                : "none of the " + std::to_string(m_received) + " datagrams")
            << " received was relayed (the Dropped line says why)\n";
      return kCannotCheck;
    }
    if (summaryLost) return kCannotCheck;
    const TVerdictLevel out = m_checks.Read([](SelfCheck&, SelfCheck& o) { return o.Model().Verdict.Level; });
    // As check exits: what is left failing in "compatible for flows" is harmless or traffic Veltrix
    // does not show, which no fix can change; an output with no flow sample, or of a capture read
    // only in part, cannot be judged (2), which is not a loss of flows.
    return ExitStatusOf(out, false);
  }

  std::string ListenText() const { return m_listenText; }
  std::string Destination() const { return m_destination; }

 private:
  TSFlowThread::Clock clock() {
    if (!m_options.fromCapture.empty()) return [this] { return m_packetTime; };
    return [] { return NowUTC(); };
  }
  TimeFormatter formatter() const {
    return m_options.timeFormatter ? m_options.timeFormatter : FixedTimeFormatter();
  }
  /// A dry run's rewriter with the opt-in fixes not chosen as well; none when all are chosen.
  static std::unique_ptr<relay::Rewriter> shadowRewriter(const RelayOptions& options,
                                                         const relay::FixSet& chosen) {
    relay::FixSet all = chosen;
    all.mask |= kOptInFixes;
    if (!options.dryRun || all.mask == chosen.mask) return nullptr;
    return std::make_unique<relay::Rewriter>(all);
  }

  bool allowed(std::string_view sender) {
    if (m_allowed.empty()) {
      m_allowed.emplace_back(sender);
      m_err << kProgramName << ": accepting datagrams from " << EscapeControlBytes(std::string(sender))
            << " (the first sender; --allow names the senders to accept)\n";
      return true;
    }
    for (const std::string& a : m_allowed)
      if (a == sender) return true;
    ++m_refusedDatagrams;
    if (std::find(m_refused.begin(), m_refused.end(), sender) == m_refused.end()) {
      if (m_refused.size() < kMaxNamedRefusedSenders) {
        m_refused.emplace_back(sender);
        m_err << kProgramName << ": refused datagrams from " << EscapeControlBytes(std::string(sender))
              << ": not an allowed sender (--allow " << EscapeControlBytes(std::string(sender))
              << " accepts it)\n";
      } else {
        ++m_unnamedRefused;
      }
    }
    return false;
  }

  void relayOne(std::span<const std::uint8_t> datagram, std::string_view sender, Clock::time_point now) {
    ++m_received;
    if (m_options.count > 0 && m_received >= m_options.count) m_ended = true;
    if (!allowed(sender)) return;
    if (m_loopGuard.SentBefore(datagram)) {
      ++m_looped;
      return;
    }
    if (!m_rate.Allow(now)) {
      ++m_overRate;
      return;
    }
    relay::RewriteResult result;
    const std::span<const std::uint8_t> rewritten = m_rewriter.Rewrite(datagram, result);
    if (m_live)
      m_checks.Offer(datagram, rewritten, result.changed, sender, now);
    else
      m_checks.CheckNow(datagram, rewritten, sender);
    m_loopGuard.Sent(rewritten);
    ++m_relayed;
    if (!m_sender) return;
    // The rewriter's output lives until its next datagram: the batch keeps a copy until it is sent.
    std::uint8_t* slot = m_slots.data() + static_cast<std::size_t>(m_slot) * kMaxDatagramSize;
    std::memcpy(slot, rewritten.data(), rewritten.size());
    m_sender->Add({slot, rewritten.size()});
    if (++m_slot == reception::UdpSender::kBatch) m_slot = 0;
  }

  void drain(Clock::time_point until) {
    while (!m_ended && m_socket->ReceiveBatch() > 0) {
      const auto now = Clock::now();
      for (const reception::ReceivedDatagram& d : m_socket->Delivered()) {
        relayOne({d.data, d.size}, d.sender, now);
        if (m_ended) break;
      }
      if (m_sender) {
        m_sender->Flush();
        m_slot = 0;
        tellRefused();
      }
      m_checks.Offered(now);
      if (Clock::now() >= until) return;
    }
  }

  /// Once, as soon as the collector refuses: a relay run as a service would otherwise say so only
  /// at its end.
  void tellRefused() {
    if (m_toldRefused || m_sender->Refused() == 0) return;
    m_toldRefused = true;
    m_err << kProgramName << ": the collector " << m_destination
          << " refused datagrams (ICMP port unreachable): nothing listens there; relaying goes on, and "
             "the report counts the refusals\n"
          << std::flush;
  }

  std::string sideBySide() {
    return m_checks.Read([](SelfCheck& in, SelfCheck& out) {
      return "in: " + in.Summary() + " -> out: " + out.Summary(false);
    });
  }

  void showInterval() {
    m_out << UtcNowText() << " received " << m_received << " relayed " << m_relayed << " rewritten "
          << m_rewriter.Counts().changed << " dropped " << dropped() << " lost " << lost();
    if (m_checks.Unchecked()) m_out << " unchecked " << m_checks.Unchecked();
    m_out << "  " << sideBySide() << '\n' << std::flush;
  }

  std::uint64_t dropped() const { return m_refusedDatagrams + m_looped + m_overRate; }
  /// Datagrams the system dropped before the relay could read them.
  std::uint64_t lost() const { return m_socket ? m_socket->Stats().overflowed : 0; }
  /// Datagrams the socket read but could not hand on: empty ones, and those longer than its buffer,
  /// which would go out cut short. Not counted as received.
  reception::UdpSocket::Statistics unreadable() const {
    return m_socket ? m_socket->Stats() : m_captureUnreadable;
  }

  void writeSummary(std::ostream& o) {
    const relay::RewriteCounts& c = m_rewriter.Counts();
    o << (m_options.dryRun ? "Dry run (nothing sent): " : "Relayed: ")
      << Plural(m_received, "datagram", "datagrams") << " received on " << m_listenText;
    if (!m_destination.empty())
      o << ", " << (m_sender ? m_sender->Sent() : 0) << " sent to " << m_destination;
    o << '\n';
    const reception::UdpSocket::Statistics unread = unreadable();
    if (dropped() > 0 || lost() > 0 || unread.oversized > 0 || unread.empty > 0 ||
        (m_sender && m_sender->Failed() > 0)) {
      o << "Dropped:";
      if (lost())
        o << ' ' << lost()
          << " lost before relaying (the receive buffer was full; raising net.core.rmem_max helps);";
      if (unread.oversized)
        o << ' ' << unread.oversized << " over " << kMaxDatagramSize << " bytes (too long to relay whole);";
      if (unread.empty) o << ' ' << unread.empty << " empty;";
      if (m_refusedDatagrams) o << ' ' << m_refusedDatagrams << " from refused senders;";
      if (m_unnamedRefused) o << " (" << m_unnamedRefused << " further refused senders not named);";
      if (m_looped) o << ' ' << m_looped << " sent by this relay before (loop or duplicate);";
      if (m_overRate) o << ' ' << m_overRate << " over the rate limit;";
      if (m_sender && m_sender->Failed())
        o << ' ' << m_sender->Failed() << " refused by the system when sent;";
      o << '\n';
    }
    if (m_sender && m_sender->Refused() > 0) {
      o << "The collector refused " << Plural(m_sender->Refused(), "time", "times")
        << " (ICMP port unreachable): nothing was listening on " << m_destination
        << " then, and datagrams sent to it then were lost\n";
    }
    o << (m_options.dryRun ? "Fixes that would apply:\n" : "Fixes applied:\n");
    bool any = false;
    for (std::size_t i = 0; i < relay::kFixCount; ++i) {
      const relay::Fix fix = relay::FixAt(i);
      if (!m_rewriter.Fixes().Has(fix)) continue;
      any = true;
      o << "  " << std::left << std::setw(18) << relay::FixName(fix) << std::right << ' '
        << Plural(c.applied[i], "datagram", "datagrams");
      if (fix == relay::Fix::DropHarmless)
        o << " (" << Plural(c.samplesDropped, "counter sample", "counter samples") << " and "
          << Plural(c.recordsDropped, "flow record", "flow records") << " removed)";
      if (fix == relay::Fix::SourceAsIfIndex)
        o << " (" << Plural(c.sourcesRewritten, "source id", "source ids") << " rewritten)";
      if (fix == relay::Fix::StripOuterTag)
        o << " (" << Plural(c.tagsStripped, "outer tag", "outer tags") << " removed)";
      o << '\n';
    }
    if (!any) o << "  none chosen\n";
    o << "Left as they came:";
    bool left = false;
    for (std::size_t i = 0; i < relay::kLeftAloneCount; ++i) {
      if (c.leftAlone[i] == 0) continue;
      left = true;
      o << "\n  " << Plural(c.leftAlone[i], "datagram", "datagrams") << ": "
        << relay::LeftAloneText(static_cast<relay::LeftAlone>(i));
    }
    o << (left ? "\n" : " none\n");
    if (m_checks.Unchecked()) {
      o << "Checked: " << m_relayed - m_checks.Unchecked() << " of "
        << Plural(m_relayed, "datagram", "datagrams") << " relayed; " << m_checks.Unchecked()
        << " went out unchecked while the check was behind (forwarding never waits for it)\n";
    }
    m_checks.Read([&o](SelfCheck& in, SelfCheck& out) {
      o << "Verdict in:  " << in.Model().Verdict.Text << '\n';
      o << "Verdict out: " << out.Model().Verdict.Text << '\n';
    });
    o << sideBySide() << '\n';
    writeNotChosen(o);
  }

  /// Dry run: what the opt-in fixes left out would change, and the verdict with them.
  void writeNotChosen(std::ostream& o) {
    const relay::Rewriter* shadow = m_checks.Shadow();
    if (!shadow) return;
    std::string names;
    for (std::size_t i = 0; i < relay::kFixCount; ++i) {
      const relay::Fix fix = relay::FixAt(i);
      const std::uint64_t n = shadow->Counts().applied[i];
      if (m_rewriter.Fixes().Has(fix) || !shadow->Fixes().Has(fix) || n == 0) continue;
      o << "Not chosen: " << relay::FixName(fix) << " would change " << Plural(n, "datagram", "datagrams")
        << '\n';
      names += (names.empty() ? "" : ",") + std::string(relay::FixName(fix));
    }
    if (!names.empty())
      o << "With --fix " << names << " as well, the output would be: " << m_checks.ShadowCheck()->Summary()
        << '\n';
  }

  const RelayOptions& m_options;
  std::ostream& m_out;
  std::ostream& m_err;
  relay::Rewriter m_rewriter;
  relay::LoopGuard m_loopGuard;
  relay::RateLimit m_rate;
  TDateTime m_packetTime = 0;
  SelfChecks m_checks;
  bool m_live = false;  // checks on their own thread
  std::unique_ptr<reception::UdpSocket> m_socket;
  std::unique_ptr<reception::UdpSender> m_sender;
  // A dry run over a capture: its datagrams to the port that the socket would not have read.
  reception::UdpSocket::Statistics m_captureUnreadable;
  std::vector<std::uint8_t> m_slots;  // one datagram's room per place in the send batch
  int m_slot = 0;
  std::string m_listenText, m_destination;
  std::vector<std::string> m_allowed, m_refused;
  std::uint64_t m_unnamedRefused = 0;
  std::uint64_t m_received = 0, m_relayed = 0, m_refusedDatagrams = 0, m_looped = 0, m_overRate = 0;
  bool m_ended = false;
  bool m_toldRefused = false;
  Clock::time_point m_start;
};

/// A number of 0 or more (0: no limit), at most most: seconds or datagrams a second, or with whole a
/// count of datagrams or bytes. Checked on the text, before a "-1" could wrap into a huge count.
CLI::Validator ZeroOrMore(bool whole, double most, const std::string& what) {
  return CLI::Validator(
      [whole, most, what](std::string& text) -> std::string {
        std::size_t used = 0;
        double value = -1;
        try {
          value = std::stod(text, &used);
        } catch (const std::exception&) {
          used = 0;
        }
        // Plain decimal: no sign, no hexadecimal, and for a count only digits, as the option reads it.
        const bool number =
            used != 0 && used == text.size() && std::isfinite(value) &&
            text.find_first_not_of(whole ? "0123456789" : "0123456789.eE") == std::string::npos;
        if (!number || value > most) return "needs " + what + ", not '" + text + "'";
        return {};
      },
      "", what);
}

}  // namespace

int RunRelay(const RelayOptions& options, std::ostream& out, std::ostream& err) {
  // Names from the command line may hold control bytes: escaped, the message stays one line.
  auto fail = [&err](const std::string& message) {
    err << kProgramName << ": " << EscapeControlBytes(message) << '\n';
    return static_cast<int>(kCannotCheck);
  };
  std::string error;
  std::optional<relay::FixSet> fixes = relay::ParseFixes(options.fixes, options.agentMap, error);
  if (!fixes) return fail(error);
  if (!options.fromCapture.empty() && !options.dryRun)
    return fail("--from-capture needs --dry-run: a capture is only read to tell what the relay would do");
  if (options.fromCapture.empty() && options.listen.empty())
    return fail("relay needs --listen ADDRESS:PORT (the address the exporter sends to; only it is bound)");
  if (!options.dryRun && options.to.empty())
    return fail("relay needs --to HOST:PORT (the collector to send to), or --dry-run to send nothing");

  // The senders as reception writes them, so that an address allowed in another spelling
  // (2001:DB8:0::1, ::ffff:192.0.2.1) still matches.
  RelayOptions allowed = options;
  allowed.allow.clear();
  for (const std::string& text : options.allow) {
    const auto address = reception::ParseSenderAddress(text);
    if (!address)
      return fail("--allow needs the IPv4 or IPv6 address of a sender (no name, no port), not '" + text +
                  "'");
    allowed.allow.push_back(address->ToText());
  }
  RelayRun run(allowed, *fixes, out, err);
  if (!options.fromCapture.empty()) {
    std::uint16_t port = 6343;
    if (!options.listen.empty()) {
      std::string host;
      if (!reception::SplitHostPort(options.listen, host, port, error)) return fail("--listen " + error);
    }
    try {
      reception::CaptureReader reader(options.fromCapture);
      if (options.stopSignals) options.stopSignals->EndInputOnStop(reader.Fd());
      run.RunCapture(reader, port);
    } catch (const reception::CaptureError& e) {
      return fail(e.what());
    }
    return run.Finish(true);
  }
  try {
    run.Open();
  } catch (const reception::SocketError& e) {
    return fail(e.what());
  }
  // Both sockets are open: nothing more needs a privilege (a port below 1024, a large buffer).
  if (std::string problem = DropPrivileges(); !problem.empty()) return fail(problem);
  err << kProgramName << ": " << (options.dryRun ? "dry run (nothing is sent) " : "relaying ") << "from "
      << run.ListenText() << (options.dryRun ? "" : " to " + run.Destination())
      << "; Ctrl-C ends with the report\n"
      << std::flush;
  run.RunLive();
  return run.Finish(false);
}

Command AddRelayCommand(CLI::App& app, const CliContext& context) {
  auto options = std::make_shared<RelayOptions>();
  options->timeFormatter = context.timeFormatter;
  CLI::App* relay = app.add_subcommand(
      "relay",
      "Rewrite an exporter's datagrams so that Veltrix can use them, and send them on to one collector");
  relay->add_option("--listen", options->listen, "the address and port to receive on, e.g. 192.0.2.10:6343")
      ->type_name("ADDR:PORT");
  relay->add_option("--to", options->to, "the one collector to send to, e.g. 192.0.2.20:6343")
      ->type_name("HOST:PORT");
  relay
      ->add_option("--fix", options->fixes,
                   "fixes added to drop-harmless (on by default): source-as-ifindex, strip-outer-tag; "
                   "no-NAME turns one off, none turns all off")
      ->delimiter(',')
      ->type_name("NAME,...");
  relay
      ->add_option("--agent-map", options->agentMap,
                   "send the IPv6 agent V6 as the IPv4 address V4 (one to one; repeat for more agents)")
      ->type_name("V6=V4");
  relay
      ->add_option("--allow", options->allow,
                   "accept datagrams from this sender (repeat; default: the first one seen)")
      ->type_name("ADDR");
  relay->add_flag("--dry-run", options->dryRun,
                  "send nothing: say which fixes would apply and the verdict of the output");
  relay
      ->add_option("--from-capture", options->fromCapture,
                   "with --dry-run: read the exporter's datagrams from this capture (pcap or pcapng)")
      ->type_name("FILE");
  relay
      ->add_option("--rate", options->rate,
                   "relay at most this many datagrams a second; the rest are dropped")
      ->check(
          ZeroOrMore(false, std::numeric_limits<double>::max(), "datagrams a second, 0 (no limit) or more"))
      ->type_name("N");
  relay
      ->add_option("--check-buffer", options->checkBufferBytes,
                   "room for copies of datagrams waiting to be checked (default " +
                       std::to_string(kDefaultCheckBufferBytes) +
                       "); when it is full, datagrams are relayed unchecked and counted")
      ->check(ZeroOrMore(true, 0x1p63, "a whole number of bytes"))
      ->type_name("BYTES");
  relay->add_option("--duration", options->durationSeconds, "end after this many seconds")
      ->check(
          ZeroOrMore(false, kMaxLiveSeconds, "a number of seconds from 0 (no end) to 31536000 (365 days)"))
      ->type_name("S");
  relay->add_option("--count", options->count, "end after this many datagrams received")
      ->check(ZeroOrMore(true, 0x1p63, "a whole number of datagrams, 0 (no end) or more"))
      ->type_name("N");
  relay
      ->add_option("--interval", options->intervalSeconds,
                   "one line, in and out side by side, this often (default 5)")
      ->check(SecondsAboveZero())
      ->type_name("S");
  relay->footer(
      "Sends one datagram out per datagram in. Fixes: drop-harmless removes counter samples and the records\n"
      "beside a raw packet header; source-as-ifindex sends source id types 1 and 2 as type 0 with the same\n"
      "index; strip-outer-tag removes a QinQ frame's outer tag; --agent-map sends an IPv6 agent as an IPv4 "
      "one.\n"
      "A datagram a chosen fix cannot be applied to goes out as it came, and the report says why.\n"
      "\n"
      "Example, first: dravik-cli relay --dry-run --from-capture exporter.pcap --fix source-as-ifindex\n"
      "then:           dravik-cli relay --listen 192.0.2.10:6343 --to 192.0.2.20:6343 --fix "
      "source-as-ifindex\n"
      "\n"
      "Exit status: 0 relayed (a dry run: the output would be compatible or compatible for flows), 1 a\n"
      "dry run's output would lose flows or be not usable, 2 it could not relay, no datagram arrived, or\n"
      "a dry run's output would be no data or incomplete.");
  return {relay, [options, &context] {
            if (options->checkBufferBytes < kMinCheckBufferBytes ||
                options->checkBufferBytes > kMaxCheckBufferBytes) {
              context.err << kProgramName << ": --check-buffer needs " << kMinCheckBufferBytes << " to "
                          << kMaxCheckBufferBytes << " bytes, not " << options->checkBufferBytes << '\n';
              return static_cast<int>(kCannotCheck);
            }
            StopSignals stop;
            options->stopFd = stop.Fd();
            options->stopSignals = &stop;
            return RunRelay(*options, context.out, context.err);
          }};
}

}  // namespace dravik::cli
