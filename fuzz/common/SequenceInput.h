#pragma once

// The input of the fuzz targets that check a sequence of datagrams: records of one control byte, a
// 16-bit big-endian length and that many payload bytes (cut at the end of the input). The control
// byte's low two bits pick the sender, the rest how far the clock moves before the datagram, in
// steps of 250 ms (63: 601 s, past the 600 seconds after which the checker forgets a source).

#include <cstddef>
#include <cstdint>

namespace dravik::fuzz {

/// Calls each(payload, length, sender index 0 to 3) for every record, with nowMs moved on first.
template <typename Each>
void ForEachSequencedDatagram(const std::uint8_t* data, std::size_t size, std::int64_t& nowMs, Each&& each) {
  for (std::size_t at = 0; at + 3 <= size;) {
    const std::uint8_t control = data[at];
    std::size_t length = std::size_t{data[at + 1]} << 8 | data[at + 2];
    at += 3;
    if (length > size - at) length = size - at;
    const std::uint32_t step = control >> 2;
    nowMs += step == 63 ? 601000 : step * 250;
    each(data + at, length, static_cast<std::size_t>(control & 3));
    at += length;
  }
}

}  // namespace dravik::fuzz
