#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dravik {

/// One sender address with the number of datagrams it sent.
struct TSenderCount {
  std::string Address;
  std::uint64_t Count = 0;
};

/// Datagram counts per sender address, in order of first arrival; addresses match ignoring
/// ASCII letter case. An open-addressing index beside the list keeps each lookup constant-time and
/// free of allocation however many senders there are.
class TSenderList {
 public:
  void Count(std::string_view address);
  std::size_t Size() const { return m_items.size(); }
  const TSenderCount& operator[](std::size_t i) const { return m_items[i]; }
  auto begin() const { return m_items.begin(); }
  auto end() const { return m_items.end(); }

 private:
  void grow();
  std::vector<TSenderCount> m_items;
  std::vector<std::uint64_t> m_slots;  // 0 = empty, else (hash << 32) | (position + 1)
  std::size_t m_last = 0;              // last hit, checked first
};

}  // namespace dravik
