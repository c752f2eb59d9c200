/*
 * Sends UDP datagrams to a loopback port at a steady rate. Run works out from the elapsed time how
 * many are due and passes them on in batches; sendBatch prepares one buffer per datagram in place
 * and hands the batch to the kernel in one call. Spoofed mode repeats one datagram from changing
 * source addresses, while the other mode renumbers a model datagram. The buffers and the running
 * count belong to the object, so numbering continues across runs and two threads must not share
 * one sender.
 */
#include "testsupport/PacedSender.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace dravik::test {

namespace {

std::uint32_t U32At(const sflowgen::Bytes& b, std::size_t off) {
  return std::uint32_t{b[off]} << 24 | std::uint32_t{b[off + 1]} << 16 | std::uint32_t{b[off + 2]} << 8 |
         b[off + 3];
}

// Offsets in a datagram with an IPv4 agent.
constexpr std::size_t kDatagramSequence = 16;
constexpr std::size_t kSampleCount = 24;
constexpr std::size_t kFirstSample = 28;

}  // namespace

// Finds the sample starts once, so that numbering a copy is only a few word writes.
NumberedDatagram::NumberedDatagram() : m_model(sflowgen::EncodeDatagram(sflowgen::RealisticDatagram(1))) {
  std::size_t off = kFirstSample;
  for (std::uint32_t i = 0, n = U32At(m_model, kSampleCount); i < n; ++i) {
    m_sampleOffsets.push_back(off);
    off += 8 + U32At(m_model, off + 4);  // format and length, then the sample
  }
}

// The copy must have the model's layout. The pool offset fits a compact flow sample; an expanded
// one holds its pool 4 bytes later. The pool wraps at 32 bits once n passes 4,294,967.
void NumberedDatagram::Number(sflowgen::Bytes& copy, std::uint32_t n) const {
  sflowgen::SetU32(copy, kDatagramSequence, n);
  for (std::size_t s : m_sampleOffsets) {
    sflowgen::SetU32(copy, s + 8, n);          // sample sequence number
    sflowgen::SetU32(copy, s + 20, n * 1000);  // sample pool
  }
}

// At least one exporter, since sendBatch divides by the count.
PacedSender::PacedSender(std::uint16_t port, Mode mode, std::uint32_t exporters)
    : m_mode(mode), m_exporters(std::max<std::uint32_t>(exporters, 1)) {
  m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) throw std::runtime_error("cannot open a UDP socket");
  m_to.sin_family = AF_INET;
  m_to.sin_port = htons(port);
  m_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Each slot gets its own copy because a batch's datagrams carry different numbers at the same
  // time.
  m_buffers.assign(kBatch, mode == Mode::Spoofed ? sflowgen::EncodeDatagram(sflowgen::DatagramSpec{})
                                                 : m_numbered.Model());
}

PacedSender::~PacedSender() { ::close(m_fd); }

std::uint64_t PacedSender::Run(double rate, std::chrono::duration<double> duration) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(duration);
  std::uint64_t sent = 0;
  for (auto now = start; now < end; now = Clock::now()) {
    const double elapsed = std::chrono::duration<double>(now - start).count();
    // Measured from the start, so a late wake-up is caught up and does not lower the rate: at
    // 10,000 a second, 500 are due after 50 ms.
    const auto due = static_cast<std::uint64_t>(elapsed * rate);
    if (due <= sent) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      continue;
    }
    sent +=
        static_cast<std::uint64_t>(sendBatch(static_cast<int>(std::min<std::uint64_t>(due - sent, kBatch))));
  }
  return sent;
}

// Count must not exceed kBatch; Run caps it. Returns how many the kernel took.
int PacedSender::sendBatch(int count) {
  mmsghdr messages[kBatch] = {};
  iovec vectors[kBatch];
  alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(in_pktinfo))] = {};
  for (int i = 0; i < count; ++i) {
    // Based on datagrams really sent, so one the kernel did not take has its number used again and
    // leaves no gap.
    const std::uint64_t n = m_sent + static_cast<std::uint64_t>(i);
    sflowgen::Bytes& d = m_buffers[static_cast<std::size_t>(i)];
    std::uint32_t source = 0;  // the last byte(s) of the sender's address in 127.0.0.0/8; 0: any
    if (m_mode == Mode::Spoofed) {
      m_nextSpoofed = m_nextSpoofed % 0xFFFFFD + 1;  // 127.0.0.2 to 127.255.255.254, then round again
      source = m_nextSpoofed + 1;
    } else {
      // Exporters take turns, each with its own unbroken sequence: with three, n = 0, 1, 2 are
      // number 1 from sources 1, 2, 3, and n = 3 is number 2 from source 1.
      m_numbered.Number(d, static_cast<std::uint32_t>(n / m_exporters + 1));
      if (m_exporters > 1) source = static_cast<std::uint32_t>(n % m_exporters) + 1;
    }
    vectors[i] = {d.data(), d.size()};
    msghdr& h = messages[i].msg_hdr;
    h.msg_name = &m_to;
    h.msg_namelen = sizeof m_to;
    h.msg_iov = &vectors[i];
    h.msg_iovlen = 1;
    if (source != 0) {
      // The sender's address, chosen per datagram: any of 127.0.0.0/8 is this host's.
      h.msg_control = control[i];
      // Must be set before CMSG_FIRSTHDR, which returns null when the length has no room for a
      // header.
      h.msg_controllen = sizeof control[i];
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_spec_dst.s_addr = htonl(0x7F000000u | source);
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
  }
  // May send fewer than asked; only those count as sent.
  const int sent = ::sendmmsg(m_fd, messages, static_cast<unsigned>(count), 0);
  if (sent <= 0) return 0;
  m_sent += static_cast<std::uint64_t>(sent);
  return sent;
}

}  // namespace dravik::test
