#pragma once

// A flood of spoofed senders on loopback, for the memory benchmarks of the window and of listen.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "sflowgen/SFlowBuilder.h"

namespace dravik::test {

/// Datagrams from ever new sender addresses, as a flood of spoofed UDP would bring: every datagram
/// leaves from another address of 127.0.0.0/8 (chosen per datagram with IP_PKTINFO), so the
/// receiver meets about `rate` new senders a second.
class SpoofedSender {
 public:
  static constexpr int kBatch = 64;

  explicit SpoofedSender(std::uint16_t port) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    m_to.sin_family = AF_INET;
    m_to.sin_port = htons(port);
    m_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_datagram =
        dravik::sflowgen::EncodeDatagram(dravik::sflowgen::DatagramSpec{});  // header only, no samples
  }
  ~SpoofedSender() { ::close(m_fd); }

  std::uint64_t Run(std::uint64_t rate, std::chrono::seconds duration) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto end = start + duration;
    std::uint64_t sent = 0;
    for (auto now = start; now < end; now = Clock::now()) {
      const auto elapsedUs = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
      const std::uint64_t due = rate * static_cast<std::uint64_t>(elapsedUs) / 1000000 - sent;
      if (due == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        continue;
      }
      sent += sendBatch(static_cast<int>(std::min<std::uint64_t>(due, kBatch)));
    }
    return sent;
  }

 private:
  int sendBatch(int count) {
    mmsghdr messages[kBatch] = {};
    iovec vector{m_datagram.data(), m_datagram.size()};
    alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(in_pktinfo))] = {};
    for (int i = 0; i < count; ++i) {
      // 127.0.0.2 to 127.255.255.254, then round again.
      m_next = m_next % 0xFFFFFD + 1;
      msghdr& h = messages[i].msg_hdr;
      h.msg_name = &m_to;
      h.msg_namelen = sizeof m_to;
      h.msg_iov = &vector;
      h.msg_iovlen = 1;
      h.msg_control = control[i];
      h.msg_controllen = sizeof control[i];
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_spec_dst.s_addr = htonl(0x7F000000u | (m_next + 1));
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    const int n = ::sendmmsg(m_fd, messages, static_cast<unsigned>(count), 0);
    return n > 0 ? n : 0;
  }

  int m_fd = -1;
  sockaddr_in m_to{};
  dravik::sflowgen::Bytes m_datagram;
  std::uint32_t m_next = 0;
};

}  // namespace dravik::test
