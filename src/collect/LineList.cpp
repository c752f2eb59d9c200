#include "collect/LineList.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

namespace dravik {

namespace {
constexpr std::size_t kBlockSize = 256 * 1024;
// A list that holds this much in blocks (a debug list of a long check) takes its further blocks in
// huge pages where the system offers them: one page fault per 2 MiB instead of 512.
constexpr std::size_t kHugeBlockSize = 2 * 1024 * 1024;
constexpr std::size_t kBytesBeforeHuge = 1024 * 1024;
// Blocks kept for reuse beyond what the list holds now: enough for a periodic fold of thousands
// of datagrams, small beside a full debug list.
constexpr std::size_t kMaxFreeBytes = 16 * 1024 * 1024;
constexpr std::size_t kFirstRingSize = 256;
// Bounded lists up to this many lines (the flow list) get their whole line index at the first
// line; longer ones (the debug list, a million lines) grow it by doubling, so that a checker made
// for a few datagrams (a fuzz input, a short capture) does not allocate and free 16 MiB.
constexpr std::size_t kMaxRingAtOnce = std::size_t{1} << 16;
// A short bounded list takes blocks sized to its lines: a fleet keeps 100 flow lines for each of
// thousands of exporters, and two 256 KiB blocks each would be most of its memory.
// Its lines span a few blocks, so that the block being emptied while the newest fill another is a
// small part of it.
// Every list starts with a block of kMinBlockSize and doubles the size of each new one up to its
// block size: a checker made for a few datagrams (a fuzz input, a short capture) allocates a few
// KiB, not 256 KiB that an allocator maps, faults in and unmaps again; a long list reaches full
// blocks after a few.
constexpr std::size_t kMinBlockSize = 4096;
constexpr std::size_t kBytesPerLineGuess = 128;  // a flow line is about 100 bytes
constexpr std::size_t kBlocksPerShortList = 4;

std::size_t BlockSizeFor(std::size_t maxLines) {
  if (maxLines >= kBlockSize * kBlocksPerShortList / kBytesPerLineGuess) return kBlockSize;
  return std::max(kMinBlockSize, std::bit_ceil(maxLines * kBytesPerLineGuess / kBlocksPerShortList));
}
}  // namespace

void TLineList::FreeBytes::operator()(char* p) const { std::free(p); }

TLineList::TLineList(std::size_t maxLines)
    : m_maxLines(maxLines == 0 ? 1 : maxLines),
      m_blockSize(BlockSizeFor(m_maxLines)),
      m_nextBlockSize(std::min(kMinBlockSize, m_blockSize)) {}

void TLineList::retire(Block&& block) {
  if (m_freeBytes + block.capacity > kMaxFreeBytes) return;  // freed with block
  m_freeBytes += block.capacity;
  block.used = 0;
  block.lines = 0;
  m_free.push_back(std::move(block));
}

char* TLineList::reserve(std::size_t len) {
  if (m_blocks.empty() || m_blocks.back().capacity - m_blocks.back().used < len) {
    Block block;
    // The newest free block was used last, so its pages are the likeliest to be resident.
    auto fits =
        std::find_if(m_free.rbegin(), m_free.rend(), [len](const Block& b) { return b.capacity >= len; });
    if (fits != m_free.rend()) {
      block = std::move(*fits);
      m_freeBytes -= block.capacity;
      m_free.erase(std::next(fits).base());
    } else {
      const bool huge =
          m_blockSize == kBlockSize && m_blockBytes >= kBytesBeforeHuge && len <= kHugeBlockSize;
      block.capacity = huge ? kHugeBlockSize : std::max(m_nextBlockSize, len);
      m_nextBlockSize = std::min(2 * m_nextBlockSize, m_blockSize);
      void* p = huge ? std::aligned_alloc(kHugeBlockSize, kHugeBlockSize) : std::malloc(block.capacity);
      if (!p) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
      if (huge) ::madvise(p, kHugeBlockSize, MADV_HUGEPAGE);  // a hint: without huge pages, small ones
#endif
      block.data.reset(static_cast<char*>(p));
    }
    m_blockBytes += block.capacity;
    m_blocks.push_back(std::move(block));
  }
  Block& b = m_blocks.back();
  char* at = b.data.get() + b.used;
  b.used += len;
  ++b.lines;
  return at;
}

void TLineList::growRing() {
  const std::size_t size = m_maxLines <= kMaxRingAtOnce
                               ? m_maxLines
                               : std::min(std::max(kFirstRingSize, m_ringSize * 2), m_maxLines);
  auto ring = std::make_unique_for_overwrite<Line[]>(size);
  for (std::size_t i = 0; i < m_count; ++i) ring[i] = at(i);
  m_ring = std::move(ring);
  m_ringSize = size;
  m_head = 0;
}

void TLineList::Add(std::string_view line, std::uint32_t tag) {
  if (m_count >= m_maxLines) dropOldest();
  if (m_count == m_ringSize) growRing();
  char* at = reserve(line.size());
  if (!line.empty()) std::memcpy(at, line.data(), line.size());
  m_ring[slot(m_count)] = {at, static_cast<std::uint32_t>(line.size()), tag};
  ++m_count;
}

void TLineList::dropOldest() {
  m_head = slot(1);
  --m_count;
  ++m_dropped;
  // Lines are added in block order, so the oldest line always lives in the front block.
  Block& front = m_blocks.front();
  if (--front.lines == 0) {
    if (m_blocks.size() > 1) {
      m_blockBytes -= front.capacity;
      retire(std::move(front));
      m_blocks.pop_front();
    } else {
      front.used = 0;
    }
  }
}

void TLineList::Clear() {
  m_head = 0;
  m_count = 0;
  m_dropped = 0;
  // Newest first, so that the next lines go to the oldest block again, in the same order.
  for (auto b = m_blocks.rbegin(); b != m_blocks.rend(); ++b) retire(std::move(*b));
  m_blocks.clear();
  m_blockBytes = 0;
}

std::vector<std::string> TLineList::ToVector() const {
  std::vector<std::string> out;
  out.reserve(m_count);
  for (std::string_view line : *this) out.emplace_back(line);
  return out;
}

}  // namespace dravik
