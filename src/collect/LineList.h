#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dravik {

/// An ordered list of text lines, oldest first, optionally bounded: when a line is added beyond
/// MaxLines the oldest one is dropped and counted. Lines are packed into blocks (large ones, small
/// for a short bounded list) so that adding a line costs no allocation of its own. Storage stays warm: blocks
/// of dropped or cleared lines and the line index are kept for the next lines, so a list that is filled and
/// cleared again and again (a periodic fold) neither allocates nor faults pages in once it has reached its
/// size. Each line carries a tag, a number its writer gives it (the checker: which finding it shows).
class TLineList {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  explicit TLineList(std::size_t maxLines = kUnbounded);
  TLineList(const TLineList&) = delete;
  TLineList& operator=(const TLineList&) = delete;

  void Add(std::string_view line, std::uint32_t tag = 0);
  /// Removes every line and resets the dropped count; the storage is kept for the next lines.
  void Clear();

  std::size_t Count() const { return m_count; }
  bool Empty() const { return m_count == 0; }
  /// Line i, 0 being the oldest kept. Valid until the line is dropped or the list cleared.
  std::string_view operator[](std::size_t i) const {
    const Line& l = at(i);
    return {l.data, l.size};
  }
  /// The tag line i was added with (or last given by SetTag).
  std::uint32_t Tag(std::size_t i) const { return at(i).tag; }
  void SetTag(std::size_t i, std::uint32_t tag) { m_ring[slot(i)].tag = tag; }
  std::size_t MaxLines() const { return m_maxLines; }
  /// Lines dropped from the front since the list was created or last cleared.
  std::uint64_t Dropped() const { return m_dropped; }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;
    const_iterator() = default;
    const_iterator(const TLineList* list, std::size_t i) : m_list(list), m_i(i) {}
    std::string_view operator*() const { return (*m_list)[m_i]; }
    const_iterator& operator++() {
      ++m_i;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++m_i;
      return was;
    }
    bool operator==(const const_iterator& o) const { return m_i == o.m_i; }

   private:
    const TLineList* m_list = nullptr;
    std::size_t m_i = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, m_count}; }
  std::vector<std::string> ToVector() const;

 private:
  struct Line {
    const char* data;
    std::uint32_t size;
    std::uint32_t tag;
  };
  struct FreeBytes {
    void operator()(char* p) const;
  };
  struct Block {
    std::unique_ptr<char, FreeBytes> data;
    std::size_t capacity = 0;
    std::size_t used = 0;
    std::size_t lines = 0;
  };
  std::size_t slot(std::size_t i) const {
    const std::size_t s = m_head + i;
    return s < m_ringSize ? s : s - m_ringSize;
  }
  const Line& at(std::size_t i) const { return m_ring[slot(i)]; }
  char* reserve(std::size_t len);
  void dropOldest();
  void growRing();
  void retire(Block&& block);

  std::size_t m_maxLines;
  std::size_t m_blockSize;  // of a full block (a line longer than it gets a block of its own size)
  std::uint64_t m_dropped = 0;
  // The lines, oldest at m_head, wrapping around. A bounded list gets room for all its lines at
  // once (pages are touched only as lines arrive); an unbounded one doubles.
  std::unique_ptr<Line[]> m_ring;
  std::size_t m_ringSize = 0;
  std::size_t m_head = 0;
  std::size_t m_count = 0;
  std::deque<Block> m_blocks;    // in use, oldest first
  std::size_t m_blockBytes = 0;  // capacity of m_blocks
  std::size_t m_nextBlockSize;   // of the next block allocated: small at first, then doubling
  std::vector<Block> m_free;     // kept for reuse, up to a bound in bytes
  std::size_t m_freeBytes = 0;
};

}  // namespace dravik
