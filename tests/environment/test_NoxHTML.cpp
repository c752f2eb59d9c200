/*
 * Checks the 256-entry table that turns a character code into its HTML escape. The fixture fills
 * the shared HtmlCharTable once, and the tests then just read it through Entry. Hand-picked codes
 * come first, then the rule for each code range, then the Latin-1 names, and last the rows of
 * HtmlEntityCodes and HtmlEntityNames against the built result.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "environment/NoxHTML.h"

namespace dravik {
namespace {

class HtmlCharTableTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. Entry reads HtmlCharTable directly and so
  // depends on this step.
  static void SetUpTestSuite() { BuildHtmlCharTable(); }
  static std::string Entry(int code) { return std::string(HtmlCharTable[code].view()); }
};

TEST_F(HtmlCharTableTest, EntriesForControlAsciiAndHighCodes) {
  const std::pair<int, const char*> cases[] = {
      {0, "&#0;"},       {9, "&#9;"},      {10, "&#10;"},    {13, "&#13;"},     {31, "&#31;"},
      {32, ""},          {33, ""},         {34, "&quot;"},   {38, "&amp;"},     {39, "&#39;"},
      {60, "&lt;"},      {62, "&gt;"},     {65, ""},         {126, ""},         {127, "&#127;"},
      {128, "&#128;"},   {150, "&#150;"},  {159, "&#159;"},  {160, "&#160;"},   {161, "&iexcl;"},
      {166, "&brvbar;"}, {169, "&copy;"},  {173, "&shy;"},   {191, "&iquest;"}, {198, "&AElig;"},
      {208, "&ETH;"},    {215, "&times;"}, {222, "&THORN;"}, {223, "&szlig;"},  {247, "&divide;"},
      {255, "&yuml;"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(Entry(code), text) << code;
}

TEST_F(HtmlCharTableTest, WholeTableFollowsTheRules) {
  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE(code);
    const std::string entry = Entry(code);
    EXPECT_LE(entry.size(), 8u);
    if (code < 32 || (code >= 127 && code <= 160)) {
      // Codes 32 to 126 are left here, since 127 went to the branch above. An empty entry means
      // the character has no escape.
      EXPECT_EQ(entry, "&#" + std::to_string(code) + ";");
    } else if (code <= 126) {
      const bool markup = code == 34 || code == 38 || code == 39 || code == 60 || code == 62;
      EXPECT_EQ(entry.empty(), !markup);
    } else {
      // Stops the test before front() and back() are called on an empty string, which is
      // undefined.
      ASSERT_GE(entry.size(), 3u);
      EXPECT_EQ(entry.front(), '&');
      EXPECT_EQ(entry.back(), ';');
      EXPECT_NE(entry[1], '#');
    }
  }
}

TEST_F(HtmlCharTableTest, LatinOneNamesAreTheHtml401Set) {
  // HTML 4.01 Latin-1 entity names for 161 to 255, in code order.
  const std::string expected =
      "iexcl cent pound curren yen brvbar sect uml copy ordf laquo not shy reg macr deg plusmn "
      "sup2 sup3 acute micro para middot cedil sup1 ordm raquo frac14 frac12 frac34 iquest Agrave "
      "Aacute Acirc Atilde Auml Aring AElig Ccedil Egrave Eacute Ecirc Euml Igrave Iacute Icirc "
      "Iuml ETH Ntilde Ograve Oacute Ocirc Otilde Ouml times Oslash Ugrave Uacute Ucirc Uuml "
      "Yacute THORN szlig agrave aacute acirc atilde auml aring aelig ccedil egrave eacute ecirc "
      "euml igrave iacute icirc iuml eth ntilde ograve oacute ocirc otilde ouml divide oslash "
      "ugrave uacute ucirc uuml yacute thorn yuml";
  std::istringstream names(expected);
  std::string name;
  int code = 161;
  while (names >> name) {
    EXPECT_EQ(Entry(code), "&" + name + ";") << code;
    ++code;
  }
  // 161 plus 95 names is 256, so a name missing from the list or added to it shows up here.
  EXPECT_EQ(code, 256);
}

TEST_F(HtmlCharTableTest, EntityRowsAreOneHundredDistinctCodes) {
  // The set drops repeats, so a code listed twice among 100 rows would leave 99. The total fits
  // the 95 codes 161 to 255 plus the five markup characters.
  const std::set<std::uint16_t> codes(HtmlEntityCodes.begin(), HtmlEntityCodes.end());
  EXPECT_EQ(codes.size(), 100u);
  EXPECT_EQ(codes.count(160), 0u);
  for (std::size_t row = 0; row < HtmlEntityCodes.size(); ++row) {
    EXPECT_LE(HtmlEntityNames[row].size(), 10u);
    EXPECT_EQ(Entry(HtmlEntityCodes[row]), HtmlEntityNames[row]) << row;
  }
}

}  // namespace
}  // namespace dravik
