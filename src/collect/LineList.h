#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dravik {

/// An ordered list of text lines, oldest first, optionally bounded: when a line is added beyond
/// MaxLines the oldest one is dropped and counted. Lines are packed into large blocks so that
/// adding a line costs no allocation of its own; blocks of dropped lines are reused.
class TLineList {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  explicit TLineList(std::size_t maxLines = kUnbounded);
  TLineList(const TLineList&) = delete;
  TLineList& operator=(const TLineList&) = delete;

  void Add(std::string_view line);
  /// Removes every line and resets the dropped count.
  void Clear();

  std::size_t Count() const { return m_lines.size(); }
  bool Empty() const { return m_lines.empty(); }
  /// Line i, 0 being the oldest kept. Valid until the line is dropped or the list cleared.
  std::string_view operator[](std::size_t i) const { return m_lines[i]; }
  std::size_t MaxLines() const { return m_maxLines; }
  /// Lines dropped from the front since the list was created or last cleared.
  std::uint64_t Dropped() const { return m_dropped; }

  auto begin() const { return m_lines.begin(); }
  auto end() const { return m_lines.end(); }
  std::vector<std::string> ToVector() const { return {m_lines.begin(), m_lines.end()}; }

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
    std::size_t used = 0;
    std::size_t lines = 0;
  };
  char* reserve(std::size_t len);
  void dropOldest();

  std::size_t m_maxLines;
  std::uint64_t m_dropped = 0;
  std::deque<std::string_view> m_lines;
  std::deque<Block> m_blocks;
  Block m_spare;
};

}  // namespace dravik
