#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/Prefetch.h"

namespace dravik {

/// One sender address with the number of datagrams it sent.
struct TSenderCount {
  std::string Address;
  std::uint64_t Count = 0;
};

/// Distinct senders listed one by one; datagrams of any sender beyond them are counted together as
/// "other senders", so that a flood of spoofed addresses cannot grow the list without bound.
inline constexpr std::size_t kMaxListedSenders = 65536;

/// Datagram counts per sender address, in order of first arrival; addresses match ignoring
/// ASCII letter case. An open-addressing index beside the list keeps each lookup constant-time and
/// free of allocation however many senders there are; its hash is keyed with a random key drawn
/// once per process, so that no one outside can choose addresses that collide in it.
class TSenderList {
 public:
  void Count(std::string_view address);
  /// Senders listed, at most kMaxListedSenders.
  std::size_t Size() const { return m_items.size(); }
  const TSenderCount& operator[](std::size_t i) const { return m_items[i]; }
  auto begin() const { return m_items.begin(); }
  auto end() const { return m_items.end(); }
  /// Datagrams from senders that came after the list was full.
  std::uint64_t OtherSenders() const { return m_otherSenders; }
  /// Fetches the last sender counted into the cache (the next datagram's, in a steady stream).
  void PrefetchLast() const {
    if (m_last < m_items.size()) PrefetchObject(&m_items[m_last]);
  }

 private:
  void grow();
  std::vector<TSenderCount> m_items;
  std::vector<std::uint64_t> m_slots;  // 0 = empty, else (hash & kTagMask) | (position + 1)
  std::size_t m_last = 0;              // last hit, checked first
  std::uint64_t m_otherSenders = 0;
};

/// The hash of the list's index: SipHash-2-4 of the ASCII-lower-cased address under the process's
/// random key.
std::uint64_t SenderAddressHash(std::string_view address);

/// The caption of the entry that counts the datagrams of senders beyond the listed ones, shown as
/// "other senders: 1234567".
inline constexpr std::string_view kOtherSendersCaption = "other senders";

}  // namespace dravik
