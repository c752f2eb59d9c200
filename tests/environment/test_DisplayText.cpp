// Names shown in one-line messages: control bytes escaped, everything printable kept.

#include <gtest/gtest.h>

#include <string>

#include "environment/DisplayText.h"

namespace dravik {
namespace {

// An input and the exact text it must become. Both are std::string rather than C strings so that
// an input can hold a NUL byte; nul_and_delete passes its length of 4 for that reason.
struct EscapeCase {
  const char* name;
  std::string input;
  std::string shown;
};

class EscapeControlBytesTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeControlBytesTest, ShowsTheNameOnOneSafeLine) {
  const EscapeCase& c = GetParam();
  const std::string shown = EscapeControlBytes(c.input);
  EXPECT_EQ(shown, c.shown);
  // This holds because escapes consist of printable ASCII and a backslash is kept as it is. It
  // also means that a newline and a literal backslash followed by n look the same when shown.
  EXPECT_EQ(EscapeControlBytes(shown), shown) << "escaping again changes nothing";
  // The byte must be unsigned: as a signed char, UTF-8 bytes from 0x80 up would be negative and
  // fail the comparison with 0x20.
  for (unsigned char byte : shown) EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << "control byte left";
}

// C2 9B is valid UTF-8 but encodes the control character U+009B, so both bytes are escaped. Bytes
// that form no valid character are escaped one by one, such as the surrogate ED A0 80 or a
// sequence cut off at the end. Some plain characters are written as hex, like 32 for the digit 2,
// because a hex escape would otherwise take them in as further digits.
INSTANTIATE_TEST_SUITE_P(
    Names, EscapeControlBytesTest,
    ::testing::Values(EscapeCase{"plain_path", "/var/tmp/exporter 1.pcap", "/var/tmp/exporter 1.pcap"},
                      EscapeCase{"newline_and_return", "a\nb\rc\td", "a\\nb\\rc\\td"},
                      EscapeCase{"escape_sequence", "x\x1b[2J\x1b]0;owned\x07y",
                                 "x\\x1b[2J\\x1b]0;owned\\x07y"},
                      EscapeCase{"nul_and_delete", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
                      EscapeCase{"utf8_kept", "Gr\xC3\xBC\xC3\x9F\x65/\xE6\x97\xA5\xF0\x9F\x98\x80",
                                 "Gr\xC3\xBC\xC3\x9F\x65/\xE6\x97\xA5\xF0\x9F\x98\x80"},
                      EscapeCase{"c1_control_csi", "a\xC2\x9B\x32J", "a\\xc2\\x9b2J"},
                      EscapeCase{"bare_8bit_csi", "a\x9b\x32J", "a\\x9b2J"},
                      EscapeCase{"malformed_utf8", "\xC3(\xE2\x82\xED\xA0\x80\xF5\x80\x80\x80",
                                 "\\xc3(\\xe2\\x82\\xed\\xa0\\x80\\xf5\\x80\\x80\\x80"},
                      EscapeCase{"cut_off_sequence", "ab\xE6\x97", "ab\\xe6\\x97"},
                      EscapeCase{"backslash_kept", "C:\\dir\\n", "C:\\dir\\n"}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dravik
