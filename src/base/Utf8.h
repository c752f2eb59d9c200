#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dravik {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

/// One step of UTF-8 decoding.
struct Utf8Char {
  char32_t cp;         // the code point; U+FFFD when not valid
  std::size_t length;  // bytes taken: the character, or the maximal ill-formed subpart (at least 1)
  bool valid;          // a well-formed character (no overlong form, surrogate or value above U+10FFFF)
};

/// Decodes the character at text[pos] (pos < text.size()). Ill-formed bytes are taken as the
/// maximal subpart that could have begun a character, so that each such run stands for one U+FFFD.
Utf8Char DecodeUtf8(std::string_view text, std::size_t pos);

/// Appends the UTF-8 form of one code point; a surrogate or a value above U+10FFFF, which has no
/// UTF-8 form, becomes U+FFFD.
void AppendUtf8(std::string& out, char32_t cp);

/// The code points of UTF-8 bytes; each maximal ill-formed subpart becomes one U+FFFD.
std::u32string Utf8ToCodePoints(std::string_view text);
/// The UTF-8 form of code points (see AppendUtf8).
std::string CodePointsToUtf8(std::u32string_view text);

/// Lower-cases one code point by the user's locale (the locale the environment names, LC_ALL /
/// LC_CTYPE / LANG). Where that locale folds no letters beyond ASCII (C, POSIX, a locale that is not
/// installed), C.UTF-8's rules are used instead, so that Ä and ä are the same name everywhere.
char32_t LowerCaseCodePoint(char32_t cp);
/// Lower-cases UTF-8 text character by character with LowerCaseCodePoint. Bytes that are not
/// well-formed UTF-8 are kept as they are, so two different malformed names never fold together.
std::string LowerCaseUtf8(std::string_view text);

}  // namespace dravik
