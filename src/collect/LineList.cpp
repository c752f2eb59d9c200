#include "collect/LineList.h"

#include <algorithm>
#include <cstring>

namespace dravik {

namespace {
constexpr std::size_t kBlockSize = 256 * 1024;
}

TLineList::TLineList(std::size_t maxLines) : m_maxLines(maxLines == 0 ? 1 : maxLines) {}

char* TLineList::reserve(std::size_t len) {
  // A block whose lines were all dropped holds nothing any more: start it afresh.
  if (!m_blocks.empty() && m_blocks.back().lines == 0) {
    if (!m_spare.data || m_blocks.back().capacity > m_spare.capacity) m_spare = std::move(m_blocks.back());
    m_blocks.pop_back();
  }
  if (m_blocks.empty() || m_blocks.back().capacity - m_blocks.back().used < len) {
    Block block;
    if (m_spare.data && m_spare.capacity >= len) {
      block = std::move(m_spare);
      m_spare = Block{};
    } else {
      block.capacity = std::max(kBlockSize, len);
      block.data = std::make_unique_for_overwrite<char[]>(block.capacity);  // no zero-fill
    }
    block.used = 0;
    block.lines = 0;
    m_blocks.push_back(std::move(block));
  }
  Block& b = m_blocks.back();
  char* at = b.data.get() + b.used;
  b.used += len;
  ++b.lines;
  return at;
}

void TLineList::Add(std::string_view line) {
  if (m_lines.size() >= m_maxLines) dropOldest();
  char* at = reserve(line.size());
  if (!line.empty()) std::memcpy(at, line.data(), line.size());
  m_lines.emplace_back(at, line.size());
}

void TLineList::dropOldest() {
  m_lines.pop_front();
  ++m_dropped;
  // Lines are added in block order, so the oldest line always lives in the front block.
  Block& front = m_blocks.front();
  if (--front.lines == 0 && m_blocks.size() > 1) {
    if (!m_spare.data || front.capacity > m_spare.capacity) m_spare = std::move(front);
    m_blocks.pop_front();
  }
}

void TLineList::Clear() {
  m_lines.clear();
  if (!m_blocks.empty() && !m_spare.data) m_spare = std::move(m_blocks.front());
  m_blocks.clear();
  m_dropped = 0;
}

}  // namespace dravik
