#pragma once

// What the HTML page fuzz targets share: the texts of the input (split at NUL bytes) handed out to
// a report's fields, in a real form and a plain one where every text that is not empty is "x", and
// the check that no text turned into markup.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/CheckerInvariants.h"

namespace dravik::fuzz {

/// The input's bytes from `start` on as texts, split at NUL bytes, handed out in turn (round again
/// when used up). With `plain` set every text that is not empty comes out as "x".
class PageTexts {
 public:
  PageTexts(const std::uint8_t* data, std::size_t size, std::size_t start, bool plain) : m_plain(plain) {
    for (std::size_t from = start; from <= size;) {
      const void* nul = from < size ? std::memchr(data + from, 0, size - from) : nullptr;
      const std::size_t end =
          nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - data) : size;
      m_texts.emplace_back(reinterpret_cast<const char*>(data) + from, end - from);
      from = end + 1;
    }
  }

  std::string Next() {
    if (m_texts.empty()) return m_plain ? "x" : "";
    const std::string& t = m_texts[m_next++ % m_texts.size()];
    return m_plain && !t.empty() ? "x" : t;  // an empty text may leave its element out
  }
  std::size_t Count() const { return m_texts.size(); }

 private:
  std::vector<std::string> m_texts;
  std::size_t m_next = 0;
  bool m_plain = false;
};

/// The page of the real texts has as many '<' and '>' as the page of the plain ones, and no script.
inline void RequireNoAddedMarkup(const std::string& page, const std::string& plainPage) {
  const auto count = [](const std::string& s, char c) { return std::count(s.begin(), s.end(), c); };
  Require(count(page, '<') == count(plainPage, '<'), "no text adds markup to the page");
  Require(count(page, '>') == count(plainPage, '>'), "no text closes markup on the page");
  Require(page.find("<script") == std::string::npos, "the page has no script");
}

}  // namespace dravik::fuzz
