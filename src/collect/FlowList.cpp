#include "collect/FlowList.h"

#include <utility>

namespace dravik {

TFlowList::TFlowList(std::size_t maxLines, TimeFormatter formatter)
    : m_maxLines(maxLines),
      // Flow is an aggregate: the storage holds its objects as flows are written into it.
      m_ring(static_cast<Flow*>(::operator new(sizeof(Flow) * maxLines))),
      m_times(std::move(formatter)) {}

void TFlowList::Clear() {
  m_head = 0;
  m_count = 0;
  m_dropped = 0;
}

void TFlowList::FormatLine(std::size_t i, std::string& out) const {
  const Flow& flow = m_ring.get()[slot(i)];
  FormatFlowLine(out, flow.fields, m_times.Text(flow.time));
}

std::vector<std::string> TFlowList::ToVector() const {
  std::vector<std::string> lines;
  lines.reserve(m_count);
  for (const std::string& line : *this) lines.push_back(line);
  return lines;
}

}  // namespace dravik
