#include "checker/PayloadReader.h"

#include <string>

namespace dravik {

void PayloadReader::throwOutOfRange(std::uint64_t off, std::uint64_t width) const {
  throw DecodeError("read of " + std::to_string(width) + " bytes at offset " + std::to_string(off) +
                    " passes the end of the " + std::to_string(m_view.size()) + "-byte datagram");
}

}  // namespace dravik
