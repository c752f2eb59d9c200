#include "collect/Findings.h"

#include <algorithm>
#include <functional>

#include "base/Utf8.h"

namespace dravik {

namespace {

/// The length of the valid UTF-8 sequence starting at text[i], or 0 when none starts there.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
  const Utf8Char c = DecodeUtf8(text, i);
  // C1 controls are escaped like the C0 ones.
  if (!c.valid || (c.cp >= 0x80 && c.cp <= 0x9F)) return 0;
  return c.length;
}

}  // namespace

std::string EscapeNetworkText(std::string_view text, std::size_t maxBytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Most texts (an address) are printable ASCII that fits: they stay as they are.
  if (text.size() <= maxBytes && std::all_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c >= 0x20 && c < 0x7F && c != '\\';
      }))
    return std::string(text);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = Utf8SequenceLength(text, i);
    const bool escape = len == 0 || c < 0x20 || c == 0x7F || c == '\\';
    const std::size_t width = escape ? 4 : len;
    // The limit covers the text before the dots, so a cut result can reach maxBytes + 3 bytes.
    // Checking the whole width first keeps an escape or a character from being split.
    if (out.size() + width > maxBytes) {
      out += "...";
      return out;
    }
    if (escape) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      // Only one byte is consumed, so a broken sequence is examined again from its next byte: C2
      // 41 becomes \xC2 followed by A.
      i += 1;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

TFindingsCollector::TFindingsCollector() {
  m_other.fill(-1);
  // Room for the items of a usual datagram; a larger one grows it once, and it stays. Not the
  // thousand items of the largest datagram up front: a fleet holds a collector per exporter.
  m_staged.reserve(64);
  m_committed.reserve(64);
}

void TFindingsCollector::StageText(TFindingCause cause, std::string_view text) {
  m_stagedTextCause = cause;
  m_stagedText.assign(text);
  m_hasStagedText = true;
}

void TFindingsCollector::commitStaged(TDateTime when, std::string_view sender, std::uint64_t packet) {
  m_committed.clear();
  for (const Staged& s : m_staged)
    m_committed.push_back(static_cast<std::uint32_t>(count(s.cause, s.key, {}, when, sender, packet)));
  m_staged.clear();
  if (m_hasStagedText) {
    // Escaping before the lookup means the stored form is compared, so texts that shorten to the
    // same form share an entry.
    m_committedText =
        count(m_stagedTextCause, 0, EscapeNetworkText(m_stagedText, kMaxTextLength), when, sender, packet);
    m_hasStagedText = false;
  }
}

std::size_t TFindingsCollector::CommitUndecodable(TDecodeStep step, TDateTime when, std::string_view sender,
                                                  std::uint64_t packet) {
  // Nothing staged may survive into the next datagram, whose commit would otherwise count it.
  m_staged.clear();
  m_hasStagedText = false;
  ++m_undecodable;
  return count(TFindingCause::Undecodable, static_cast<std::uint64_t>(step), {}, when, sender, packet);
}

std::size_t TFindingsCollector::count(TFindingCause cause, std::uint64_t key, std::string_view text,
                                      TDateTime when, std::string_view sender, std::uint64_t packet) {
  const auto c = static_cast<std::size_t>(cause);
  std::vector<Value>& values = m_byCause[c];
  const std::uint64_t hash = std::hash<std::string_view>{}(text) ^ (key * 0x9E3779B97F4A7C15u);
  // The newest entry of a cause is the likeliest to match again.
  for (auto it = values.rbegin(); it != values.rend(); ++it) {
    if (it->hash != hash) continue;
    TFindingEntry& e = m_entries[it->position];
    if (e.Key == key && e.Text == text) {
      ++e.Count;
      return it->position;
    }
  }
  // Reached only when no kept value matched, so the first 64 values go on counting exactly while
  // the 65th and later ones share one entry, created when first needed.
  if (values.size() >= kMaxValuesPerCause) {
    if (m_other[c] < 0) {
      m_other[c] = static_cast<std::int32_t>(m_entries.size());
      TFindingEntry other;
      other.Cause = cause;
      other.OtherValues = true;
      other.FirstSeen = when;
      other.FirstSender = EscapeNetworkText(sender, kMaxTextLength);
      other.FirstPacket = packet;
      m_entries.push_back(std::move(other));
    }
    // The shared entry starts with Count 0, so this increment also counts the value that created
    // it.
    ++m_entries[static_cast<std::size_t>(m_other[c])].Count;
    return static_cast<std::size_t>(m_other[c]);
  }
  TFindingEntry e;
  e.Cause = cause;
  e.Key = key;
  e.Text = std::string(text);
  e.Count = 1;
  e.FirstSeen = when;
  e.FirstSender = EscapeNetworkText(sender, kMaxTextLength);
  e.FirstPacket = packet;
  // Keeps an index, not a pointer, since m_entries may reallocate as it grows.
  values.push_back({hash, static_cast<std::uint32_t>(m_entries.size())});
  m_entries.push_back(std::move(e));
  return m_entries.size() - 1;
}

}  // namespace dravik
