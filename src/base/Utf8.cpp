#include "base/Utf8.h"

#include <locale>
#include <stdexcept>

namespace dravik {

Utf8Char DecodeUtf8(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1, true};
  int need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the next byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // no overlong forms
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kReplacementCharacter, 1, false};
  }
  std::size_t next = pos + 1;
  int got = 0;
  while (got < need && next < text.size() && byte(next) >= lo && byte(next) <= hi) {
    cp = cp << 6 | (byte(next) & 0x3F);
    lo = 0x80;
    hi = 0xBF;
    ++got;
    ++next;
  }
  if (got < need) return {kReplacementCharacter, next - pos, false};
  return {cp, next - pos, true};
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementCharacter;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::u32string Utf8ToCodePoints(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = DecodeUtf8(text, pos);
    out.push_back(c.cp);
    pos += c.length;
  }
  return out;
}

std::string CodePointsToUtf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) AppendUtf8(out, cp);
  return out;
}

namespace {

static_assert(sizeof(wchar_t) == sizeof(char32_t), "wide characters hold whole code points");

const std::ctype<wchar_t>& CaseFacet() {
  static const std::locale caseLocale = [] {
    std::locale user = std::locale::classic();
    try {
      user = std::locale("");
    } catch (const std::runtime_error&) {
      // An unknown locale name in the environment: go on with the fallback below.
    }
    if (std::use_facet<std::ctype<wchar_t>>(user).tolower(L'\u00C4') == L'\u00E4') return user;
    try {
      return std::locale("C.UTF-8");
    } catch (const std::runtime_error&) {
      return user;
    }
  }();
  return std::use_facet<std::ctype<wchar_t>>(caseLocale);
}

}  // namespace

char32_t LowerCaseCodePoint(char32_t cp) {
  if (cp < 0x80) return cp >= U'A' && cp <= U'Z' ? cp + (U'a' - U'A') : cp;
  const auto lower = static_cast<char32_t>(CaseFacet().tolower(static_cast<wchar_t>(cp)));
  return lower <= 0x10FFFF ? lower : cp;
}

std::string LowerCaseUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = DecodeUtf8(text, pos);
    if (c.valid) {
      AppendUtf8(out, LowerCaseCodePoint(c.cp));
    } else {
      out.append(text.substr(pos, c.length));
    }
    pos += c.length;
  }
  return out;
}

}  // namespace dravik
