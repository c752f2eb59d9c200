#pragma once

// What the HTML page fuzz targets share: the texts of the input (split at NUL bytes) handed out to
// a report's fields, in a real form and a plain one without markup, and the check that no text
// turned into markup.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "common/CheckerInvariants.h"

namespace dravik::fuzz {

/// The input's bytes from `start` on as texts, split at NUL bytes, handed out in turn (round again
/// when used up). With `plain` set every text that is not empty comes out as "x" and a number, the
/// same for equal texts: the page may treat equal texts alike (one row for an agent named twice).
class PageTexts {
 public:
  PageTexts(const std::uint8_t* data, std::size_t size, std::size_t start, bool plain) {
    std::map<std::string, std::string> plainOf;
    for (std::size_t from = start; from <= size;) {
      const void* nul = from < size ? std::memchr(data + from, 0, size - from) : nullptr;
      const std::size_t end =
          nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - data) : size;
      std::string text(reinterpret_cast<const char*>(data) + from, end - from);
      if (plain && !text.empty()) {  // an empty text may leave its element out, so it stays empty
        text = plainOf.try_emplace(text, "x" + std::to_string(plainOf.size())).first->second;
      }
      m_texts.push_back(std::move(text));
      from = end + 1;
    }
  }

  std::string Next() { return m_texts.empty() ? std::string() : m_texts[m_next++ % m_texts.size()]; }
  std::size_t Count() const { return m_texts.size(); }

 private:
  std::vector<std::string> m_texts;
  std::size_t m_next = 0;
};

/// The page without the attributes that fit a long funnel line into the picture: the page adds them
/// for a long text, and a plain text is short. A text cannot make them (its quotes are escaped).
inline std::string WithoutFitAttributes(const std::string& page) {
  static const std::regex fit(R"( textLength="[0-9]+" lengthAdjust="spacingAndGlyphs")");
  return std::regex_replace(page, fit, "");
}

/// The page of the real texts has as many '<', '>' and quotes as the page of the plain ones (a
/// quote unescaped in an attribute would end it and let the text add attributes), and no script.
inline void RequireNoAddedMarkup(const std::string& realPage, const std::string& plainRealPage) {
  const std::string page = WithoutFitAttributes(realPage);
  const std::string plainPage = WithoutFitAttributes(plainRealPage);
  const auto count = [](const std::string& s, char c) { return std::count(s.begin(), s.end(), c); };
  Require(count(page, '<') == count(plainPage, '<'), "no text adds markup to the page");
  Require(count(page, '>') == count(plainPage, '>'), "no text closes markup on the page");
  Require(count(page, '"') == count(plainPage, '"'), "no text ends a double-quoted attribute");
  Require(count(page, '\'') == count(plainPage, '\''), "no text ends a single-quoted attribute");
  Require(page.find("<script") == std::string::npos, "the page has no script");
}

}  // namespace dravik::fuzz
