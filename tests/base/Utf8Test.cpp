#include <gtest/gtest.h>

#include <string>

#include "base/Utf8.h"

namespace dravik {
namespace {

struct DecodeCase {
  const char* what;
  std::string bytes;
  char32_t cp;
  std::size_t length;
  bool valid;
};

TEST(Utf8, DecodesOneCharacterOrTheMaximalIllFormedSubpart) {
  const DecodeCase cases[] = {
      {"ASCII", "A", U'A', 1, true},
      {"two bytes", "\xC3\xA4", U'\u00E4', 2, true},
      {"three bytes", "\xE2\x82\xAC", U'\u20AC', 3, true},
      {"four bytes", "\xF0\x90\x90\x80", U'\U00010400', 4, true},
      {"lone continuation byte", "\x80", 0xFFFD, 1, false},
      {"overlong lead C0", "\xC0\x80", 0xFFFD, 1, false},
      {"overlong three bytes", "\xE0\x80\x80", 0xFFFD, 1, false},
      {"surrogate", "\xED\xA0\x80", 0xFFFD, 1, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0xFFFD, 1, false},
      {"cut after two of three bytes", "\xE2\x82", 0xFFFD, 2, false},
      {"cut by another character",
       "\xF0\x90\x90"
       "A",
       0xFFFD, 3, false},
      {"lead F5", "\xF5", 0xFFFD, 1, false},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Utf8Char decoded = DecodeUtf8(c.bytes, 0);
    EXPECT_EQ(decoded.cp, c.cp);
    EXPECT_EQ(decoded.length, c.length);
    EXPECT_EQ(decoded.valid, c.valid);
  }
}

TEST(Utf8, CodePointsAndBackWithOneReplacementPerIllFormedRun) {
  EXPECT_EQ(Utf8ToCodePoints("a\xE2\x82\xAC\xE2\x82z\xFF"), U"a\u20AC\uFFFDz\uFFFD");
  EXPECT_EQ(CodePointsToUtf8(U"a\u20AC\U00010400"), "a\xE2\x82\xAC\xF0\x90\x90\x80");
  std::string out;
  AppendUtf8(out, 0xD800);    // a surrogate has no UTF-8 form
  AppendUtf8(out, 0x110000);  // nor has anything above U+10FFFF
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, LowerCaseFoldsEveryLengthAndKeepsMalformedBytes) {
  EXPECT_EQ(LowerCaseUtf8("\xC3\x84\xC3\x96\xC3\x9C ABC \xCE\xA3"), "\xC3\xA4\xC3\xB6\xC3\xBC abc \xCF\x83");
  EXPECT_EQ(LowerCaseUtf8("\xEF\xBC\xA1"), "\xEF\xBD\x81");          // fullwidth A
  EXPECT_EQ(LowerCaseUtf8("\xF0\x90\x90\x80"), "\xF0\x90\x90\xA8");  // Deseret long I
  EXPECT_EQ(LowerCaseUtf8("CUT\xC3"), "cut\xC3");                    // a cut-off character stays
  EXPECT_EQ(LowerCaseUtf8("\xED\xA0\x80Z"), "\xED\xA0\x80z");        // so does a surrogate's form
  EXPECT_NE(LowerCaseUtf8("A\xFF"), LowerCaseUtf8("A\xFE"));         // never folded together
  EXPECT_EQ(LowerCaseCodePoint(U'I'), U'i');  // ASCII by its own rules, whatever the locale
}

}  // namespace
}  // namespace dravik
