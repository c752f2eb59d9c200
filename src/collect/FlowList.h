#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/Prefetch.h"
#include "collect/LineFormat.h"
#include "collect/TimeText.h"
#include "environment/DateTime.h"

namespace dravik {

/// The newest TCP/UDP flows, oldest first, bounded: when a flow is added beyond MaxLines the oldest
/// one is dropped and counted. Each flow is kept as the fields of its line and the time of its
/// datagram, and its text is made only when it is read: a check sees millions of flows and shows or
/// saves the last thousand, and making every line's text as it came cost more than the rest of the
/// check. Not thread-safe, not even for reading (the time texts are cached): callers serialise all use.
class TFlowList {
 public:
  TFlowList(std::size_t maxLines, TimeFormatter formatter);
  TFlowList(const TFlowList&) = delete;
  TFlowList& operator=(const TFlowList&) = delete;

  void Add(const TFlowLineFields& fields, TDateTime time) { Add(time) = fields; }
  /// Adds a flow at time and returns its fields to fill in: written in place, field by field, a
  /// flow costs no copy through the stack (whose narrow stores a wide copy would wait for).
  TFlowLineFields& Add(TDateTime time) {
    if (m_count == m_maxLines) {
      if (m_maxLines == 0) {
        ++m_dropped;
        return m_discarded;
      }
      m_head = m_head + 1 == m_maxLines ? 0 : m_head + 1;
      --m_count;
      ++m_dropped;
    }
    Flow& flow = m_ring.get()[slot(m_count)];
    ++m_count;
    flow.time = time;
    return flow.fields;
  }
  /// Removes every flow and resets the dropped count.
  void Clear();

  /// Fetches where the next flows go into the cache (memory not yet written is only named).
  void PrefetchNext() const {
    if (m_maxLines == 0) return;
    PrefetchBytes(&m_ring.get()[m_count == m_maxLines ? m_head : slot(m_count)], 2 * sizeof(Flow));
  }

  std::size_t Count() const { return m_count; }
  bool Empty() const { return m_count == 0; }
  std::size_t MaxLines() const { return m_maxLines; }
  /// Flows dropped from the front since the list was created or last cleared.
  std::uint64_t Dropped() const { return m_dropped; }

  /// Replaces out by line i, 0 being the oldest kept (FormatFlowLine).
  void FormatLine(std::size_t i, std::string& out) const;
  std::string operator[](std::size_t i) const {
    std::string line;
    FormatLine(i, line);
    return line;
  }

  /// Walks the lines in order; each dereference formats the line into the iterator's own buffer, so
  /// `for (std::string_view line : flows)` reads each line once without allocating per line.
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = const std::string&;
    const_iterator() = default;
    const_iterator(const TFlowList* list, std::size_t i) : m_list(list), m_i(i) {}
    const std::string& operator*() const {
      m_list->FormatLine(m_i, m_text);
      return m_text;
    }
    const_iterator& operator++() {
      ++m_i;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return m_i == o.m_i; }

   private:
    const TFlowList* m_list = nullptr;
    std::size_t m_i = 0;
    mutable std::string m_text;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, m_count}; }
  std::vector<std::string> ToVector() const;

 private:
  struct Flow {
    TFlowLineFields fields;
    TDateTime time;
  };
  std::size_t slot(std::size_t i) const {
    const std::size_t s = m_head + i;
    return s < m_maxLines ? s : s - m_maxLines;
  }

  std::size_t m_maxLines;
  // Room for every flow at once, left unwritten (not even zeroed): its memory is touched only as
  // flows arrive, so a fleet of exporters that send no flows costs none of it.
  struct FreeFlows {
    void operator()(Flow* flows) const { ::operator delete(flows); }
  };
  std::unique_ptr<Flow, FreeFlows> m_ring;
  std::size_t m_head = 0;
  std::size_t m_count = 0;
  std::uint64_t m_dropped = 0;
  TFlowLineFields m_discarded;  // filled in and forgotten when no flow is kept at all
  mutable TTimeTextCache m_times;
};

}  // namespace dravik
